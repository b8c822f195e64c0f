// The session pipe server: binding, stopping, and the client check.
#include "platform/code_signature.h"
#include "platform/log.h"
#include "session_fixture.h"

#include <sys/stat.h>

#include <tuple>

namespace session_test {
namespace {

TEST_F(SessionHostTest, DroppingTheHandleStopsAndFreesTheName) {
  start("s1");
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  auto stopped = platform::asio::co_spawn(rt_.executor(), server_->wait_stopped(), platform::asio::use_future);
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  server_.reset();
  stopped.get();
  stop();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));

  // A new run on the same name serves again.
  start("s1");
  auto fs = fake();
  EXPECT_TRUE(run(handler_->wait_connected()));
}

TEST_F(SessionHostTest, SessionIdFromTheNetworkStaysInsideThePipeRoot) {
  start("../../x/..");
  EXPECT_EQ(std::filesystem::path(socket_path()).parent_path(), std::filesystem::path(dir_ + "/p"));
  EXPECT_TRUE(std::filesystem::exists(socket_path()));
  auto fs = fake();  // the session program finds it by the same rule
  EXPECT_TRUE(run(handler_->wait_connected()));
}

TEST_F(SessionHostTest, NameHeldByALiveServerStopsTheNewOne) {
  start("s1");
  auto first_handler = handler_;
  auto first = std::move(server_);
  auto second_handler = session::SessionIpcHandler::create("s1", controller_, std::nullopt);
  auto second = session::SessionHostIPCServer::start(rt_.executor(), {pipe_name_, false}, second_handler);
  run(second.wait_stopped());  // it could not take the name
  auto fs = fake();
  EXPECT_TRUE(run(first_handler->wait_connected()));  // the first one still serves
}

