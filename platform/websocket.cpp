// Boost.Beast WebSocket client. Beast stays inside this translation unit; the
// stream is asio::ssl::stream<tcp::socket> (or a plain socket for ws://),
// which compiles far faster than beast::ssl_stream<beast::tcp_stream>.
//
// All operations on a stream run on its strand. One reader coroutine per
// connection reads frames and queues them (racing a Beast read against a timer
// would close the stream); receive() waits on that queue instead, so callers
// can put time-outs on it freely.
#include "platform/websocket.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/cancel_signal.h"
#include "platform/runtime.h"
#include "platform/wait_queue.h"

namespace platform {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string extra_ca_file(const TlsOptions& tls) {
  if (!tls.extra_ca_file.empty()) return tls.extra_ca_file;
  const char* env = std::getenv("QUILLORY_EXTRA_CA_FILE");
  return env ? env : "";
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

namespace {

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<Url> parse_ws_url(std::string_view url) {
  Url u;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail("URL scheme is not supported (expected ws:// or wss://)");
  }
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  u.target = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  if (authority.find('@') != std::string_view::npos) return fail("URL must not carry user information");
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address in URL");
    u.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail("invalid port in URL");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return fail("empty host in URL");
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port in URL");
  }
  if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535)) {
    return fail("invalid port in URL");
  }
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.host_header = authority.starts_with('[') ? "[" + u.host + "]" : u.host;
  if (!port.empty()) u.host_header += ":" + u.port;
  return u;
}

// Items from the reader coroutine to receive(): an unbounded-by-type queue
// that the reader keeps short (it waits for room before reading on).
class ItemQueue {
 public:
  static constexpr std::size_t kRoom = 64;

  void push(WebSocketItem item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    for (auto& w : takers_.take_all()) w.wake();
  }
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    for (auto& w : takers_.take_all()) w.wake();
    for (auto& w : room_.take_all()) w.wake();
    for (auto& w : done_.take_all()) w.wake();
  }
  // Takes the next item; End once the reader has finished and all is taken.
  awaitable<WebSocketItem> pop() {
    for (;;) {
      // One branch of a race (shutdown || receive) must leave the frame
      // queued if it loses.
      co_await detail::park_to_take(mu_, takers_, 0, [&] { return !items_.empty() || finished_; });
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        WebSocketItem item = std::move(items_.front());
        items_.pop_front();
        for (auto& w : room_.take_all()) w.wake();
        co_return item;
      }
      if (finished_) co_return ws::End{};
    }
  }
  awaitable<void> wait_finished() {
    co_await detail::park(mu_, done_, 0, [&] { return finished_; }, [](bool) {});
  }
  awaitable<void> wait_for_room() {
    co_await detail::park(mu_, room_, 0, [&] { return items_.size() < kRoom || finished_; }, [](bool) {});
  }

 private:
  std::mutex mu_;
  std::deque<WebSocketItem> items_;
  bool finished_ = false;
  detail::WaitQueue<> takers_;
  detail::WaitQueue<> room_;
  detail::WaitQueue<> done_;
};

// Closes the socket when the deadline passes unless disarmed first: bounds
// every step whose Beast/Asio operation has no time-out of its own.
class Watchdog {
 public:
  template <class Executor, class OnExpiry>
  Watchdog(Executor ex, std::chrono::steady_clock::duration d, OnExpiry on_expiry)
      : timer_(std::make_shared<asio::steady_timer>(ex, d)), fired_(std::make_shared<bool>(false)) {
    timer_->async_wait([fired = fired_, on_expiry](error_code ec) {
      if (ec) return;
      *fired = true;
      on_expiry();
    });
  }
  ~Watchdog() { timer_->cancel(); }
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> fired_;
};

