// The client-library probe with fake libraries found through LD_LIBRARY_PATH
// (set by CTest): which variant is there is chosen by copying it in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/blocking.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "src/qtx/mod.h"
#include "support/eventually.h"

namespace vexaloft_host_v2_lib::qtx {
namespace {

namespace fs = std::filesystem;

fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw std::runtime_error(std::string(name) + " is not set (run the test through ctest)");
  return v;
}

// Holds every thread of the blocking pool (and queues one job more) until it goes.
class PoolHeld {
 public:
  PoolHeld() {
    for (int i = 0; i < 5; ++i) platform::asio::post(platform::blocking_pool(), [f = released_] { f.wait(); });
  }
  ~PoolHeld() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    search_ = env_path("LD_LIBRARY_PATH");
    fs::create_directories(search_);
    fs::remove(search_ / kClientLibrary);
    tmp_ = fs::temp_directory_path() / ("qtx-test-" + std::to_string(::getpid()));
    fs::create_directories(tmp_);
    // Set once, before any probe thread can read the environment.
    ::setenv("FAKE_QTX_LOG", (tmp_ / "calls").c_str(), 1);
    ::setenv("FAKE_QTX_RELEASE", (tmp_ / "release").c_str(), 1);
  }
  void TearDown() override {
    // A blocked probe must finish before its library file goes.
    std::ofstream(tmp_ / "release").put('\n');
    for (auto& p : probes_) EXPECT_TRUE(support::eventually([&] { return !p->busy(); }));
    fs::remove(search_ / kClientLibrary);
    fs::remove_all(tmp_);
  }

  // Puts `variant` in the search folder under a new inode, so the loader
  // never mistakes it for one loaded before.
  void install(const std::string& variant) {
    const auto staged = search_ / (std::string(kClientLibrary) + ".new");
    fs::copy_file(env_path("FAKE_QTX_VARIANTS") / variant / kClientLibrary, staged,
                  fs::copy_options::overwrite_existing);
    fs::rename(staged, search_ / kClientLibrary);
  }
  void uninstall() { fs::remove(search_ / kClientLibrary); }

  std::string take_calls() {
    std::ifstream in(tmp_ / "calls");
    std::stringstream ss;
    ss << in.rdbuf();
    fs::remove(tmp_ / "calls");
    return ss.str();
  }

  std::shared_ptr<ProbeState> make(std::chrono::milliseconds timeout = PROBE_TIMEOUT) {
    probes_.push_back(std::make_shared<ProbeState>(kClientLibrary, timeout));
    return probes_.back();
  }

  static bool installed(const std::shared_ptr<ProbeState>& p) { return platform::block_on(is_qtx_installed(p)).value(); }
  static bool recheck(const std::shared_ptr<ProbeState>& p) {
    return platform::block_on(recheck_qtx_installation(p)).value();
  }

  fs::path search_, tmp_;
  std::vector<std::shared_ptr<ProbeState>> probes_;
};

TEST_F(Probe, APresentLibraryIsProbedOnceThenCached) {
  install("installed");
  auto p = make();
  EXPECT_TRUE(installed(p));
  EXPECT_EQ(take_calls(), "load\nalloc\nconnect\ndisconnect\nfree\n");
  EXPECT_TRUE(installed(p));
  EXPECT_EQ(take_calls(), "");  // from the cache, without loading the library
  EXPECT_EQ(p->cached(), ProbeState::Cached::Installed);
}

TEST_F(Probe, AnAbsentLibraryIsCachedUntilARecheck) {
  auto p = make();
  EXPECT_FALSE(installed(p));
  EXPECT_EQ(p->cached(), ProbeState::Cached::NotInstalled);
  install("installed");
  EXPECT_FALSE(installed(p));
  EXPECT_EQ(take_calls(), "");
  EXPECT_TRUE(recheck(p));
  EXPECT_EQ(take_calls(), "load\nalloc\nconnect\ndisconnect\nfree\n");
  uninstall();
  EXPECT_FALSE(recheck(p));
}

TEST_F(Probe, OnlyTheNotInstalledStatusMeansNotInstalled) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"installed", true}, {"not_installed", false}, {"other_error", true}, {"status_one", true}};
  for (const auto& [variant, expected] : cases) {
    SCOPED_TRACE(variant);
    install(variant);
    EXPECT_EQ(installed(make()), expected);
    // Every call is made whatever the status.
    EXPECT_EQ(take_calls(), "load\nalloc\nconnect\ndisconnect\nfree\n");
  }
}

TEST_F(Probe, AMissingExportCallsNothing) {
  install("missing_export");
  auto p = make();
  EXPECT_FALSE(installed(p));
  EXPECT_EQ(take_calls(), "load\n");
  EXPECT_EQ(p->cached(), ProbeState::Cached::NotInstalled);
}

TEST_F(Probe, ASlowProbeTimesOutAndStoresItsResultLater) {
  install("blocking");
  platform::log::Capture logs;
  auto p = make(std::chrono::seconds(1));
  EXPECT_FALSE(installed(p));
  EXPECT_TRUE(logs.contains("qtx probe timed out after 1s"));
  EXPECT_EQ(p->cached(), ProbeState::Cached::Unknown);  // the time-out does not change the cache
  ASSERT_TRUE(p->busy());

  // While it runs, even a recheck answers at once from the cache and starts
  // nothing, also while every other thread of the blocking pool is busy: the
  // cache's answer needs none (else it would wait for its time-out).
  {
    PoolHeld held;
    EXPECT_FALSE(recheck(p));
    EXPECT_FALSE(installed(p));
  }
  EXPECT_EQ(logs.messages("vexaloft_host_v2_lib::qtx").size(), 1u);

  std::ofstream(tmp_ / "release").put('\n');
  ASSERT_TRUE(support::eventually([&] { return !p->busy(); }));
  EXPECT_EQ(p->cached(), ProbeState::Cached::Installed);
  EXPECT_EQ(take_calls(), "load\nalloc\nconnect\ndisconnect\nfree\n");
  EXPECT_TRUE(installed(p));
  EXPECT_EQ(take_calls(), "");
}

TEST(ProbeText, TheLimitIsWrittenInSeconds) {
  EXPECT_EQ(PROBE_TIMEOUT, std::chrono::seconds(5));
  EXPECT_EQ(seconds_text(PROBE_TIMEOUT), "5s");
  EXPECT_EQ(seconds_text(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(seconds_text(std::chrono::milliseconds(250)), "0.25s");
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::qtx
