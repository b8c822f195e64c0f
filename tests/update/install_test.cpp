// install_update against the fake executor (a real process serving
// executor.Executor on its socket) and the real Authenticode check
// (osslsigncode) of installer files signed in the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
      return;
    }
    fs::remove(path);
    must_run({"osslsigncode", "sign", "-certs", (dir / (signer + ".pem")).string(), "-key",
              (dir / (signer + ".key")).string(), "-in", plain.string(), "-out", path.string()});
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
  // A user folder holding an apostrophe and a typographic quote.
  const fs::path path = dir_ / "O'Brien\xE2\x80\x99s files" / "setup.msi";
  pki_->make_installer(path, "publisher");
  ASSERT_TRUE(install(path));
  wait_until_followed();

  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string doubled = (dir_ / "O''Brien\xE2\x80\x99\xE2\x80\x99s files" / "setup.msi").string();
  EXPECT_EQ(reqs[0], (json{{"program", "powershell.exe"},
                           {"args", {"Start-Process", "msiexec.exe", "-ArgumentList",
                                     "'/i \"" + doubled + "\" /passive /norestart LAUNCHAPP=1'"}},
                           {"mode", 0},
                           {"param", 0},
                           {"flag", true}}));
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
