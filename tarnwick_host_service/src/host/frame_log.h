#pragma once
// How received backend frames and the errors about them appear in log
// records: TURN credentials (`turn_user`, `turn_pass`) are never written,
// whatever the level and whether or not the frame is a valid message.
#include <string>
#include <string_view>

namespace TarnWickV2::host {

// The frame's text with the value of every "turn_user" and "turn_pass" key
// replaced by "***". A frame that is not JSON (or nests too deeply to be
// checked) is shown only by its length.
std::string frame_for_log(std::string_view frame);

// `error` (a decoding error about `frame`) with every credential value found
// in the frame cut out of it. When the frame cannot be checked and mentions a
// credential key, only a generic text is kept.
std::string error_for_log(std::string_view frame, std::string error);

}  // namespace TarnWickV2::host
