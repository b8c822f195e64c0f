#pragma once
// The command download_update: fetches an update installer into the user's
// private temporary folder, reporting progress to every window, and replies
// with the file's path. Writes no log records.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/asio.h"
#include "platform/result.h"
#include "src/service/app_context.h"

namespace vexaloft_host_v2_lib::update {

struct DownloadOptions {
  std::chrono::milliseconds total_timeout{std::chrono::seconds(300)};
  long max_redirects = 10;
  // The private temporary folder; empty: the user's own (platform/private_files.h).
  std::filesystem::path temp_dir;
};

// The installer's file name: the text of `url` after its last "/", byte for
// byte. Nothing when Windows would refuse it as a file name in the temporary
// folder: empty, ".", "..", or holding one of <>:"/\|?* or a control character.
std::optional<std::string> installer_file_name(std::string_view url);

// downloaded × 100 ÷ length in 64-bit arithmetic, rounded down, low 32 bits;
// 0 when the length is 0.
std::uint32_t download_percentage(std::uint64_t downloaded, std::uint64_t length);

// The command. Events: "update-download-progress" (percentage) after each
// chunk written, "update-download-complete" (the path) once at the end. A
// failed download leaves its partial file.
platform::awaitable<platform::Result<std::string>> download_update(std::shared_ptr<AppContext> app, std::string url,
                                                                   DownloadOptions options);
// With the defaults. (An overload, not a default argument: g++ 12 destroys a
// coroutine's default-argument temporary twice.)
inline platform::awaitable<platform::Result<std::string>> download_update(std::shared_ptr<AppContext> app,
                                                                          std::string url) {
  DownloadOptions options;
  return download_update(std::move(app), std::move(url), std::move(options));
}

}  // namespace vexaloft_host_v2_lib::update
