/*
 * Serves the calls made to one session's endpoint and lets the host wait for the session program
 * to connect and to leave. Calls are routed by method path to the program's service stream or to a
 * client stream. Two one-shot channels link the service stream to the waiting host: the handshake,
 * made in the constructor, fires once the init reply is written, and the end channel, made when
 * the stream is accepted, fires when it is over. The host should therefore await wait_connected
 * before wait_disconnected. A handler accepts one service stream in its lifetime.
 */
#include "session/ipc.h"

#include "platform/log.h"

namespace TarnWickV2::session {

using platform::awaitable;
using Status = grpc::Status;

namespace {

// One byte per wire value 0 to 4, lowest byte first.
constexpr std::uint64_t kSessionConnTable = 0x504020301;
// Each byte must be a valid ConnectionState number, since by_table casts it unchecked.
constexpr std::uint64_t kClientConnTable = 0x502030201;

// Shifts the table right by 8 bits per step and keeps the low byte, so v = 2 shifts by 16 and
// reads the third byte. The range check comes first because a negative or too large shift is
// undefined; values outside 0 to 4 count as Initializing.
host::ConnectionState by_table(std::uint64_t table, std::int32_t v) {
  if (v < 0 || v > 4) return host::ConnectionState::Initializing;
  return static_cast<host::ConnectionState>((table >> (8 * v)) & 0xFF);
}

// Folds reading and decoding into three outcomes: an error text, an empty optional when the peer
// has closed its stream, or a message. Callers have to test both levels before using the message.
// The decoder is taken by value so that it lives in the coroutine frame.
template <class Req, class Decode>
awaitable<RequestItem<Req>> next_request(platform::grpc_server::ServerCall& call, Decode decode) {
  auto r = co_await call.read();
  if (!r) co_return std::unexpected(r.error().error_message());
  if (!*r) co_return std::optional<Req>();
  auto m = decode(**r);
  if (!m) co_return std::unexpected(m.error().text());
  co_return std::optional<Req>(std::move(*m));
}

}  // namespace

host::ConnectionState session_connection_state(std::int32_t conn) { return by_table(kSessionConnTable, conn); }
host::ConnectionState client_connection_state(std::int32_t conn_state) {
  return by_table(kClientConnTable, conn_state);
}
// Any value other than 1 counts as Stopped, unknown ones included.
host::MediaState media_state(std::int32_t value) {
  return value == 1 ? host::MediaState::Running : host::MediaState::Stopped;
}

// Not a coroutine itself: it hands on the awaitable, which keeps a reference to the call, so the
// call must outlive the await.
awaitable<RequestItem<SessionRequest>> next_session_request(platform::grpc_server::ServerCall& call) {
  return next_request<SessionRequest>(call, decode_session_request);
}
awaitable<RequestItem<ClientConnectionRequest>> next_client_request(platform::grpc_server::ServerCall& call) {
  return next_request<ClientConnectionRequest>(call, decode_client_connection_request);
}

SessionIpcHandler::SessionIpcHandler(std::string session_id, std::shared_ptr<host::HostController> controller,
                                     std::optional<std::string> endpoint_template)
    : controller_(std::move(controller)),
      session_id_(std::move(session_id)),
      endpoint_template_(std::move(endpoint_template)) {
  // A constructor cannot await a lock, hence try_lock; it succeeds because nobody else can hold
  // these new mutexes yet.
  auto [tx, rx] = platform::make_oneshot<Unit>();
  *handshake_receiver_.try_lock() = std::move(rx);
  *handshake_sender_.try_lock() = std::move(tx);
}

std::shared_ptr<SessionIpcHandler> SessionIpcHandler::create(std::string session_id,
                                                             std::shared_ptr<host::HostController> controller,
                                                             std::optional<std::string> endpoint_template) {
  return std::shared_ptr<SessionIpcHandler>(
      new SessionIpcHandler(std::move(session_id), std::move(controller), std::move(endpoint_template)));
}

awaitable<void> SessionIpcHandler::serve(std::unique_ptr<Call> call) {
  // Keeps the handler alive for the whole call, even if its other owners let go while a stream is
  // open.
  auto self = shared_from_this();
  if (call->method() == kSessionServiceConnectPath) co_return co_await session_service_connect(std::move(call));
  if (call->method() == kClientConnectionPath) co_return co_await client_connection(std::move(call));
  call->finish(Status(grpc::StatusCode::UNIMPLEMENTED, ""));
}

// Without a template the session id itself is the endpoint. Otherwise each "{}" is replaced:
// "a{}b{}" with id "s1" gives "as1bs1". Inserted ids are not scanned again, and a lone brace is
// copied as it is.
std::string SessionIpcHandler::endpoint() const {
  if (!endpoint_template_) return session_id_;
  const std::string& t = *endpoint_template_;
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    if (t.compare(i, 2, "{}") == 0) {
      out += session_id_;
      i += 2;
    } else {
      out += t[i++];
    }
  }
  return out;
}

