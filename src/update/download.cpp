/*
 * Streams an HTTP GET body to a file, one chunk at a time, so the whole installer is never held in
 * memory by this loop. The response status, the folder and the file name are checked in that order
 * before the file is created, so a refusal at those steps leaves no file behind. Each chunk is
 * then awaited, written and reported before the next is read, which keeps the bytes in order and
 * the progress figure in step with the writes.
 */
#include "src/update/download.h"

#include <fmt/format.h>

#include "platform/blocking.h"
#include "platform/https.h"
#include "platform/private_files.h"
#include "platform/text.h"

namespace vexaloft_host_v2_lib::update {

std::optional<std::string> installer_file_name(std::string_view url) {
  const auto slash = url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (const char ch : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the control
    // character test; unsigned, they pass.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (std::string_view(R"(<>:"/\|?*)").find(ch) != std::string_view::npos) return std::nullopt;
  }
  return std::string(name);
}

std::uint32_t download_percentage(std::uint64_t downloaded, std::uint64_t length) {
  if (length == 0) return 0;
  // 50 of 200 bytes gives 25. The result isn't capped: 300 of 200 gives 150.
  return static_cast<std::uint32_t>(downloaded * 100 / length);  // the low 32 bits
}

platform::awaitable<platform::Result<std::string>> download_update(std::shared_ptr<AppContext> app, std::string url,
                                                                   DownloadOptions options) {
  platform::HttpGetOptions get;
  get.total_timeout = options.total_timeout;
  get.max_redirects = options.max_redirects;
  auto response = co_await platform::http_get_stream(url, get);
  if (!response) co_return platform::fail(fmt::format("Failed to start download: {}", response.error().message));
  // Refers into `response`, which must therefore outlive the read loop.
  auto& body = **response;

  if (body.status() < 200 || body.status() > 299)
    co_return platform::fail(
        fmt::format("Download failed with status: {}", platform::http_status_text(body.status())));
  // Without a declared length this is 0, and each progress event then reports 0.
  const std::uint64_t length = body.content_length().value_or(0);

  auto dir = platform::files::private_temp_dir(options.temp_dir);
  if (!dir) co_return platform::fail(fmt::format("Failed to get temp directory: {}", dir.error().message));

  // Windows creates the file directly in the temporary folder or not at all;
  // a name it would refuse is refused here the same way.
  const auto name = installer_file_name(url);
  if (!name)
    co_return platform::fail(
        fmt::format("Failed to create file: the file name {} is not valid",
                    platform::text::debug_quote(std::string_view(url).substr(url.rfind('/') + 1))));
  const std::filesystem::path path = *dir / *name;
  auto create = [path] { return platform::files::OutputFile::create(path); };
  auto file = co_await platform::run_blocking(std::move(create));
  if (!file) co_return platform::fail(fmt::format("Failed to create file: {}", file.error().message));
  auto out = std::make_shared<platform::files::OutputFile>(std::move(*file));

  std::uint64_t downloaded = 0;
  for (;;) {
    auto chunk = co_await body.next_chunk();
    if (!chunk) co_return platform::fail(fmt::format("Download error: {}", chunk.error().message));
    // An empty chunk value marks the end of the body, unlike the error above.
    if (!*chunk) break;
    // Counted before the move below empties the chunk.
    downloaded += (*chunk)->size();
    auto data = std::make_shared<std::string>(std::move(**chunk));
    auto write = [out, data] { return out->write_all(*data); };
    auto written = co_await platform::run_blocking(std::move(write));
    if (!written) co_return platform::fail(fmt::format("Failed to write to file: {}", written.error().message));
    (void)app->emit("update-download-progress", download_percentage(downloaded, length));
  }

  const std::string text = platform::text::utf8_lossy(path.string());
  (void)app->emit("update-download-complete", text);
  out->close();
  co_return text;
}

}  // namespace vexaloft_host_v2_lib::update
