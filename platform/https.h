#pragma once
// HTTP(S) POST with libcurl on a worker thread.
//
// TLS always verifies the peer's chain (system trust store plus the extra CA
// of TlsOptions / QUILLORY_EXTRA_CA_FILE) and host name. Redirects are not
// followed: a 3xx reply is returned as it is, so request headers (a Bearer
// token) never travel to another host.
#include <chrono>
#include <cstddef>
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

awaitable<Result<HttpResponse>> http_post(std::string url, HttpHeaders headers, std::string body,
                                          std::chrono::milliseconds total_timeout, TlsOptions tls = {},
                                          std::size_t max_body = kMaxHttpReplyBody);

}  // namespace platform
