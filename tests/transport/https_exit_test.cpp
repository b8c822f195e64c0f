// An HTTPS request still waiting for its answer when the process ends (the
// program quit during the session sync) leaves nothing behind, even when its
// worker thread ends late, as a descheduled thread on a busy machine does.
// The suite runs under the leak checker, which fails the process at its exit
// with whatever was lost; the test body only sets the scene.
//
// The late end is made certain, not left to chance: each transfer thread, in
// its very last step, waits until OpenSSL's own exit handler has run.
#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/https.h"
#include "platform/runtime.h"
#include "tests/fakes/fake_backend.h"

namespace {

using namespace std::chrono_literals;

// Generous: only a hang is a failure, and it is reported as one.
constexpr auto kHangGuard = 60s;

struct ExitOrder {
  std::mutex mu;
  std::condition_variable changed;
  bool openssl_ended = false;
  std::vector<pid_t> workers;
};

ExitOrder& order() {
  static auto* o = new ExitOrder;  // lives through the exit handlers
  return *o;
}

pthread_key_t late_end_key;

// A thread-exit step of a key made before OpenSSL's own, so it runs before
// OpenSSL's: the thread ends only once OpenSSL's exit handler is through.
void end_late(void*) {
  auto& o = order();
  std::unique_lock lock(o.mu);
  if (!o.changed.wait_for(lock, kHangGuard, [&] { return o.openssl_ended; }))
    std::fprintf(stderr, "https_exit_test: the process never reached its end\n");
}

// Registered before OpenSSL registers its own exit handler, so it runs after
// that one (and after every static destructor): lets the transfer threads end
// and waits until they are gone, so the leak check that follows sees what
// they left.
void after_openssl_exit() {
  auto& o = order();
  std::unique_lock lock(o.mu);
  o.openssl_ended = true;
  o.changed.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  for (pid_t tid : o.workers) {
    const auto task = "/proc/self/task/" + std::to_string(tid);
    lock.unlock();
    while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    lock.lock();
    if (std::filesystem::exists(task)) {
      std::fprintf(stderr, "https_exit_test: a transfer thread did not end\n");
      std::_Exit(1);
    }
  }
}

// Before any static object of the program, so before OpenSSL is set up.
__attribute__((constructor(101))) void arrange_exit_order() {
  pthread_key_create(&late_end_key, &end_late);
  std::atexit(&after_openssl_exit);
}

}  // namespace

// The transfer threads' entry into curl: each marks itself to end late.
extern "C" CURLcode curl_easy_perform(CURL* handle) {
  using Perform = CURLcode (*)(CURL*);
  static const auto real = reinterpret_cast<Perform>(dlsym(RTLD_NEXT, "curl_easy_perform"));
  {
    std::lock_guard lock(order().mu);
    order().workers.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
  }
  pthread_setspecific(late_end_key, reinterpret_cast<void*>(1));
  return real(handle);
}

namespace {

platform::awaitable<void> held_post(std::string url, std::string ca_file) {
  platform::HttpHeaders headers{{"Authorization", "Bearer tok"}};
  platform::TlsOptions tls{std::move(ca_file)};
  std::string no_body;
  auto request = platform::http_post(std::move(url), std::move(headers), std::move(no_body), 3600s, std::move(tls),
                                     platform::kMaxHttpReplyBody);
  auto reply = co_await std::move(request);
  ADD_FAILURE() << "the held POST was answered";
}

platform::awaitable<void> held_get(std::string url, std::string ca_file) {
  platform::HttpGetOptions opts;
  opts.total_timeout = 3600s;
  opts.tls.extra_ca_file = std::move(ca_file);
  auto request = platform::http_get_stream(std::move(url), std::move(opts));
  auto stream = co_await std::move(request);
  ADD_FAILURE() << "the held GET was answered";
}

}  // namespace

// Both kinds of request: the session sync's POST and a download's GET.
TEST(HttpsAtExit, RequestsWaitingForTheirAnswersLeaveNothingBehind) {
  quillory::test::FakeBackend backend;
  // Every answer is held for an hour: the requests are still waiting when
  // the process ends.
  backend.set_active_sessions(200, R"({"count":0,"data":[]})", /*header_delay=*/3600);
  {
    platform::Runtime rt{2};
    platform::spawn(rt.executor(), held_post(backend.http_base() + "/api/host/active_sessions", backend.ca_file()),
                    "https_exit_test", "held POST");
    platform::spawn(rt.executor(), held_get(backend.http_base() + "/download", backend.ca_file()),
                    "https_exit_test", "held GET");
    std::vector<std::string> methods;
    for (int i = 0; i < 2; ++i) {
      auto request = backend.next_event("http_request", kHangGuard);
      ASSERT_FALSE(request.is_null());
      methods.push_back(request["method"]);
    }
    std::sort(methods.begin(), methods.end());
    EXPECT_EQ(methods, (std::vector<std::string>{"GET", "POST"}));
  }  // the runtime ends as the program's does: the waiting tasks are dropped
}
