/*
 * Runs a scripted backend as a child process and steers it over a local TCP connection that
 * carries one JSON object per line. A command goes out with a fresh id and blocks its caller until
 * the reader thread has stored the matching ack. Everything the child reports lands in one event
 * list, which tests consume in order or list by name. One mutex guards that list, its taken flags
 * and the id counter, while a second one keeps command lines from mixing on the socket.
 */
#include "tests/fakes/fake_backend.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/process.h"
#include "platform/asio.h"
#include "support/peers.h"

namespace quillory::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct FakeBackend::Impl {
  // Declared first so that it is destroyed last, after the child and the socket that are bound to
  // it. It is run just once, in the destructor; the control socket uses blocking calls.
  asio::io_context ctx;
  std::unique_ptr<platform::Child> child;
  std::filesystem::path workdir;
  asio::ip::tcp::socket control{ctx};
  // Separate from mu_, so a write that blocks does not stop the reader thread from storing events.
  std::mutex write_mu;
};

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}

FakeBackend::FakeBackend(Options opts) : impl_(std::make_unique<Impl>()), tls_(opts.tls) {
  char tmpl[] = "/tmp/fake-backend-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  impl_->workdir = tmpl;
  std::vector<std::string> argv = {support::peer_python(), support::peer_script("fake_backend"),
                                   "--workdir", impl_->workdir.string(), "--san", opts.san};
  if (!opts.tls) argv.push_back("--no-tls");
  platform::ProcessOptions po;
  po.stdout_mode = platform::Stdio::Inherit;
  po.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::Child::spawn(impl_->ctx.get_executor(), argv, po);
  if (!child) throw std::runtime_error("cannot start the fake backend: " + child.error().message());
  impl_->child = std::move(*child);

  const auto ready = impl_->workdir / "ready.json";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The ports are known only from this file, so nothing can connect before it exists. It is polled
  // every 20 ms for up to 20 seconds.
  while (!std::filesystem::exists(ready)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake backend did not start");
    std::this_thread::sleep_for(20ms);
  }
  nlohmann::json info = nlohmann::json::parse(std::ifstream(ready));
  ws_port_ = info["ws_port"];
  http_port_ = info["http_port"];
  silent_port_ = info["silent_port"];
  ca_file_ = info["ca_file"];
  impl_->control.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(info["control_port"])});
  // Started last, because the loop reads from the control socket at once and needs it connected.
  reader_ = std::thread([this] { read_loop(); });
}

FakeBackend::~FakeBackend() {
  boost::system::error_code ec;
  // Makes the blocking read in read_loop() return, without which the join below would hang. The
  // socket is closed after the join, when no other thread uses it any more.
  impl_->control.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  if (reader_.joinable()) reader_.join();
  impl_->control.close(ec);
  impl_->child->kill(SIGKILL);
  // The child is bound to this context: run it until the child is reaped.
  asio::co_spawn(impl_->ctx, [](platform::Child* c) -> platform::awaitable<void> { co_await c->wait(); }(impl_->child.get()),
                 asio::detached);
  impl_->ctx.run();
  // Comes after the child has been reaped, so it can no longer write into the folder.
  std::filesystem::remove_all(impl_->workdir, ec);
}

std::string FakeBackend::ws_base() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(ws_port_);
}
std::string FakeBackend::http_base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(http_port_);
}

void FakeBackend::read_loop() {
  // Lives outside the loop because read_until may fetch more than one line; the surplus stays here
  // for the next round.
  asio::streambuf buf;
  for (;;) {
    boost::system::error_code ec;
    asio::read_until(impl_->control, buf, '\n', ec);
    if (ec) break;
    std::istream in(&buf);
    std::string line;
    std::getline(in, line);
    // With exceptions turned off a bad line yields a discarded value and is skipped. A throw on
    // this thread would end the process.
    auto ev = nlohmann::json::parse(line, nullptr, false);
    if (ev.is_discarded()) continue;
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
    // Both vectors grow together: taken_[i] belongs to events_[i].
    taken_.push_back(false);
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Wakes waiters to look once more after the connection has ended. One whose event is still
  // absent goes on waiting until its timeout.
  cv_.notify_all();
}

void FakeBackend::command(nlohmann::json cmd) {
  int id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
  }
  cmd["id"] = id;
  const std::string line = cmd.dump() + "\n";
  {
    std::lock_guard lock(impl_->write_mu);
    asio::write(impl_->control, asio::buffer(line));
  }
  std::unique_lock lock(mu_);
  // The list is checked before the first sleep, so an ack that arrived between the write and this
  // line is not missed. Matching by id lets several threads have commands under way.
  const bool acked = cv_.wait_for(lock, 20s, [&] {
    for (const auto& e : events_) {
      if (e.value("event", "") == "ack" && e.value("id", -1) == id) return true;
    }
    return false;
  });
  if (!acked) throw std::runtime_error("fake backend did not answer " + cmd.dump());
}

// Hands out the oldest event of that name not yet taken, so two equal events come back from two
// calls. On timeout the result is a null JSON value.
nlohmann::json FakeBackend::next_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  nlohmann::json out;
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!taken_[i] && events_[i].value("event", "") == name) {
        taken_[i] = true;
        out = events_[i];
        return true;
      }
    }
    return false;
  });
  return out;
}

void FakeBackend::forget_events() {
  std::lock_guard lock(mu_);
  // Swapping with empty vectors also releases their memory. Call it between commands, since it
  // drops an ack that a waiting command() has yet to see.
  std::vector<nlohmann::json>().swap(events_);
  std::vector<bool>().swap(taken_);
}

// Ignores the taken flags, so events already handed out by next_event() are listed again.
std::vector<nlohmann::json> FakeBackend::events(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_) {
    if (e.value("event", "") == name) out.push_back(e);
  }
  return out;
}

void FakeBackend::send_text(const std::string& text) { command({{"cmd", "send"}, {"text", text}}); }
void FakeBackend::send_binary(std::size_t len) { command({{"cmd", "send_binary"}, {"len", len}}); }
void FakeBackend::ping() { command({{"cmd", "ping"}}); }
void FakeBackend::close() { command({{"cmd", "close"}}); }
void FakeBackend::drop() { command({{"cmd", "drop"}}); }
void FakeBackend::drop_mid_frame() { command({{"cmd", "drop_mid_frame"}}); }
void FakeBackend::freeze() { command({{"cmd", "freeze"}}); }
void FakeBackend::thaw() { command({{"cmd", "thaw"}}); }
void FakeBackend::set_open_delay(double seconds) { command({{"cmd", "open_delay"}, {"seconds", seconds}}); }
void FakeBackend::reject_open(int status) {
  // A status of 0 is sent as JSON null, any other as its number: 503 goes out as 503.
  command({{"cmd", "reject_open"}, {"status", status ? nlohmann::json(status) : nlohmann::json()}});
}
void FakeBackend::reply_to_join(const std::string& text) { command({{"cmd", "on_join"}, {"text", text}}); }
// The same command as reply_to_join(), with null in place of the text.
void FakeBackend::stay_silent_on_join() { command({{"cmd", "on_join"}, {"text", nullptr}}); }
void FakeBackend::set_active_sessions(int status, const std::string& body, double header_delay,
                                      double body_delay) {
  command({{"cmd", "active_sessions"},
           {"status", status},
           {"body", body},
           {"header_delay", header_delay},
           {"body_delay", body_delay}});
}
void FakeBackend::redirect_active_sessions(const std::string& location) {
  command({{"cmd", "redirect"}, {"location", location}});
}

}  // namespace quillory::test