// A session's restart: the previous run's handle is dropped and the next
// server binds the same name at once, while the old serving task may still be
// closing its listener. The new one must not take the name for held.
TEST_F(SessionHostTest, NextServerOnTheNameRightAfterTheDropServes) {
  start("s1");
  const std::string init = std::string("\x0A\x04\x0A\x02", 4) + "s1";
  // Which socket file holds the name: the inode alone is not enough, since
  // a file made right after an unlink often gets the same inode number back.
  auto identity = [&] {
    struct stat st{};
    if (::stat(socket_path().c_str(), &st) != 0) return std::tuple<ino_t, time_t, long>{};
    return std::tuple<ino_t, time_t, long>{st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  };
  for (int i = 0; i < 20; ++i) {
    auto handler = session::SessionIpcHandler::create("s1", controller_, std::nullopt);
    const auto old_identity = identity();
    server_.reset();
    server_.emplace(session::SessionHostIPCServer::start(rt_.executor(), {pipe_name_, false}, handler));
    // Connect once the new server holds the name: a client that comes in the
    // instant before would reach the old, closing socket (the session program
    // starts far later than that).
    const std::tuple<ino_t, time_t, long> none{};
    for (int w = 0; w < 2000 && (identity() == none || identity() == old_identity); ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RawCall call(socket_path(), std::string(session::kSessionServiceConnectPath));
    ASSERT_TRUE(call.write(init)) << "run " << i;
    ASSERT_TRUE(call.read()) << "run " << i;
    EXPECT_TRUE(run(handler->wait_connected())) << "run " << i;
  }
}

// Whatever verify_client says, a peer of another user is closed before any
// gRPC traffic. Needs root, to connect as another user.
TEST_F(SessionHostTest, PeerOfAnotherUserIsClosedBeforeAnyTraffic) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start("s1");
  // The server narrows the socket to its owner just after binding it; opened
  // up before that, it would be narrowed again.
  using std::filesystem::perms;
  ASSERT_TRUE(support::eventually([&] {
    return (std::filesystem::status(socket_path()).permissions() & perms::all) == (perms::owner_read | perms::owner_write);
  }));
  // Let the other user reach the socket; the server's own check must refuse it.
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
  std::filesystem::permissions(dir_ + "/p", std::filesystem::perms::all);
  std::filesystem::permissions(socket_path(), std::filesystem::perms::all);
  // Connects as "nobody", sends the HTTP/2 preface and prints how many bytes
  // came back before the connection closed (a served one gets SETTINGS).
  const std::string script =
      "import os, socket, sys\n"
      "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
      "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(10)\n"
      "n = 0\n"
      "try:\n"
      "    s.sendall(b'PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n')\n"
      "    while True:\n"
      "        b = s.recv(4096)\n"
      "        if not b: break\n"
      "        n += len(b)\n"
      "except OSError:\n"
      "    pass\n"
      "print(n)\n";
  std::vector<std::string> argv;
  argv.push_back(support::peer_python());
  argv.push_back("-c");
  argv.push_back(script);
  argv.push_back(socket_path());
  platform::log::Capture logs;
  auto out = run(platform::run_process(argv));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_EQ(out->out, "0\n");
  bool warned = false;
  for (auto& r : logs.records())
    warned = warned || (r.level == spdlog::level::warn && r.target == "TarnWickV2::session::server" &&
                        r.message.starts_with("Refused connection from process"));
  EXPECT_TRUE(warned);
  // The server goes on serving its own user.
  auto fs = fake();
  EXPECT_TRUE(run(handler_->wait_connected()));
}

// Code signing: a throw-away certificate signs the test binary (the host) and
// a copy of the Python interpreter that runs the fake session program.
class VerifyClientTest : public SessionHostTest {
 protected:
  std::string make_cert(const std::string& name) {
    const auto key = dir_ + "/" + name + ".key", cert = dir_ + "/" + name + ".crt";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                            " -subj /CN=" + name + " -days 1 >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return name;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void sign(const std::string& file, const std::string& cert) {
    auto r = platform::code_signature::sign_file(file, read(dir_ + "/" + cert + ".crt"),
                                                 read(dir_ + "/" + cert + ".key"));
    ASSERT_TRUE(r) << r.error().text();
  }
  std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe"); }
  // A copy of the interpreter, so signing it touches nothing shared.
  std::string python_copy() {
    const auto copy = dir_ + "/python3";
    std::filesystem::copy_file(std::filesystem::canonical(support::peer_python()), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    return copy;
  }
  std::string saved_python_;
  void TearDown() override {
    if (!saved_python_.empty()) ::setenv("PEER_PYTHON", saved_python_.c_str(), 1);
    std::filesystem::remove(platform::code_signature::signature_path(self_exe()));
    SessionHostTest::TearDown();
  }
};

TEST_F(VerifyClientTest, SameSignerIsServedOthersAreRefused) {
  make_cert("host");
  make_cert("stranger");
  sign(self_exe(), "host");
  const auto py = python_copy();
  auto own = platform::code_signature::file_thumbprint(self_exe());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 40u);

  start("s1", std::nullopt, /*verify=*/true);
  // Unsigned interpreter: refused, and the same server waits for the next one.
  {
    platform::log::Capture logs;
    saved_python_ = support::peer_python();
    ::setenv("PEER_PYTHON", py.c_str(), 1);
    auto fs = fake();
    for (int i = 0; i < 500 && !logs.contains("Client verification failed for SessionHostIPCServer"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.contains("Unable to verify signature thumbprint"));
    EXPECT_TRUE(logs.contains("Client verification failed for SessionHostIPCServer"));
  }
  // Signed by another certificate: both thumbprints are had, and differ.
  // (A connection the previous, killed client left in the backlog may still
  // be checked meanwhile and fail for want of a signature: not counted.)
  sign(py, "stranger");
  const auto stranger = platform::code_signature::file_thumbprint(py);
  ASSERT_TRUE(stranger && !stranger->empty());
  {
    platform::log::Capture logs;
    auto fs = fake();
    // A retry of the previous, killed program may still be checked first
    // (and fail to be read): what counts is this program's check.
    const auto seen = "target_thumbprint is " + *stranger;
    for (int i = 0; i < 2000 && !logs.contains(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.contains("reference_thumbprint is " + *own));
    EXPECT_TRUE(logs.contains(seen));
    EXPECT_TRUE(support::eventually([&] { return logs.contains("Client verification failed for SessionHostIPCServer"); }));
  }
  // Signed by the host's certificate: served.
  sign(py, "host");
  {
    platform::log::Capture logs;
    auto fs = fake();
    EXPECT_TRUE(run(handler_->wait_connected()));
    EXPECT_TRUE(logs.contains("target_thumbprint is " + *own));
    EXPECT_TRUE(logs.contains("Getting thumbprint for " + std::to_string(::getpid())));
  }
}

TEST(CodeSignature, ChangedBytesLoseTheSignature) {
  char tmpl[] = "/tmp/qsig-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string file = dir + "/prog";
  std::ofstream(file) << "program bytes";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/k -out " + dir +
                         "/c -subj /CN=t -days 1 >/dev/null 2>&1")
                            .c_str()),
            0);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(platform::code_signature::file_thumbprint(file), std::string());  // unsigned
  ASSERT_TRUE(platform::code_signature::sign_file(file, slurp(dir + "/c"), slurp(dir + "/k")));
  auto signed_tp = platform::code_signature::file_thumbprint(file);
  ASSERT_TRUE(signed_tp);
  EXPECT_EQ(signed_tp->size(), 40u);
  EXPECT_EQ(*signed_tp, [&] {
    std::string out = *signed_tp;
    for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
  }());
  std::ofstream(file, std::ios::app) << "!";
  EXPECT_EQ(platform::code_signature::file_thumbprint(file), std::string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace session_test
