// download_update against a real HTTPS server (tests/peers/update_server)
// whose throw-away CA the host trusts through QUILLORY_EXTRA_CA_FILE.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/fake_app.h"
#include "support/eventually.h"
#include "support/processes.h"
#include "support/peers.h"
#include "support/process_runtime.h"
#include "support/run_task.h"
#include "platform/private_files.h"
#include "src/update/download.h"

namespace {

namespace fs = std::filesystem;
using FakeAppContext = fakes::FakeApp;
using namespace vexaloft_host_v2_lib::update;

// Compares contents without printing megabytes on a mismatch.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // Ends at the first differing byte, or at the shorter length when one string is a prefix of the
  // other: "abc" against "abcd" gives 3.
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << i;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  // A file that is empty and one that cannot be opened both give an empty string, so a test that
  // must tell them apart checks for the file itself.
  ss << f.rdbuf();
  return ss.str();
}

// What the server sends for N bytes: byte i = i % 251.
std::string body(std::size_t n) {
  std::string s(n, '\0');
  // 251 is prime, so the pattern never lines up with power-of-two blocks: byte 256 is 5 and byte
  // 1024 is 20, not 0. A block that is lost, repeated or misplaced by such a size therefore shows
  // in the comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// One server process serves the whole suite, while each test has its own folder, options and event
// record. The tests ask for a server path through download() and then look at the file, the result
// and the events.
class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/upd-srv-XXXXXX";
    server_dir_ = new std::string(::mkdtemp(tmpl));
    auto& rt = support::process_runtime();
    platform::ProcessOptions opts;
    opts.stdout_mode = platform::Stdio::Null;
    // What the server writes to stderr appears in the test's own output, which helps when it fails
    // to start.
    opts.stderr_mode = platform::Stdio::Inherit;
    auto server = support::PeerGroup::start(
        rt.executor(), {support::peer_python(), support::peer_script("update_server"), "--workdir", *server_dir_}, opts);
    ASSERT_TRUE(server.has_value()) << "cannot start the update server: " << server.error().message();
    server_ = server->release();
    const fs::path ready = fs::path(*server_dir_) / "ready.json";
    // The port and the CA file are known only from ready.json, so its appearance must be awaited
    // before a URL can be built.
    ASSERT_TRUE(support::eventually([&] { return fs::exists(ready); })) << "update server did not start";
    const auto info = nlohmann::json::parse(read_file(ready));
    base_ = new std::string("https://127.0.0.1:" + std::to_string(info["port"].get<int>()));
    ::setenv("QUILLORY_EXTRA_CA_FILE", info["ca_file"].get<std::string>().c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);  // a proxy in the environment must not take loopback
  }
  static void TearDownTestSuite() {
    // The server goes first, because its working folder is removed next.
    delete server_;
    fs::remove_all(*server_dir_);
    delete server_dir_;
    delete base_;
  }

  void SetUp() override {
    // A new app for each test starts with no recorded events.
    app_ = std::make_shared<FakeAppContext>();
    char tmpl[] = "/tmp/update-dl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The folder is only named here, not made; download_update has to create it. Some tests put
    // something in its place first.
    options_.temp_dir = root_ / "tmp";
  }
  void TearDown() override {
    std::error_code ec;
    // With the error code overload a failed removal does not throw out of the teardown.
    fs::remove_all(root_, ec);
  }

  platform::Result<std::string> download(const std::string& path) {
    // The path is appended to the server's base URL as it stands, and the coroutine is run to its
    // end before its result is returned.
    return support::run_task(support::process_runtime().executor(), download_update(app_, *base_ + path, options_));
  }
  std::vector<std::uint32_t> progress() const {
    std::vector<std::uint32_t> out;
    for (const auto& e : app_->events_named("update-download-progress")) out.push_back(e.payload.get<std::uint32_t>());
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) out.push_back(e.name);
    return out;
  }
  fs::path temp() const { return options_.temp_dir; }

  // GoogleTest builds a new fixture object for every test, so what the suite shares has to be
  // static.
  static inline std::string* server_dir_ = nullptr;
  static inline std::string* base_ = nullptr;
  static inline support::PeerGroup* server_ = nullptr;
  std::shared_ptr<FakeAppContext> app_;
  fs::path root_;
  DownloadOptions options_;
};