// The shared state of one connection: the stream, its strand and the queue
// fed by the reader coroutine (which holds a reference until it ends).
template <class Stream>
class BeastConnection : public std::enable_shared_from_this<BeastConnection<Stream>> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using WsStream = websocket::stream<Stream>;

  BeastConnection(Strand strand, std::shared_ptr<WsStream> ws, std::shared_ptr<void> keep,
                  WebSocketTimeouts t, std::size_t max_message)
      : strand_(std::move(strand)), ws_(std::move(ws)), keep_(std::move(keep)), timeouts_(t),
        max_message_(max_message) {}

  const Strand& strand() const { return strand_; }

  // Starts the reader. Runs on the strand, once, after the opening handshake.
  void start() {
    auto self = this->shared_from_this();
    ws_->control_callback([weak = std::weak_ptr(self)](websocket::frame_type kind, beast::string_view) {
      auto s = weak.lock();
      if (!s) return;
      switch (kind) {
        case websocket::frame_type::ping: s->queue_.push(ws::Ping{}); break;
        case websocket::frame_type::pong: s->queue_.push(ws::Pong{}); break;
        case websocket::frame_type::close: s->queue_.push(ws::Close{}); break;
      }
    });
    spawn(strand_, read_loop(self), "platform::websocket", "websocket reader");
  }

  // On the strand: ends every pending operation of the stream.
  void drop_socket() {
    error_code ec;
    beast::get_lowest_layer(*ws_).close(ec);
  }

  awaitable<Result<void>> send_text(std::string text) {
    auto self = this->shared_from_this();
    auto send = do_send(std::move(self), std::move(text));
    co_return co_await asio::co_spawn(strand_, std::move(send), use_awaitable);
  }

  awaitable<WebSocketItem> receive() { co_return co_await queue_.pop(); }

  // The caller waits until the handshake completes or the close frame has
  // had `close_flush` to reach the socket; the server's answer is awaited in
  // the background, bounded by `close`, so a silent server cannot hold the
  // caller (and with it the end of the connection task) for seconds.
  awaitable<Result<void>> close() {
    using namespace asio::experimental::awaitable_operators;
    closing_ = true;
    auto outcome = std::make_shared<CloseOutcome>();
    spawn(strand_, do_close(this->shared_from_this(), outcome), "platform::websocket", "websocket close");
    asio::steady_timer flush(co_await asio::this_coro::executor, timeouts_.close_flush);
    co_await (outcome->done.wait() || flush.async_wait(use_awaitable));
    std::lock_guard lock(outcome->mu);
    if (!outcome->finished) co_return Result<void>{};  // sent; the answer is still due
    co_return outcome->result;
  }

  // Whether a close was started: the socket is then the close's to drop.
  bool closing() const { return closing_; }

 private:
  struct CloseOutcome {
    std::mutex mu;
    bool finished = false;
    Result<void> result;
    CancelSignal done;
  };

  // Coroutines on the strand. Plain functions, not capturing lambdas: their
  // parameters live in the coroutine frame.
  static awaitable<Result<void>> do_send(std::shared_ptr<BeastConnection> self, std::string text) {
    self->ws_->text(true);
    auto [ec, n] = co_await self->ws_->async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }

  static awaitable<void> do_close(std::shared_ptr<BeastConnection> self, std::shared_ptr<CloseOutcome> outcome) {
    Watchdog dog(self->strand_, self->timeouts_.close, [self] {
      self->drop_socket();
      self->queue_.finish();
    });
    const websocket::close_reason reason;
    auto [ec] = co_await self->ws_->async_close(reason, asio::as_tuple(use_awaitable));
    // The reader sees the server's answer and ends; wait for it so the
    // handshake completes (bounded by the watchdog).
    if (!ec) co_await self->queue_.wait_finished();
    self->drop_socket();
    {
      std::lock_guard lock(outcome->mu);
      outcome->finished = true;
      if (dog.fired()) outcome->result = fail("WebSocket close timed out");
      else if (ec) outcome->result = fail(ec.message());
    }
    outcome->done.fire();
  }

  // Reads one message in parts, never holding more than max_message_ + 1
  // bytes of it. Empty: a message has been read into `buf`.
  static awaitable<std::optional<WebSocketItem>> read_message(BeastConnection& c, beast::flat_buffer& buf) {
    for (;;) {
      const std::size_t room = c.max_message_ + 1 - buf.size();
      auto [ec, n] = co_await c.ws_->async_read_some(buf, room, asio::as_tuple(use_awaitable));
      if (ec == websocket::error::closed) co_return ws::End{};
      if (ec) co_return ws::Error{ec.message()};
      if (buf.size() > c.max_message_) {
        co_return ws::Error{fmt::format("message from the server exceeds {} bytes", c.max_message_)};
      }
      if (c.ws_->is_message_done()) co_return std::nullopt;
    }
  }

  static awaitable<void> read_loop(std::shared_ptr<BeastConnection> self) {
    beast::flat_buffer buf;
    for (;;) {
      co_await self->queue_.wait_for_room();
      if (auto ended = co_await read_message(*self, buf)) {
        // The socket goes without a closing handshake from our side.
        if (!std::holds_alternative<ws::End>(*ended)) self->queue_.push(std::move(*ended));
        break;
      }
      std::string data = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (self->ws_->got_text()) {
        self->queue_.push(ws::Text{std::move(data)});
      } else {
        self->queue_.push(ws::Binary{std::move(data)});
      }
    }
    self->drop_socket();
    self->queue_.finish();
  }

  Strand strand_;
  std::shared_ptr<WsStream> ws_;
  std::shared_ptr<void> keep_;  // the TLS context, for as long as the stream lives
  WebSocketTimeouts timeouts_;
  std::size_t max_message_;
  std::atomic<bool> closing_ = false;
  ItemQueue queue_;
};

// What the caller owns. Dropping it drops the socket, which ends the reader.
template <class Stream>
class Handle final : public WebSocketConnection {
 public:
  explicit Handle(std::shared_ptr<BeastConnection<Stream>> c) : c_(std::move(c)) {}
  ~Handle() override {
    // A close in progress keeps the socket until the server answers or its
    // time-out passes, and then drops it itself.
    if (c_->closing()) return;
    asio::post(c_->strand(), [c = c_] { c->drop_socket(); });
  }
  awaitable<Result<void>> send_text(std::string text) override { return c_->send_text(std::move(text)); }
  awaitable<WebSocketItem> receive() override { return c_->receive(); }
  awaitable<Result<void>> close() override { return c_->close(); }

