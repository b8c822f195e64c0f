// The ClientConnection method: one remote client per call.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log.h"
#include "platform/runtime.h"
#include "session/ipc.h"

namespace TarnWickV2::session {

using platform::awaitable;
using Status = grpc::Status;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Runs as a task of its own after the call has ended, so it takes copies and shared pointers, not
// references into the call. The entry is removed first: by the time the controller hears of the
// disconnect, the id is free for a new connection.
awaitable<void> report_client_disconnect(std::shared_ptr<host::HostController> controller, std::string client_id,
                                         std::string session_id, std::shared_ptr<ClientRegistry> registry) {
  co_await registry->remove(client_id);
  co_await controller->on_client_disconnect(client_id, session_id);
}

// Approval and denial travel in the same payload, a flag and a text. A denied stream also finishes
// with status OK, so the flag is what tells the two apart.
awaitable<void> send_approval(platform::grpc_server::ServerCall& call, bool approved) {
  ClientConnectionResponse r;
  r.payload = ClientApproval{approved, approved ? "Connection approved" : "Connection denied"};
  auto frame = encode(r);
  co_await call.write(std::move(frame));
}

}  // namespace

// Handles one client's stream from first message to end. The first message must introduce the
// client and name this session; the client is then registered, the controller decides, and the
// verdict is sent. An approved client stays in the loop, passing state changes to the controller,
// until its signal fires, a read fails, the stream closes or an empty payload comes.
awaitable<void> SessionIpcHandler::client_connection(std::unique_ptr<Call> call) {
  auto ex = co_await platform::asio::this_coro::executor;
  QLOG_TRACE(kIpcTarget, "New client connection attempt");

  auto first = co_await next_client_request(*call);
  if (!first) {
    QLOG_ERROR(kIpcTarget, "Failed to read first message: {}", first.error());
    call->finish(Status(grpc::StatusCode::INTERNAL, "Failed to read first message"));
    co_return;
  }
  if (!*first) {
    QLOG_ERROR(kIpcTarget, "Connection closed before first message");
    call->finish(Status(grpc::StatusCode::INTERNAL, "Connection closed before first message"));
    co_return;
  }
  auto* info = std::get_if<ClientConnectionInfo>(&(*first)->payload);
  if (!info) {
    QLOG_ERROR(kIpcTarget, "First message must be ClientConnectionInfo");
    call->finish(Status(grpc::StatusCode::INVALID_ARGUMENT, "First message must be ClientConnectionInfo"));
    co_return;
  }
  if (info->session_id != session_id_) {
    QLOG_ERROR(kIpcTarget, "Session ID mismatch: expected {}, got {}", session_id_, info->session_id);
    call->finish(Status(grpc::StatusCode::INVALID_ARGUMENT, "Session ID mismatch"));
    co_return;
  }
  const std::string client_id = info->id;
  // A taken id gives no signal. This check has to come before the guard below is armed, or turning
  // away a duplicate would remove the entry of the client already connected.
  auto signal = co_await clients_->add(client_id);
  if (!signal) {
    QLOG_ERROR(kIpcTarget, "Client {} already connected", client_id);
    call->finish(Status(grpc::StatusCode::ALREADY_EXISTS, "Client already connected"));
    co_return;
  }

  // Armed as soon as the client is in the table, so that however this call
  // ends (even while the application is still deciding) the entry is removed
  // and the end is reported once.
  OnDrop report([ex, controller = controller_, client_id, session_id = session_id_, registry = clients_] {
    // A destructor cannot await, so the cleanup is spawned on the executor fetched at the start.
    // It may run after this call has returned.
    platform::spawn(ex, report_client_disconnect(controller, client_id, session_id, registry), kIpcTarget,
                    "report_client_disconnect");
  });

  host::ClientInfo client{client_id, info->first_name, info->last_name, std::nullopt};
  auto approved = co_await controller_->on_client_connect(std::move(client), session_id_);
  if (!approved) {
    QLOG_ERROR(kIpcTarget, "Error calling on_client_connect: {}", approved.error().text());
    report.dismiss();  // not reported: it never got an answer
    // The dismissed guard no longer removes the entry, so it is done here, before the status goes
    // out: a client that retries on seeing the error finds its id free.
    co_await clients_->remove(client_id);
    call->finish(Status(grpc::StatusCode::INTERNAL, "Error processing client connection"));
    co_return;
  }

  co_await send_approval(*call, *approved);
  // A denied client was registered too, so returning here fires the guard and the controller gets
  // on_client_disconnect for it.
  if (!*approved) {
    QLOG_TRACE(kIpcTarget, "Client {} connection denied", client_id);
    call->finish(Status::OK);
    co_return;
  }
  QLOG_TRACE(kIpcTarget, "Client {} connection approved", client_id);

  for (;;) {
    // The signal's branch loses every round a message comes: it gives up
    // without an exception.
    auto event = co_await (signal->until_fired() || next_client_request(*call));
    if (event.index() == 0) {
      QLOG_TRACE(kIpcTarget, "Client {} connection cancelled", client_id);
      // The reason is fetched while the entry is still in the registry; the guard removes it only
      // after this call returns.
      auto reason = co_await clients_->take_reason(client_id);
      ClientConnectionResponse r;
      r.payload = DisconnectReasonText{reason.value_or("Connection terminated")};
      auto frame = encode(r);
      co_await call->write(std::move(frame));
      break;
    }
    // A read or decode failure arrives here as a value, not an exception, so it ends the race like
    // a message does and must be checked before the item is used.
    auto& item = std::get<1>(event);
    if (!item) {
      QLOG_ERROR(kIpcTarget, "Error receiving from client {}: {}", client_id, item.error());
      break;
    }
    if (!*item) {
      QLOG_TRACE(kIpcTarget, "Client {} stream ended (CloseSend from session process)", client_id);
      break;
    }
    auto& payload = (*item)->payload;
    if (auto* st = std::get_if<ClientState>(&payload)) {
      const auto conn = client_connection_state(st->conn_state);
      const auto gamepads = static_cast<std::uint32_t>(st->num_gamepads);
      auto r = co_await controller_->on_client_state_changed(client_id, session_id_, conn, gamepads);
      // A controller error is logged and the stream goes on; one lost state update does not cost
      // the client its connection.
      if (!r) QLOG_ERROR(kIpcTarget, "Error calling on_client_state_changed: {}", r.error().text());
    } else if (std::holds_alternative<ClientConnectionInfo>(payload)) {
      QLOG_WARN(kIpcTarget, "Received unexpected ConnInfo from client {}", client_id);
    } else {
      QLOG_WARN(kIpcTarget, "Received empty payload from client {}", client_id);
      break;
    }
  }
  QLOG_TRACE(kIpcTarget, "Client {} connection stream ended", client_id);
  // Every way out of the loop ends here with status OK; the guard reports the disconnect as the
  // function returns.
  call->finish(Status::OK);
}

// Holding the handler by value keeps it and its registry alive until the closing is done, even
// when this runs as a detached task.
awaitable<void> close_all_clients(std::shared_ptr<SessionIpcHandler> handler) {
  co_await handler->clients()->close_all("Session ended");
}

}  // namespace TarnWickV2::session