TEST_F(DownloadTest, DeclaredLengthStreamsToPrivateFileWithMonotoneProgressTo100) {
  // 307207 bytes: large enough to arrive in several chunks, with an odd tail that fills no round
  // block.
  const std::size_t n = 300 * 1024 + 7;
  auto r = download("/len/" + std::to_string(n) + "/Quillory_0.9.1_x64.msi");
  ASSERT_TRUE(r) << r.error().message;
  const fs::path file = temp() / "Quillory_0.9.1_x64.msi";
  EXPECT_EQ(*r, file.string());
  EXPECT_TRUE(same_bytes(read_file(file), body(n)));

  auto p = progress();
  ASSERT_GE(p.size(), 2u);  // one per chunk, never the body at once
  // Equal neighbours are allowed, as several chunks can fall within the same percent; only a step
  // backwards fails.
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_EQ(p.back(), 100u);
  // The completion comes last, after every progress event, with the path.
  auto events = app_->events();
  EXPECT_EQ(events.back().name, "update-download-complete");
  EXPECT_EQ(events.back().payload, file.string());

  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner only, for the file here
  // and for the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(temp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DownloadTest, NoDeclaredLengthSendsZeroProgressAndCompletes) {
  auto r = download("/nolen/100000/setup.msi");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(same_bytes(read_file(temp() / "setup.msi"), body(100000)));
  auto p = progress();
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(p.empty());
  // With no total there is nothing to divide by, and 0 is also what download_percentage gives for
  // a total of 0.
  for (auto v : p) EXPECT_EQ(v, 0u);
  EXPECT_EQ(app_->events_named("update-download-complete").size(), 1u);
}

TEST_F(DownloadTest, EmptyBodyGivesEmptyFileAndNoProgress) {
  auto r = download("/len/0/empty.msi");
  ASSERT_TRUE(r) << r.error().message;
  // The file must exist although no chunk ever arrived to be written.
  EXPECT_TRUE(fs::exists(temp() / "empty.msi"));
  EXPECT_EQ(fs::file_size(temp() / "empty.msi"), 0u);
  EXPECT_EQ(names(), std::vector<std::string>{"update-download-complete"});
}

