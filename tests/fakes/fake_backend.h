#pragma once
// Starts the fake backend peer (tests/peers/fake_backend) as a child process
// and drives it over its control connection. Synchronous: every command
// returns once the peer has carried it out; events (what the host did) are
// collected by a reader thread and waited for with a time-out.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillory::test {

class FakeBackend {
 public:
  struct Options {
    bool tls = true;
    // subjectAltName of the server certificate.
    std::string san = "IP:127.0.0.1";
  };
  FakeBackend();
  explicit FakeBackend(Options opts);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "wss://127.0.0.1:<port>" (or ws://): the endpoint, without a trailing slash.
  std::string ws_base() const;
  // "https://127.0.0.1:<port>" (or http://).
  std::string http_base() const;
  int ws_port() const { return ws_port_; }
  int http_port() const { return http_port_; }
  // Accepts TCP connections and never answers.
  int silent_port() const { return silent_port_; }
  // PEM file of the throw-away CA ("" without TLS).
  const std::string& ca_file() const { return ca_file_; }

  // WebSocket, to every open connection.
  void send_text(const std::string& text);
  void send_binary(std::size_t len);
  void ping();
  void close();   // closing handshake with status 1000
  void drop();    // TCP abort, no closing handshake
  void drop_mid_frame();  // part of a frame sent, then the TCP abort
  void freeze();  // stop reading (a close frame then goes unanswered)
  void thaw();    // read again
  void set_open_delay(double seconds);
  void reject_open(int status);  // 0: accept again
  // Answers every join request with `text`.
  void reply_to_join(const std::string& text);
  // A join response as the backend sends it, with a TURN secret.
  static constexpr const char* kJoinResponse =
      R"({"type":"join_response","source":{"type":"","id":null},"target":{"type":"","id":null},)"
      R"("payload":{"turn_user":null,"turn_pass":"secret"}})";
  // Leaves every join request unanswered (the connection stays open).
  void stay_silent_on_join();
  // Reply of the active-sessions POST.
  void set_active_sessions(int status, const std::string& body, double header_delay = 0,
                           double body_delay = 0);
  void redirect_active_sessions(const std::string& location);

  // Waits for the next not yet taken event named `name` ("ws_open",
  // "ws_text", "ws_binary", "ws_closed", "http_request"); null on time-out.
  nlohmann::json next_event(const std::string& name,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Forgets every event seen so far (for long runs that measure memory).
  void forget_events();
  // Every event named `name` seen so far (taken or not).
  std::vector<nlohmann::json> events(const std::string& name) const;

 private:
  void command(nlohmann::json cmd);
  void read_loop();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int ws_port_ = 0, http_port_ = 0, silent_port_ = 0;
  std::string ca_file_;
  bool tls_ = true;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  std::vector<bool> taken_;
  std::thread reader_;
  int next_id_ = 0;
};

}  // namespace quillory::test
