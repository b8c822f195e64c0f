// install_update against the fake executor (a real process serving
// executor.Executor on its socket) and the real Authenticode check
// (osslsigncode) of installer files signed in the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/fake_app.h"
#include "platform/authenticode.h"
#include "platform/code_signature.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/process.h"
#include "src/service/config_types.h"
#include "src/update/install.h"
#include "support/eventually.h"
#include "support/fake_executor.h"
#include "support/peers.h"
#include "support/process_runtime.h"
#include "support/run_task.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using FakeAppContext = fakes::FakeApp;
using namespace vexaloft_host_v2_lib::update;
using platform::code_signature::Signer;

const std::string kPipe = R"(\\.\pipe\Tarnwick\in.quillory.app\Executor)";

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

platform::asio::any_io_executor rt() { return support::process_runtime().executor(); }

platform::ProcessOutput must_run(std::vector<std::string> argv) {
  auto r = support::run_task(rt(), platform::run_process(argv));
  if (!r || r->exit_code != 0)
    throw std::runtime_error("failed: " + argv.at(0) + " " + argv.at(1) + (r ? ": " + r->err : ""));
  return *r;
}

// Certificates, installers and the publisher, made once for the suite.
struct Pki {
  fs::path dir;
  Signer publisher;

  Pki() {
    char tmpl[] = "/tmp/upd-pki-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const std::string name : {"publisher", "other"})
      must_run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=Quillory Test " + name, "-keyout", (dir / (name + ".key")).string(), "-out",
                (dir / (name + ".pem")).string()});
    // The publisher as the program would know it: the signer of a file
    // signed with the publisher's certificate (its own file, in the program).
    const fs::path own = dir / "program";
    std::ofstream(own) << "the program";
    auto signed_ok = platform::code_signature::sign_file(own, read_file(dir / "publisher.pem"),
                                                         read_file(dir / "publisher.key"));
    if (!signed_ok) throw std::runtime_error(signed_ok.error().message);
    publisher = platform::code_signature::file_signer(own).value();
  }
  ~Pki() { fs::remove_all(dir); }

  // An installer at `path`, signed by `signer` ("" leaves it unsigned).
  void make_installer(const fs::path& path, const std::string& signer, const std::string& payload = "v0.9.1") const {
    const fs::path plain = dir / "plain.msi";
    must_run({support::peer_python(), std::string(QUILLORY_UPDATE_TEST_DIR) + "/make_msi.py", plain.string(), payload});
    fs::create_directories(path.parent_path());
    if (signer.empty()) {
      fs::copy_file(plain, path, fs::copy_options::overwrite_existing);
    } else {
      fs::remove(path);
      must_run({"osslsigncode", "sign", "-certs", (dir / (signer + ".pem")).string(), "-key",
                (dir / (signer + ".key")).string(), "-in", plain.string(), "-out", path.string()});
    }
    // Only its owner may change an installer that is to run.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
};

// (Coroutines here are plain functions: g++ 12 mishandles by-value
// parameters of lambda coroutines.)
platform::awaitable<platform::Result<void>> check_against(Signer publisher, std::string path) {
  auto r = co_await platform::authenticode::verify_signed_by(std::move(path), std::move(publisher));
  if (!r) co_return platform::fail("Update installer refused: " + r.error().message);
  co_return platform::Result<void>{};
}