TEST_F(DownloadTest, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::string path;
    std::string error_prefix;
  };
  // The cases fail at different stages: a bad status, too many redirects, and a name that cannot
  // be used. /redirect/10 means eleven redirects, one more than the ten that
  // TenRedirectsAreFollowed gets through.
  const std::vector<Case> cases = {
      {"/status/404/setup.msi", "Download failed with status: 404 Not Found"},
      {"/status/599/setup.msi", "Download failed with status: 599 <unknown status code>"},
      {"/status/503/setup.msi", "Download failed with status: 503 Service Unavailable"},
      {"/redirect/10/len/10/setup.msi", "Failed to start download: "},
      {"/len/10/", "Failed to create file: "},
      {"/len/10/setup.msi?v=2", "Failed to create file: "},
      // The client squashes "x/.." away; the name is still taken from the text.
      {"/len/10/x/..", "Failed to create file: "},
      {"/len/10/a:b.msi", "Failed to create file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // All cases share one app, so the record is emptied to tie the later check to this case alone.
    app_->clear_events();
    auto r = download(c.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << r.error().message;
    EXPECT_TRUE(app_->events().empty());
  }
  // Nothing was created for any of them, nor anywhere above the folder.
  EXPECT_TRUE(!fs::exists(temp()) || fs::is_empty(temp()));
}

// /redirect/K answers with K + 1 redirects in a row.
TEST_F(DownloadTest, TenRedirectsAreFollowed) {
  // K is 9 here, which makes ten redirects, the largest number that is followed.
  auto r = download("/redirect/9/len/5000/setup.msi");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(same_bytes(read_file(temp() / "setup.msi"), body(5000)));
}

TEST_F(DownloadTest, MalformedOrRelativeUrlFailsToStart) {
  for (const std::string url : {"setup.msi", "not a url", "ftp://127.0.0.1/setup.msi", ""}) {
    SCOPED_TRACE(url);
    // Calls download_update directly, because download() would put the server's address in front
    // and make the URL absolute.
    auto r = support::run_task(support::process_runtime().executor(), download_update(app_, url, options_));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to start download: ")) << r.error().message;
  }
}

TEST_F(DownloadTest, ConnectionLostMidBodyKeepsPartialFile) {
  auto r = download("/drop/70000/partial.msi");
  ASSERT_FALSE(r) << *r;
  EXPECT_TRUE(r.error().message.starts_with("Download error: ")) << r.error().message;
  const fs::path file = temp() / "partial.msi";
  ASSERT_TRUE(fs::exists(file));
  const auto got = read_file(file);
  EXPECT_GT(got.size(), 0u);
  // How much arrives before the connection drops is not fixed, so the partial file is compared
  // with the same length of the full body.
  EXPECT_TRUE(same_bytes(got, body(70000).substr(0, got.size())));
  // A page that waits for the completion event must not be told that a partial file is ready.
  EXPECT_TRUE(app_->events_named("update-download-complete").empty());
}

TEST_F(DownloadTest, SameNameIsOverwrittenFromTheFirstByte) {
  ASSERT_TRUE(download("/len/50000/same.msi"));
  auto r = download("/len/10/same.msi");
  ASSERT_TRUE(r) << r.error().message;
  // The first ten bytes of both bodies are the same, so the length decides: a file that was not
  // cut would keep 49990 old bytes.
  EXPECT_TRUE(same_bytes(read_file(temp() / "same.msi"), body(10)));
}

// Whatever was planted under the installer's name (a symbolic link, a hard
// link, a file of another user that its planter still holds open) is
// replaced, never opened: the download is a new file of this user, and
// nothing written through the planted file reaches it.
TEST_F(DownloadTest, WhatWasPlantedUnderTheNameIsReplacedNotWrittenThrough) {
  // The folder is made in advance, private as the download expects it, so that something can be
  // planted inside.
  fs::create_directories(temp());
  ::chmod(temp().c_str(), 0700);
  const fs::path victim = root_ / "victim";
  const fs::path name = temp() / "setup.msi";
  struct Case {
    std::string what;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"symbolic link", [&] { fs::create_symlink(victim, name); }},
      {"hard link", [&] { fs::create_hard_link(victim, name); }},
  };
  // Only root can give a file to another user, so this case is left out for anyone else.
  if (::geteuid() == 0) {
    cases.push_back({"file of another user", [&] {
                       std::ofstream(name) << "planted";
                       ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
                       ::chmod(name.c_str(), 0666);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(name);
    // The target is reset before planting, since both kinds of link need it to exist: the hard
    // link to be made, the symbolic link to be opened below.
    std::ofstream(victim, std::ios::trunc) << "keep";
    c.plant();
    // The planter keeps a descriptor on what it planted.
    const int planted = ::open(name.c_str(), O_WRONLY);
    ASSERT_GE(planted, 0);
    auto r = download("/len/10/setup.msi");
    ASSERT_TRUE(r) << r.error().message;
    // Written after the download has ended: had the download reused the planted file, these four
    // bytes would now stand at its start.
    ASSERT_EQ(::write(planted, "evil", 4), 4);
    ::close(planted);
    struct stat st{};
    // lstat looks at the name itself; stat would follow a surviving link and report its target as
    // a regular file.
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // A count of 1 means that no second name leads to the downloaded file.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(same_bytes(read_file(name), body(10)));
    if (c.what != "file of another user") {
      // "evil" covers exactly the four bytes of "keep". Had the download been written through the
      // link, its ten bytes would have left a longer file.
      EXPECT_EQ(read_file(victim), "evil");  // only the planter's own file took its write
    }
  }
  // No half-made file is left beside the download.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp()), fs::directory_iterator()), 1);
}

TEST_F(DownloadTest, TempFolderOfWrongShapeIsRefused) {
  // A plain file takes the place of the folder, which must give an error and not a download
  // somewhere else.
  std::ofstream(temp()) << "a file, not a folder";
  auto r = download("/len/10/setup.msi");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to get temp directory: ")) << r.error().message;
}

// Without a runtime folder, root's private folder is one that only root can
// make; any other user's lies in the system temp folder.
TEST(DownloadPure, PrivateFolderWithoutARuntimeFolder) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // Copied before the variable is changed, as the pointer from getenv may not stay valid.
  // Afterwards xdg only tells whether the variable was set, so the end of the test can restore it
  // or remove it.
  const std::string saved = xdg ? xdg : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  struct stat run{};
  // Mirrors the condition for using /run: a real folder, not a link, owned by root and not
  // writable by group or others. Where it does not hold, even root gets the folder named after the
  // user id.
  const bool run_root_only =
      ::lstat("/run", &run) == 0 && S_ISDIR(run.st_mode) && run.st_uid == 0 && (run.st_mode & 022) == 0;
  if (::geteuid() == 0 && run_root_only) {
    EXPECT_EQ(platform::files::default_private_temp_dir(), "/run/quillory-tmp");
  } else {
    EXPECT_EQ(platform::files::default_private_temp_dir().filename(), "quillory-tmp-" + std::to_string(::geteuid()));
  }
  ::setenv("XDG_RUNTIME_DIR", "/some/runtime", 1);
  EXPECT_EQ(platform::files::default_private_temp_dir(), "/some/runtime/quillory-tmp");
  if (xdg) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(DownloadPure, FileNameRules) {
  struct Case {
    std::string url;
    std::optional<std::string> name;
  };
  // The name is what follows the last slash, taken as raw text: the escape and the fragment stay
  // in, and three dots are an ordinary name while one or two are refused. The control character
  // case is joined from two strings because "\x01b" would be read as the single character 0x1b.
  const std::vector<Case> cases = {
      {"https://h/a/b/setup.msi", "setup.msi"},
      {"https://h/setup%20x.msi", "setup%20x.msi"},  // never decoded
      {"https://h/setup.msi#frag", "setup.msi#frag"},
      {"https://h/x/", std::nullopt},
      {"https://h/.", std::nullopt},
      {"https://h/..", std::nullopt},
      {"https://h/...", "..."},
      {"https://h/a?b", std::nullopt},
      {"https://h/a*b", std::nullopt},
      {"https://h/a<b", std::nullopt},
      {"https://h/a>b", std::nullopt},
      {"https://h/a|b", std::nullopt},
      {"https://h/a\"b", std::nullopt},
      {"https://h/a\\b", std::nullopt},
      {"https://h/a:b", std::nullopt},
      {std::string("https://h/a\x01") + "b", std::nullopt},
      {"https://h/caf\xC3\xA9.msi", "caf\xC3\xA9.msi"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer_file_name(c.url), c.name) << c.url;
}

TEST(DownloadPure, PercentageInIntegerArithmetic) {
  EXPECT_EQ(download_percentage(0, 0), 0u);
  EXPECT_EQ(download_percentage(5, 0), 0u);
  // 100 / 3 is cut down to 33, not rounded.
  EXPECT_EQ(download_percentage(1, 3), 33u);
  EXPECT_EQ(download_percentage(3, 3), 100u);
  // Beyond 32 bits the arithmetic stays exact.
  EXPECT_EQ(download_percentage(6'000'000'000ull, 8'000'000'000ull), 75u);
  // 2^56 times 100 is about 7.2e18, which still fits in 64 bits, so multiplying before dividing
  // does not overflow here.
  EXPECT_EQ(download_percentage(std::uint64_t{1} << 56, std::uint64_t{1} << 57), 50u);
}

}  // namespace