awaitable<void> SessionIpcHandler::session_service_connect(std::unique_ptr<Call> call) {
  QLOG_DEBUG(kIpcTarget, "New service connection:");
  std::optional<platform::OneshotSender<Unit>> handshake;
  std::optional<platform::OneshotSender<Unit>> end_sender;
  {
    // The lock is held across the check and the exchange, so of two calls arriving together only
    // one gets the sender. It is never put back: even if this call fails later, the next one is
    // refused.
    auto sender = co_await handshake_sender_.lock();
    if (!*sender) {
      QLOG_ERROR(kIpcTarget, "Session service already running or Service is already used. ");
      sender.unlock();
      call->finish(Status(grpc::StatusCode::INTERNAL, "Session service already running"));
      co_return;
    }
    auto [tx, rx] = platform::make_oneshot<Unit>();
    {
      // Stored before the handshake can fire, so a host woken by wait_connected finds the receiver
      // in place.
      auto end = co_await connection_end_.lock();
      *end = ConnectionEnd{std::move(rx), false};
    }
    handshake = std::exchange(*sender, std::nullopt);
    end_sender.emplace(std::move(tx));
  }
  // Tells wait_disconnected that this call is over, however it ends; the
  // handshake sender (if still unused) is released after it, closing the
  // handshake channel.
  OnDrop notify([tx = std::make_shared<platform::OneshotSender<Unit>>(std::move(*end_sender))] {
    tx->send(Unit{});
  });

  // Each early return from here to the handshake drops the unused sender, which makes
  // wait_connected fail instead of waiting forever.
  auto first = co_await next_session_request(*call);
  if (!first || !*first) {
    call->finish(Status(grpc::StatusCode::INTERNAL, "Failed to read request"));
    co_return;
  }
  auto* init = std::get_if<SessionInitRequest>(&(*first)->payload);
  if (!init) {
    call->finish(Status(grpc::StatusCode::INTERNAL, "Failed to read request / invalid request type"));
    co_return;
  }
  if (init->session_id != session_id_) {
    call->finish(Status(grpc::StatusCode::INTERNAL, "Session ID mismatch"));
    co_return;
  }

  std::string token;
  // Failing to get a token does not end the call; the reply then carries an empty one.
  if (auto t = co_await controller_->get_auth_token()) token = std::move(*t);
  SessionResponse response;
  response.payload = SessionInitResponse{std::move(token), endpoint()};
  auto frame = encode(response);
  if (!co_await call->write(std::move(frame))) co_return;
  // The program has its token and endpoint: it counts as connected now.
  handshake->send(Unit{});

  for (;;) {
    auto item = co_await next_session_request(*call);
    if (item && !*item) break;  // the program closed its stream
    if (item) {
      if (auto* st = std::get_if<SessionState>(&(*item)->payload)) {
        const auto conn = session_connection_state(st->conn);
        const auto video = media_state(st->video);
        const auto audio = media_state(st->audio);
        co_await controller_->on_session_state_changed(session_id_, conn, video, audio);
        continue;
      }
      // A repeated init request is ignored. A read error or any other payload falls through to the
      // log line and ends the loop.
      if (std::holds_alternative<SessionInitRequest>((*item)->payload)) continue;
    }
    QLOG_ERROR(kIpcTarget, "Failed to read request");
    break;
  }
  QLOG_TRACE(kIpcTarget, "Session service disconnected");
  call->finish(Status::OK);
}

// The first caller consumes the receiver, holding the lock while it waits. Later callers queue on
// the lock, find no receiver and return without waiting.
awaitable<platform::Result<void, SessionError>> SessionIpcHandler::wait_connected() {
  auto receiver = co_await handshake_receiver_.lock();
  if (!*receiver) co_return platform::Result<void, SessionError>{};
  auto got = co_await (*receiver)->receive();
  *receiver = std::nullopt;
  if (!got) co_return std::unexpected(SessionError::handshake("Handshake channel closed"));
  co_return platform::Result<void, SessionError>{};
}

// Gives not_started until a service stream has been accepted. The lock is held during the wait;
// this cannot block a new stream, as a second one is refused before it needs this lock.
awaitable<platform::Result<void, SessionError>> SessionIpcHandler::wait_disconnected() {
  auto end = co_await connection_end_.lock();
  if (!end->receiver) co_return std::unexpected(SessionError::not_started());
  if (end->completed) co_return platform::Result<void, SessionError>{};
  auto got = co_await end->receiver->receive();
  // Set on either outcome, so a one-shot receiver is never awaited twice and later callers return
  // at once.
  end->completed = true;
  if (!got) co_return std::unexpected(SessionError::other("Sender closed without ending"));
  co_return platform::Result<void, SessionError>{};
}

}  // namespace TarnWickV2::session