platform::awaitable<bool> is_idle(std::shared_ptr<InstallStatus> s) {
  auto g = co_await s->entry.lock();
  co_return !g->has_value();
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    char tmpl[] = "/tmp/upd-inst-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("QUILLORY_PIPE_ROOT", (dir_ / "pipes").c_str(), 1);
    // The signature check's private temporary folder lies in the test's own.
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    app_->states().manage(std::make_shared<vexaloft_host_v2_lib::service::ExecutorConfig>(
        vexaloft_host_v2_lib::service::ExecutorConfig{kPipe, "config.yaml"}));
    manage_install_status(*app_);
    deps_.check_signature = [publisher = pki_->publisher](std::string path) {
      return check_against(publisher, std::move(path));
    };
    installer_ = dir_ / "Temp" / "setup.msi";
    pki_->make_installer(installer_, "publisher");
  }
  void TearDown() override {
    executor_.reset();
    fs::remove_all(dir_);
  }

  // Starts the fake executor, which plays `script` for every call.
  void start_executor(const json& script) {
    set_script(script);
    auto executor = support::FakeExecutor::start(rt(), kPipe, (dir_ / "state").string(),
                                                 {"FAKE_EXECUTOR_SCRIPT_FILE=" + (dir_ / "script.json").string()});
    ASSERT_TRUE(executor.has_value()) << executor.error();
    executor_ = std::move(*executor);
  }
  void set_script(const json& script) { std::ofstream(dir_ / "script.json") << script.dump(); }

  platform::Result<void> install(const fs::path& path) {
    return support::run_task(rt(), install_update(app_, path.string(), deps_));
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream f(dir_ / "state" / "requests.jsonl");
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
    return out;
  }
  // name, or name=payload for a payload other than null.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : app_->events())
      out.push_back(e.payload.is_null() ? e.name : e.name + "=" + e.payload.get<std::string>());
    return out;
  }
  bool idle() { return support::run_task(rt(), is_idle(app_->states().try_state<InstallStatus>())); }
  // The folders of the private copies of installers.
  std::vector<std::string> pinned() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "quillory-tmp", ec))
      if (e.path().filename().string().starts_with("pinned-")) out.push_back(e.path().filename().string());
    return out;
  }
  // Waits for the follow-up to end (its last event) and InstallStatus to empty.
  void wait_until_followed() {
    ASSERT_TRUE(support::eventually([&] {
      auto e = app_->events();
      return !e.empty() && (e.back().name == "update-complete" || e.back().name == "update-install-failed") && idle();
    })) << ::testing::PrintToString(events());
  }

  static inline Pki* pki_ = nullptr;
  fs::path dir_;
  fs::path installer_;
  std::shared_ptr<FakeAppContext> app_ = std::make_shared<FakeAppContext>();
  InstallDeps deps_;
  std::unique_ptr<support::FakeExecutor> executor_;
};

json running() { return {{"state", 0}}; }
json exited(int code) { return {{"state", 1}, {"exit_code", code}}; }

TEST_F(InstallTest, SendsTheExactRequestWithQuotesDoubled) {
  start_executor(json::array({running(), exited(0)}));
  // A name holding an apostrophe and a typographic quote.
  const fs::path path = dir_ / "Temp" / "O'Brien\xE2\x80\x99s setup.msi";
  pki_->make_installer(path, "publisher");
  ASSERT_TRUE(install(path));
  wait_until_followed();

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The executor is handed the private copy that was checked, in a folder
  // of its own in the private temporary folder, under the same name.
  ASSERT_EQ(reqs[0]["args"].size(), 4u);
  const std::string arg = reqs[0]["args"][3];
  const std::string head = "'/i \"" + (dir_ / "quillory-tmp" / "pinned-").string();
  const std::string tail = "/O''Brien\xE2\x80\x99\xE2\x80\x99s setup.msi\" /passive /norestart LAUNCHAPP=1'";
  EXPECT_TRUE(arg.starts_with(head) && arg.ends_with(tail)) << arg;
  reqs[0]["args"][3] = "";
  EXPECT_EQ(reqs[0], (json{{"program", "powershell.exe"},
                           {"args", {"Start-Process", "msiexec.exe", "-ArgumentList", ""}},
                           {"mode", 0},
                           {"param", 0},
                           {"flag", true}}));
  const std::string pinned = arg.substr(5, arg.size() - 5 - std::string("\" /passive /norestart LAUNCHAPP=1'").size());
  const fs::path copy = dir_ / "quillory-tmp" / fs::path(pinned).parent_path().filename() / "O'Brien\xE2\x80\x99s setup.msi";
  EXPECT_EQ(read_file(copy), read_file(path));
  EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read);
  EXPECT_EQ(events(), (std::vector<std::string>{"update-installing", "update-installing", "update-complete"}));
}

