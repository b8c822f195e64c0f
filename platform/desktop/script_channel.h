#pragma once
// Test builds only (CMake option QUILLORY_TEST_HOOKS): a channel through which
// end-to-end tests drive the program's own web views. It listens on a Unix
// socket (mode 0600, in a folder private to the user; peers of another user
// are refused) and answers JSON lines, each request with one reply carrying
// its "id":
//
//   {"id":1,"op":"eval","window":"main","script":"return document.title"}
//       runs `script` as the body of an async function in the window's top
//       frame (await allowed) -> {"id":1,"ok":<the result as JSON>}
//   {"id":2,"op":"snapshot","window":"main","path":"/abs/file.png"}
//       the web view's visible area as a PNG -> {"id":2,"ok":{"width":..,"height":..}}
//   {"id":3,"op":"windows"}
//       -> {"id":3,"ok":[{"label","visible","x","y","width","height"}, ...]}
//
// Failures answer {"id":..,"error":"text"}. Replies may come out of order.
//
// Thread: everything runs on the GTK main thread; no request blocks the
// main loop (evaluation and snapshots complete asynchronously).
#include <memory>
#include <string>

#include "platform/desktop/shell.h"
#include "platform/result.h"

namespace platform::desktop {

class ScriptChannel {
 public:
  // Listens on `socket_path` for requests about `shell`'s windows. The
  // socket's folder must exist, be a real folder of this user and closed to
  // group and others; a stale socket at the path is replaced.
  static platform::Result<std::unique_ptr<ScriptChannel>> start(Shell& shell, const std::string& socket_path);
  ~ScriptChannel();
  ScriptChannel(const ScriptChannel&) = delete;
  ScriptChannel& operator=(const ScriptChannel&) = delete;

 private:
  struct Impl;
  explicit ScriptChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The channel named by QUILLORY_TEST_SCRIPT_SOCKET, or none when unset (a
// failure to start is logged and leaves the program running without it).
std::unique_ptr<ScriptChannel> script_channel_from_env(Shell& shell);

}  // namespace platform::desktop
