// libcurl POST on a worker thread of its own per request. The awaiting task
// gets the result through a one-shot channel; if it gives up, the transfer is
// aborted at curl's next progress check (and the total time-out bounds it in
// any case), so the thread never outlives the request by long.
#include "platform/https.h"

#include <fmt/format.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/oneshot.h"
#include "platform/wait_queue.h"

namespace platform {

std::string http_status_text(int status) {
  static const std::pair<int, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
      {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

namespace {

struct Transfer {
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout;
  std::string ca_file;
  std::size_t max_body = kMaxHttpReplyBody;
  std::atomic<bool> abandoned{false};

  // Filled by the worker.
  int status = 0;
  bool headers_done = false;
  HttpHeaders received;
  std::string received_body;
  bool body_too_large = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after 1xx): start over.
    t->received.clear();
    t->headers_done = false;
    const auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    t->headers_done = t->status >= 200;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->received.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (size * n > t->max_body - t->received_body.size()) {
    // Ends the transfer (a short count is a write error for curl).
    t->body_too_large = true;
    return 0;
  }
  t->received_body.append(data, size * n);
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abandoned.load() ? 1 : 0;
}

// Adds the extra CA file to the store curl has already filled from the system.
// `user` is the CA file's name (a std::string).
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* ca_file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, ca_file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Peer and host name always checked; the extra CA file, when set, is trusted
// beside the system's. `ca_file` must outlive the transfer.
void verify_tls(CURL* h, const std::string& ca_file) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ca_file);
  }
}

void global_init() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The transfer threads still running. The process must not end under them:
// at exit OpenSSL frees its tables (its own exit handler) while a handshake
// may still read them. The count lives on the heap for good, so a worker that
// ends after the wait below still finds it.
struct LiveWorkers {
  std::mutex mu;
  std::condition_variable idle;
  int count = 0;
};

LiveWorkers& live_workers() {
  static auto* workers = new LiveWorkers;
  return *workers;
}

// Made once OpenSSL is set up, so it is undone at exit before OpenSSL is:
// waits for the workers, which the ended tasks have told to stop (curl checks
// at its next progress call); bounded, as a name lookup cannot be stopped.
// A worker counts as ended once it has freed its OpenSSL thread state (see
// end_worker_thread), not once its thread is gone, which may come later.
struct DrainWorkersAtExit {
  DrainWorkersAtExit() {
    OPENSSL_init_ssl(0, nullptr);
    global_init();
  }
  ~DrainWorkersAtExit() {
    auto& w = live_workers();
    std::unique_lock lock(w.mu);
    w.idle.wait_for(lock, std::chrono::seconds(5), [&] { return w.count == 0; });
  }
};

// A transfer thread's last step: frees what OpenSSL keeps for the thread (its
// error queue, its random generators). OpenSSL would free it only as the
// thread ends, through a thread-local key that its exit handler deletes; a
// worker whose end comes after that handler (the process stops waiting for it
// once it left the live count) would lose that state unfreed.
void end_worker_thread() { OPENSSL_thread_stop(); }

