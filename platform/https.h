#pragma once
// HTTP(S) with libcurl on worker threads: a POST, and a streaming GET.
//
// TLS always verifies the peer's chain (system trust store plus the extra CA
// of TlsOptions / QUILLORY_EXTRA_CA_FILE) and host name. The POST does not
// follow redirects: a 3xx reply is returned as it is, so request headers (a
// Bearer token) never travel to another host. The GET carries no header of
// ours and follows redirects (http and https only).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>

#include "platform/asio.h"
#include "platform/result.h"
#include "platform/websocket.h"

namespace platform {

// Largest reply body read (4 MiB); a longer one fails the body with
// "response body exceeds 4194304 bytes" and is not kept.
inline constexpr std::size_t kMaxHttpReplyBody = 4 * 1024 * 1024;

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // as received, names as sent by the server
  // The body, or why it could not be read completely (time-out, broken
  // connection) after the status and headers had arrived.
  Result<std::string> body;
};

// "404 Not Found"; a status without a standard phrase gives
// "599 <unknown status code>".
std::string http_status_text(int status);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // POSTs `body` to `url` with `headers`. `total_timeout` bounds everything:
  // connecting, sending, receiving status, headers and body. Fails (no
  // status) when the URL or a header value is unusable (the value is never
  // part of the text), or when no status and headers arrived in time.
  virtual awaitable<Result<HttpResponse>> post(std::string url, HttpHeaders headers, std::string body,
                                               std::chrono::milliseconds total_timeout) = 0;
};

std::shared_ptr<HttpClient> make_http_client(TlsOptions tls = {}, std::size_t max_body = kMaxHttpReplyBody);

// A GET whose body is read chunk by chunk as it arrives. The transfer runs on
// a worker thread; at most one chunk waits between it and the reader, so
// memory stays at about one chunk whatever the body's size. Destroying the
// stream aborts the transfer.
class HttpBodyStream {
 public:
  virtual ~HttpBodyStream() = default;
  // The final response's status (after redirects).
  virtual int status() const = 0;
  // The declared body length, or nothing when the response declares none.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // The next chunk in order of arrival; nothing at the end of the body; the
  // transfer's error text when it failed (time-out, broken connection).
  virtual awaitable<Result<std::optional<std::string>>> next_chunk() = 0;
};

struct HttpGetOptions {
  // Bounds everything from connecting to the last byte of the body.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(300)};
  long max_redirects = 10;
  TlsOptions tls;
};

// Sends a GET for `url` (an absolute http or https URL; the proxy settings of
// the environment apply; no header beyond curl's own, "Accept: */*") and
// follows redirects. Yields once the final response's status is known: the
// error when no response came (bad URL, name resolution, connection, TLS,
// too many redirects, the time limit).
awaitable<Result<std::unique_ptr<HttpBodyStream>>> http_get_stream(std::string url, HttpGetOptions opts);

awaitable<Result<HttpResponse>> http_post(std::string url, HttpHeaders headers, std::string body,
                                          std::chrono::milliseconds total_timeout, TlsOptions tls,
                                          std::size_t max_body);

}  // namespace platform