 private:
  std::shared_ptr<BeastConnection<Stream>> c_;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Stream>
awaitable<Result<std::unique_ptr<WebSocketConnection>>> open_connection(
    asio::strand<asio::any_io_executor> strand, Url u, HttpHeaders headers, TlsOptions tls,
    WebSocketTimeouts timeouts, std::size_t max_message) {
  constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;
  using WsStream = websocket::stream<Stream>;

  std::shared_ptr<ssl::context> ctx;
  std::shared_ptr<WsStream> ws;
  if constexpr (kTls) {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                     ssl::context::no_tlsv1_1);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (auto ca = extra_ca_file(tls); !ca.empty()) {
      // Adds to the trust store; the system CAs stay trusted as well.
      ctx->load_verify_file(ca, ec);
      if (ec) co_return fail("failed to load CA file " + ca + ": " + ec.message());
    }
    ws = std::make_shared<WsStream>(strand, *ctx);
  } else {
    ws = std::make_shared<WsStream>(strand);
  }
  auto resolver = std::make_shared<tcp::resolver>(strand);
  Watchdog dog(strand, timeouts.open, [resolver, ws] {
    resolver->cancel();
    error_code ec;
    beast::get_lowest_layer(*ws).close(ec);
  });
  auto failed = [&](std::string step, const error_code& ec) {
    if (dog.fired()) return fail("WebSocket opening timed out during " + step);
    return fail(step + " failed: " + ec.message());
  };

  auto [rec, endpoints] = co_await resolver->async_resolve(u.host, u.port, asio::as_tuple(use_awaitable));
  if (rec || dog.fired()) co_return failed("name resolution", rec);
  auto& socket = beast::get_lowest_layer(*ws);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(use_awaitable));
  if (cec || dog.fired()) co_return failed("TCP connection", cec);

  if constexpr (kTls) {
    auto& tls_stream = ws->next_layer();
    // SNI carries names only, never address literals.
    if (!is_ip_literal(u.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), u.host.c_str())) {
      co_return fail("TLS handshake failed: cannot set server name");
    }
    tls_stream.set_verify_mode(ssl::verify_peer);
    tls_stream.set_verify_callback(ssl::host_name_verification(u.host));
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
    if (hec || dog.fired()) co_return failed("TLS handshake", hec);
  }

  // The reader enforces max_message itself (Beast's own limit would first
  // run a closing handshake whose failure hides the reason).
  ws->read_message_max(0);
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  auto [wec] = co_await ws->async_handshake(res, u.host_header, u.target, asio::as_tuple(use_awaitable));
  if (dog.fired()) co_return failed("WebSocket handshake", wec);
  if (wec == websocket::error::upgrade_declined) {
    const auto code = static_cast<unsigned>(res.result_int());
    co_return fail("HTTP error: " + std::to_string(code) + " " +
                   std::string(beast::http::obsolete_reason(res.result())));
  }
  if (wec) co_return failed("WebSocket handshake", wec);

  auto conn = std::make_shared<BeastConnection<Stream>>(strand, ws, ctx, timeouts, max_message);
  conn->start();
  co_return std::unique_ptr<WebSocketConnection>(std::make_unique<Handle<Stream>>(conn));
}

class BeastConnector final : public WebSocketConnector {
 public:
  BeastConnector(TlsOptions tls, WebSocketTimeouts t, std::size_t max_message)
      : tls_(std::move(tls)), timeouts_(t), max_message_(max_message) {}
  awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect(std::string url, HttpHeaders headers) override {
    return connect_websocket(std::move(url), std::move(headers), tls_, timeouts_, max_message_);
  }

 private:
  TlsOptions tls_;
  WebSocketTimeouts timeouts_;
  std::size_t max_message_;
};

}  // namespace

std::shared_ptr<WebSocketConnector> make_websocket_connector(TlsOptions tls, WebSocketTimeouts timeouts,
                                                              std::size_t max_message) {
  return std::make_shared<BeastConnector>(std::move(tls), timeouts, max_message);
}

awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect_websocket(std::string url, HttpHeaders headers,
                                                                          TlsOptions tls,
                                                                          WebSocketTimeouts timeouts,
                                                                          std::size_t max_message) {
  auto u = parse_ws_url(url);
  if (!u) co_return std::unexpected(u.error());
  for (const auto& [name, value] : headers) {
    // The value (a token) is never part of the error text.
    if (!valid_header_value(value)) co_return fail("invalid value for header " + name);
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if (u->tls) {
    auto open = open_connection<ssl::stream<tcp::socket>>(strand, *u, std::move(headers), std::move(tls), timeouts,
                                                          max_message);
    co_return co_await asio::co_spawn(strand, std::move(open), use_awaitable);
  }
  auto open = open_connection<tcp::socket>(strand, *u, std::move(headers), std::move(tls), timeouts, max_message);
  co_return co_await asio::co_spawn(strand, std::move(open), use_awaitable);
}

}  // namespace platform