// Counts one transfer thread from before it starts until its last step.
class WorkerScope {
 public:
  WorkerScope() {
    static DrainWorkersAtExit drain;
    auto& w = live_workers();
    std::lock_guard lock(w.mu);
    ++w.count;
  }
  WorkerScope(WorkerScope&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;
  WorkerScope& operator=(WorkerScope&&) = delete;
  ~WorkerScope() {
    if (!live_) return;
    auto& w = live_workers();
    std::lock_guard lock(w.mu);
    if (--w.count == 0) w.idle.notify_all();
  }

 private:
  bool live_ = true;
};

Result<HttpResponse> perform(Transfer& t) {
  global_init();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("failed to create an HTTP request");
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : t.headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
    if (strcasecmp(name.c_str(), "content-type") == 0) has_content_type = true;
  }
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");  // curl's default removed
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);

  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  verify_tls(h, t.ca_file);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(h);
  std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) why = "request timed out: " + why;
  if (rc != CURLE_OK && !t.headers_done) return fail(why);
  HttpResponse r;
  r.status = t.status;
  r.headers = std::move(t.received);
  if (rc == CURLE_OK) {
    r.body = std::move(t.received_body);
  } else if (t.body_too_large) {
    r.body = fail(fmt::format("response body exceeds {} bytes", t.max_body));
  } else {
    r.body = fail("error reading the response body: " + why);
  }
  return r;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(TlsOptions tls, std::size_t max_body) : tls_(std::move(tls)), max_body_(max_body) {}
  awaitable<Result<HttpResponse>> post(std::string url, HttpHeaders headers, std::string body,
                                       std::chrono::milliseconds total_timeout) override {
    return http_post(std::move(url), std::move(headers), std::move(body), total_timeout, tls_, max_body_);
  }

 private:
  TlsOptions tls_;
  std::size_t max_body_;
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(TlsOptions tls, std::size_t max_body) {
  return std::make_shared<CurlClient>(std::move(tls), max_body);
}

awaitable<Result<HttpResponse>> http_post(std::string url, HttpHeaders headers, std::string body,
                                          std::chrono::milliseconds total_timeout, TlsOptions tls,
                                          std::size_t max_body) {
  for (const auto& [name, value] : headers) {
    // The value (a token) is never part of the error text.
    if (!valid_header_value(value)) co_return fail("invalid value for header " + name);
  }
  auto t = std::make_shared<Transfer>();
  t->url = std::move(url);
  t->headers = std::move(headers);
  t->body = std::move(body);
  t->timeout = total_timeout;
  t->ca_file = extra_ca_file(tls);
  t->max_body = max_body;

  auto [tx, rx] = make_oneshot<Result<HttpResponse>>();
  // Abort the transfer when this task is cancelled or destroyed while waiting.
  struct Abandon {
    std::shared_ptr<Transfer> t;
    ~Abandon() { t->abandoned = true; }
  } abandon{t};
  std::thread([t, tx = std::move(tx), scope = WorkerScope()]() mutable {
    tx.send(perform(*t));
    t.reset();
    end_worker_thread();
  }).detach();
  auto r = co_await rx.receive();
  if (!r) co_return fail("HTTP request worker ended without a result");
  co_return std::move(*r);
}

namespace {

// The meeting point of a streaming GET's worker thread and its reader. The
// worker parks on `room` (a plain condition variable: it is a thread of its
// own), the reader on `readers` (a coroutine).
struct GetTransfer {
  std::string url;
  HttpGetOptions opts;
  std::string ca_file;

  std::mutex mu;
  std::condition_variable room;
  detail::WaitQueue<> readers;
  bool head = false;      // status and length known
  bool finished = false;  // the worker is done
  bool abandoned = false;  // the reader is gone
  int status = 0;
  std::optional<std::uint64_t> length;
  std::optional<std::string> chunk;  // at most one waits
  std::optional<std::string> error;  // why the transfer failed

  void wake_readers() {
    for (auto& w : readers.take_all()) w.wake();
  }
};

// Called under t.mu.
void note_head(GetTransfer& t, CURL* h) {
  if (t.head) return;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t len = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  t.status = static_cast<int>(code);
  if (len >= 0) t.length = static_cast<std::uint64_t>(len);
  t.head = true;
}

struct GetContext {
  GetTransfer* t;
  CURL* h;
};

size_t on_get_body(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<GetContext*>(user);
  GetTransfer& t = *c->t;
  std::unique_lock lock(t.mu);
  note_head(t, c->h);
  // Back-pressure: the next chunk waits until the reader took the last one.
  t.room.wait(lock, [&] { return !t.chunk || t.abandoned; });
  if (t.abandoned) return 0;  // curl aborts the transfer
  t.chunk.emplace(data, size * n);
  t.wake_readers();
  return size * n;
}

int on_get_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<GetContext*>(user)->t;
  std::lock_guard lock(t->mu);
  return t->abandoned ? 1 : 0;
}

