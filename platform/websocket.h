#pragma once
// WebSocket client over TCP ("ws://") or TLS ("wss://").
//
// TLS always verifies the peer's certificate chain against the system trust
// store and the certificate's host name against the URL's host, and sends SNI.
// Extra CAs (a PEM file from TlsOptions or QUILLORY_EXTRA_CA_FILE) are added
// to the store; nothing turns verification off.
//
// Every wait that can hang on a silent server is bounded: the opening
// (resolution, TCP, TLS and WebSocket handshakes) by WebSocketTimeouts::open,
// the closing handshake by WebSocketTimeouts::close (in the background: the
// caller waits at most WebSocketTimeouts::close_flush).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/asio.h"
#include "platform/result.h"

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct TlsOptions {
  // PEM file of CAs trusted in addition to the system store. Empty: the file
  // named by the environment variable QUILLORY_EXTRA_CA_FILE, if set.
  std::string extra_ca_file;
};

// The CA file in effect for `tls` (the option, else the environment), or "".
std::string extra_ca_file(const TlsOptions& tls);

// True when `value` may be sent as an HTTP header value: no byte below 0x20
// other than tab, and no 0x7F.
bool valid_header_value(std::string_view value);

struct WebSocketTimeouts {
  std::chrono::steady_clock::duration open = std::chrono::seconds(30);
  // The whole closing handshake, after which the socket is dropped.
  std::chrono::steady_clock::duration close = std::chrono::seconds(5);
  // How long close() itself waits for the handshake before it returns (the
  // close frame is on its way by then; the rest goes on in the background).
  std::chrono::steady_clock::duration close_flush = std::chrono::milliseconds(200);
};

// Largest message read from the server (1 MiB; backend messages are well
// under 1 KiB). A larger one is a connection error ("message from the server
// exceeds 1048576 bytes") that ends the connection; nothing of it is kept.
inline constexpr std::size_t kMaxWebSocketMessage = 1024 * 1024;

namespace ws {
struct Text {
  std::string data;
};
struct Binary {
  std::string data;
};
struct Ping {};
struct Pong {};
struct Close {};  // the server's close frame (End normally follows)
struct End {};    // the stream has ended; every later receive() gives End again
struct Error {    // the connection failed; End follows
  std::string message;
};
}  // namespace ws

using WebSocketItem = std::variant<ws::Text, ws::Binary, ws::Ping, ws::Pong, ws::Close, ws::End, ws::Error>;

// An open connection. One task uses it: at most one send_text/close and one
// receive at a time (a receive may run alongside a send or close). Pings are
// answered and the server's closing handshake is completed by the connection
// itself. Destroying it drops the socket without a closing handshake.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Sends one text frame; completes once it has been handed to the socket.
  virtual awaitable<Result<void>> send_text(std::string text) = 0;

  // The next item from the server. Cancellable without losing an item: a
  // receive that is cancelled, or that loses a race (`receive() || timer`),
  // leaves the item queued. Races are exact when both branches run on one
  // strand (or a single-threaded context); on a multi-threaded executor the
  // other branch can win at the very instant an item is claimed, and that
  // item is then dropped by the race itself.
  virtual awaitable<WebSocketItem> receive() = 0;

  // Closing handshake: a close frame without status code is sent and
  // flushed. Returns when the server has answered or after the close_flush
  // time-out, whichever comes first; the handshake goes on in the background
  // for at most the close time-out, and the socket is closed in every case
  // (also when the connection is destroyed meanwhile). Fails only when the
  // handshake ended in failure before close() returned.
  virtual awaitable<Result<void>> close() = 0;
};

// Opens connections; the seam through which the backend link is tested.
class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;
  // `headers` are added to the opening request. Fails with the error's text
  // when the URL is unusable, a header value is invalid (the value is never
  // part of the text), or any step of the opening fails or times out.
  virtual awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect(std::string url,
                                                                          HttpHeaders headers) = 0;
};

// The real connector (Boost.Beast over OpenSSL).
std::shared_ptr<WebSocketConnector> make_websocket_connector(TlsOptions tls = {},
                                                              WebSocketTimeouts timeouts = {},
                                                              std::size_t max_message = kMaxWebSocketMessage);

awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect_websocket(
    std::string url, HttpHeaders headers, TlsOptions tls, WebSocketTimeouts timeouts, std::size_t max_message);

}  // namespace platform