TEST_F(InstallTest, FollowsEveryEndOfTheRun) {
  start_executor(json::array());
  struct Case {
    std::string name;
    json script;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"exit 1", {running(), exited(1)},
       {"update-installing", "update-installing", "error=Installer exited with code 1", "update-install-failed"}},
      {"negative exit", {exited(-5)}, {"update-installing", "error=Installer exited with code -5", "update-install-failed"}},
      {"failed with text", {running(), {{"state", 2}, {"error", "msiexec was not found"}}},
       {"update-installing", "update-installing", "error=msiexec was not found", "update-install-failed"}},
      {"failed without text", {{{"state", 2}}}, {"update-installing", "error=Installer failed", "update-install-failed"}},
      {"stream error", {running(), {{"abort", "UNAVAILABLE"}, {"message", "executor going down"}}},
       {"update-installing", "update-installing",
        "error=Installation failed: Status { code: Unavailable, message: \"executor going down\", details: [], "
        "metadata: MetadataMap { headers: {} }, source: None }",
        "update-install-failed"}},
      {"stream end after Running", {running()}, {"update-installing", "update-installing", "update-install-failed"}},
      {"state 7 counts as Running", {{{"state", 7}}, exited(0)},
       {"update-installing", "update-installing", "update-complete"}},
      {"Restarting is read past", {{{"state", 3}}, exited(0)}, {"update-installing", "update-complete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::Capture logs;
    app_->clear_events();
    set_script(c.script);
    // Each run goes ahead: the one before it emptied InstallStatus.
    auto r = install(installer_);
    ASSERT_TRUE(r) << r.error().message;
    wait_until_followed();
    EXPECT_EQ(events(), c.events);
    if (c.events.back() == "update-complete") {
      // The launched installer reads its copy on its own: the copy stays,
      // the only one (this install removed an earlier launched run's).
      EXPECT_EQ(pinned().size(), 1u) << ::testing::PrintToString(pinned());
    } else {
      // A run that ended otherwise took its copy with it.
      EXPECT_TRUE(pinned().empty()) << ::testing::PrintToString(pinned());
    }
    if (c.name == "state 7 counts as Running") {
      EXPECT_TRUE(logs.contains("Installer state: Running"));
    }
    if (c.name == "stream end after Running") {
      EXPECT_TRUE(logs.contains("Installer stream ended"));
    }
  }
  EXPECT_EQ(requests().size(), cases.size());
}

TEST_F(InstallTest, SecondCallWhileFollowedDoesNothing) {
  const fs::path release = dir_ / "release";
  start_executor(json::array({running(), {{"wait_file", release.string()}}, exited(0)}));
  ASSERT_TRUE(install(installer_));
  ASSERT_TRUE(support::eventually([&] { return app_->events().size() == 2; }));  // step 6 and the Running report

  auto again = install(installer_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(app_->events().size(), 2u);

  std::ofstream(release) << "";
  wait_until_followed();
  EXPECT_EQ(events().back(), "update-complete");
  // Once the follow-up has ended, the next call goes ahead.
  ASSERT_TRUE(install(installer_));
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(InstallTest, ExecutorNotRunning) {
  auto r = install(installer_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to connect to executor: TransportError(")) << r.error().message;
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(idle());
}

TEST_F(InstallTest, RefusedInstallersNeverReachTheExecutor) {
  start_executor(json::array({exited(0)}));
  const fs::path unsigned_msi = dir_ / "unsigned.msi", other = dir_ / "other.msi", tampered = dir_ / "tampered.msi",
                 quote = dir_ / "a\"b.msi", newline = dir_ / "a\nb.msi";
  pki_->make_installer(unsigned_msi, "");
  pki_->make_installer(other, "other");
  pki_->make_installer(tampered, "publisher", "v0.9.1 genuine");
  {
    std::string bytes = read_file(tampered);
    bytes[bytes.find("genuine")] = 'G';
    std::ofstream(tampered, std::ios::binary | std::ios::trunc) << bytes;
  }
  pki_->make_installer(quote, "publisher");
  pki_->make_installer(newline, "publisher");

  struct Case {
    fs::path path;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {unsigned_msi, "Update installer refused: "},
      {other, "Update installer refused: "},
      {tampered, "Update installer refused: "},
      {dir_ / "missing.msi", "Update installer refused: "},
      {quote, "The installer path "},
      {newline, "The installer path "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = install(c.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(idle());
}

// An executor that reads the installer named in its request at once, as the
// real one would start it, and answers with one exit 0.
class ReadingExecutor final : public elevated_executor::client::ExecutorApi {
 public:
  class Done final : public elevated_executor::client::StartServiceStream {
   public:
    platform::awaitable<platform::grpc_bridge::ReadResult<executor::StartServiceResponse>> read() override {
      if (done_) co_return std::optional<executor::StartServiceResponse>{};
      done_ = true;
      executor::StartServiceResponse r;
      r.set_state(executor::Exited);
      r.set_exit_code(0);
      co_return std::optional<executor::StartServiceResponse>{std::move(r)};
    }
    void cancel() override {}

   private:
    bool done_ = false;
  };

  platform::awaitable<elevated_executor::client::StartServiceResult> start_service(
      executor::StartServiceRequest request) override {
    const std::string& arg = request.args(3);
    const std::string head = "'/i \"", tail = "\" /passive /norestart LAUNCHAPP=1'";
    const std::string path = arg.substr(head.size(), arg.size() - head.size() - tail.size());
    {
      std::lock_guard l(mu_);
      ran_.push_back(read_file(path));
    }
    co_return std::make_unique<Done>();
  }
  std::vector<std::string> ran() const {
    std::lock_guard l(mu_);
    return ran_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ran_;
};

platform::awaitable<std::expected<std::shared_ptr<elevated_executor::client::ExecutorApi>,
                                  elevated_executor::client::ExecutorClientError>>
hand_over(std::shared_ptr<ReadingExecutor> executor) {
  co_return executor;
}

// Whoever swaps the installer between the check and the hand-over (by rename
// or by link, the file the page named or the copy that was checked) gets the
// checked bytes run, or nothing.
TEST_F(InstallTest, SwapsBetweenCheckAndRunNeverReachTheExecutor) {
  const fs::path unsigned_msi = dir_ / "unsigned.msi";
  pki_->make_installer(unsigned_msi, "");
  const std::string unsigned_bytes = read_file(unsigned_msi);
  auto executor = std::make_shared<ReadingExecutor>();
  deps_.connect = [executor](std::string) { return hand_over(executor); };

  // Each swap is given the installer's path and the checked path.
  using Swap = std::function<void(const fs::path& named, const fs::path& checked)>;
  const fs::path other = dir_ / "other.msi";
  struct Case {
    std::string name;
    Swap swap;
    bool runs;  // the checked bytes run; else refused, nothing runs
  };
  const std::vector<Case> cases = {
      {"named file renamed over", [&](const fs::path& named, const fs::path&) { fs::rename(other, named); }, true},
      {"named file made a link",
       [&](const fs::path& named, const fs::path&) {
         fs::remove(named);
         fs::create_symlink(other, named);
       },
       true},
      {"checked copy renamed over", [&](const fs::path&, const fs::path& checked) { fs::rename(other, checked); },
       false},
      {"checked copy made a link",
       [&](const fs::path&, const fs::path& checked) {
         fs::remove(checked);
         fs::create_symlink(other, checked);
       },
       false},
      {"checked copy rewritten in place",
       [&](const fs::path&, const fs::path& checked) {
         fs::permissions(checked, fs::perms::owner_read | fs::perms::owner_write);
         std::ofstream(checked, std::ios::binary | std::ios::trunc) << unsigned_bytes;
         fs::permissions(checked, fs::perms::owner_read);
       },
       false},
      {"checked copy linked elsewhere too",
       [&](const fs::path&, const fs::path& checked) { fs::create_hard_link(checked, dir_ / "extra-link"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "extra-link");
    pki_->make_installer(installer_, "publisher");
    const std::string signed_bytes = read_file(installer_);
    fs::copy_file(unsigned_msi, other, fs::copy_options::overwrite_existing);
    std::vector<std::string> checked;
    deps_.after_check = [&](const std::string& path) {
      checked.push_back(path);
      c.swap(installer_, path);
    };
    const auto before = executor->ran().size();
    auto r = install(installer_);
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_NE(checked[0], installer_.string());
    if (c.runs) {
      ASSERT_TRUE(r) << r.error().message;
      wait_until_followed();
      ASSERT_EQ(executor->ran().size(), before + 1);
      EXPECT_TRUE(executor->ran().back() == signed_bytes) << "the executor ran other bytes than were checked";
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Update installer refused: " + checked[0] + " changed after it was copied");
      EXPECT_EQ(executor->ran().size(), before);
    }
    app_->clear_events();
  }
}

// The installer is opened once, as what it is: no link is followed, and only
// a regular file of this user that nobody else can change is taken.
TEST_F(InstallTest, OnlyAPrivateRegularFileIsTaken) {
  auto executor = std::make_shared<ReadingExecutor>();
  deps_.connect = [executor](std::string) { return hand_over(executor); };
  const fs::path link = dir_ / "link.msi", shared = dir_ / "shared.msi", fifo = dir_ / "fifo.msi",
                 folder = dir_ / "folder.msi", foreign = dir_ / "foreign.msi";
  fs::create_symlink(installer_, link);
  pki_->make_installer(shared, "publisher");
  fs::permissions(shared, fs::perms::group_write, fs::perm_options::add);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  struct Case {
    fs::path path;
    std::string why;
  };
  std::vector<Case> cases = {{link, " is a symbolic link"},
                             {shared, " can be changed by other users"},
                             {fifo, " is not a regular file"},
                             {folder, " is not a regular file"}};
  if (::geteuid() == 0) {
    pki_->make_installer(foreign, "publisher");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({foreign, " belongs to another user"});
  }
  for (const auto& c : cases) {
    auto r = install(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, "Update installer refused: " + c.path.string() + c.why);
  }
  EXPECT_TRUE(executor->ran().empty());
  // Nothing of the refused calls is left in the private folder.
  EXPECT_TRUE(fs::is_empty(dir_ / "quillory-tmp"));
}

TEST_F(InstallTest, CheckFailsClosed) {
  start_executor(json::array({exited(0)}));
  // The verification tool is missing.
  platform::authenticode::VerifyOptions missing_tool;
  missing_tool.tool = "/nonexistent/osslsigncode";
  auto no_tool = support::run_task(
      rt(), platform::authenticode::verify_signed_by(installer_.string(), pki_->publisher, std::move(missing_tool)));
  EXPECT_FALSE(no_tool);
  // No publisher to compare with.
  EXPECT_FALSE(support::run_task(rt(), platform::authenticode::verify_signed_by(installer_.string(), Signer{})));
  // The program itself (this test) carries no signature: the default check
  // finds no publisher and refuses.
  auto r = support::run_task(rt(), install_update(app_, installer_.string()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Update installer refused: ")) << r.error().message;
  EXPECT_TRUE(requests().empty());
  // The correctly signed file passes the same check.
  EXPECT_TRUE(support::run_task(rt(), platform::authenticode::verify_signed_by(installer_.string(), pki_->publisher)));
}

}  // namespace