// An absolute http(s) URL, or why not (curl would otherwise guess a scheme
// for a relative one).
Result<void> check_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return fail("out of memory");
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail("invalid URL: no scheme");
  const std::string sc(scheme);
  curl_free(scheme);
  if (sc != "http" && sc != "https") return fail("invalid URL: unsupported scheme " + sc);
  return {};
}

void perform_get(const std::shared_ptr<GetTransfer>& tp) {
  GetTransfer& t = *tp;
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  CURLcode rc = CURLE_FAILED_INIT;
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (curl) {
    CURL* h = curl.get();
    GetContext ctx{&t, h};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, t.opts.max_redirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    verify_tls(h, t.ca_file);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.opts.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_get_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_get_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    rc = curl_easy_perform(h);
    std::lock_guard lock(t.mu);
    // A response without a body (or with an empty one) never reached the
    // write callback; after a failed start there is no response at all.
    if (rc == CURLE_OK) note_head(t, h);
  }
  std::lock_guard lock(t.mu);
  if (rc != CURLE_OK) {
    t.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) t.error = "request timed out: " + *t.error;
  }
  t.finished = true;
  t.wake_readers();
}

class CurlBodyStream final : public HttpBodyStream {
 public:
  explicit CurlBodyStream(std::shared_ptr<GetTransfer> t) : t_(std::move(t)) {}
  ~CurlBodyStream() override {
    std::lock_guard lock(t_->mu);
    t_->abandoned = true;
    t_->room.notify_all();
  }
  int status() const override { return t_->status; }
  std::optional<std::uint64_t> content_length() const override { return t_->length; }

  awaitable<Result<std::optional<std::string>>> next_chunk() override {
    auto t = t_;
    std::optional<std::string> chunk;
    std::optional<std::string> error;
    // The chunk is claimed under the lock, so a cancelled read takes
    // nothing. A wake only says "look again": the claim happens on the next
    // evaluation.
    for (bool done = false; !done;) {
      co_await detail::park(
          t->mu, t->readers, 0,
          [&] {
            if (!t->chunk && !t->finished) return false;
            if (t->chunk) {
              chunk = std::exchange(t->chunk, std::nullopt);
              t->room.notify_all();
            } else {
              error = t->error;
            }
            return done = true;
          },
          [](bool) {});
    }
    if (error) co_return fail(*error);
    co_return chunk;
  }

 private:
  std::shared_ptr<GetTransfer> t_;
};

}  // namespace

awaitable<Result<std::unique_ptr<HttpBodyStream>>> http_get_stream(std::string url, HttpGetOptions opts) {
  global_init();
  if (auto ok = check_url(url); !ok) co_return std::unexpected(ok.error());
  auto t = std::make_shared<GetTransfer>();
  t->url = std::move(url);
  t->ca_file = extra_ca_file(opts.tls);
  t->opts = std::move(opts);
  // The stream owns the transfer from here: if this task is dropped while
  // waiting for the head, its destructor aborts the worker.
  auto stream = std::make_unique<CurlBodyStream>(t);
  std::thread([t, scope = WorkerScope()]() mutable {
    perform_get(t);
    t.reset();
    end_worker_thread();
  }).detach();
  bool failed = false;
  std::string error;
  for (bool done = false; !done;) {
    co_await detail::park(t->mu, t->readers, 0,
                          [&] {
                            if (t->head) return done = true;
                            if (!t->finished) return false;
                            failed = true;
                            error = t->error.value_or("no response");
                            return done = true;
                          },
                          [](bool) {});
  }
  if (failed) co_return fail(error);
  co_return std::unique_ptr<HttpBodyStream>(std::move(stream));
}

}  // namespace platform
