/*
 * Turns pipe names into Unix socket files inside one per-user folder and opens them from either
 * end. Both ends compute folder and file name by the same rule, so they meet as long as their
 * environments give the same root. The server end creates or tightens the folder, binds, and
 * replaces a socket file on which nobody answers. The client end only inspects the folder,
 * connects, and checks who is serving before it hands the socket out. A listener remembers the
 * inode of its socket file, which closing uses to decide whether the file is still its own.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/log.h"
#include "platform/private_files.h"

namespace platform::pipe {
namespace {

// The default argument is evaluated at each call, so a bare errno_code() must come before close()
// or any other call that may overwrite errno.
error_code errno_code(int e = errno) { return error_code(e, boost::system::system_category()); }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Spelled-out ASCII ranges do not depend on the locale, so client and server encode a name alike.
bool safe_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

class PipeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pipe"; }
  std::string message(int ev) const override {
    switch (static_cast<PipeError>(ev)) {
      case PipeError::root_not_private: return "pipe root is not a private folder of this user";
      case PipeError::untrusted_server: return "pipe server runs as another user";
      case PipeError::root_taken:
        return "pipe folder belongs to another user or is not a folder (another user made it first)";
    }
    return "pipe error";
  }
};

constexpr const char* kLog = "platform::pipe";

}  // namespace

std::expected<void, error_code> check_root_private(const std::string& root) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(errno_code());
  // lstat does not follow links, so a symlink to a folder fails S_ISDIR. The mask 077 selects the
  // group and other bits: 0750 & 077 is 050 and is refused, while 0700 gives 0.
  if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 077) != 0)
    return std::unexpected(make_error_code(PipeError::root_not_private));
  return {};
}

error_code make_error_code(PipeError e) {
  // One static object serves every code: an error_code only points to its category, and categories
  // without an id compare by address.
  static const PipeCategory category;
  return error_code(static_cast<int>(e), category);
}

// A variable set to the empty string counts as unset. The environment is read on each call, so
// nothing remembers an earlier root.
std::string root_dir() {
  if (const char* r = std::getenv("QUILLORY_PIPE_ROOT"); r && *r) return r;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/quillory-pipes";
  if (auto run = files::root_runtime_dir(); !run.empty()) return (run / "quillory-pipes").string();
  return "/tmp/quillory-pipes-" + std::to_string(::getuid());
}

std::expected<void, error_code> ensure_root(const std::string& root) {
  std::error_code fec;
  // fec is not looked at: the lstat below judges whatever is at the path now, whether just made,
  // already there or impossible to create.
  std::filesystem::create_directories(root, fec);
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(errno_code());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    // Without XDG_RUNTIME_DIR the folder lies under /tmp, where another user
    // may have made it first: say so, since nothing here can fix it.
    if (!S_ISDIR(st.st_mode))
      QLOG_ERROR(kLog, "pipe folder {} is not a folder (a link or a file is in its place); remove it", root);
    else
      QLOG_ERROR(kLog, "pipe folder {} belongs to another user (uid {}), not to this one (uid {}); remove it or set "
                 "XDG_RUNTIME_DIR", root, st.st_uid, ::geteuid());
    return std::unexpected(make_error_code(PipeError::root_taken));
  }
  // create_directories leaves the mode to the umask, so a new folder may be 0755; 0755 & 077 is
  // 055, and the chmod brings it to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) return std::unexpected(errno_code());
  return {};
}

std::string socket_path_in(std::string_view root, std::string_view pipe_name) {
  std::string_view rest = pipe_name;
  if (starts_with_ci(rest, "\\\\.\\pipe\\")) rest.remove_prefix(9);
  std::string enc;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    // After the prefix is gone, a\b becomes a%5Cb, and a name of two dots becomes "%2E." since
    // only the first dot is escaped. A literal % is escaped too, so two different remainders never
    // encode alike.
    if (safe_byte(c) && !(i == 0 && c == '.')) {
      enc += static_cast<char>(c);
    } else {
      static const char* d = "0123456789ABCDEF";
      enc += '%';
      enc += d[c >> 4];
      enc += d[c & 15];
    }
  }
  if (enc.empty()) enc = "%";  // the bare prefix still names one distinct file
  std::string path = std::string(root) + "/" + enc;
  if (path.size() <= kMaxSocketPath) return path;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest covers pipe_name as passed, prefix included, not the encoded text.
  SHA256(reinterpret_cast<const unsigned char*>(pipe_name.data()), pipe_name.size(), digest);
  const std::string tail = "~" + hex(digest, 8);
  // The tail is 17 bytes. A 29-byte root leaves 107 - 29 - 1 - 17 = 60 bytes of name; a 90-byte
  // root leaves none and still yields 108, which is why connect() and Listener::bind() check the
  // length again.
  const std::size_t room = kMaxSocketPath > root.size() + 1 + tail.size()
                               ? kMaxSocketPath - root.size() - 1 - tail.size()
                               : 0;
  // Never cut inside a %XX escape.
  std::size_t cut = std::min(room, enc.size());
  // A % one or two bytes before the cut starts an escape that would be split: a%5C cut to a%5 has
  // its % at cut - 2, so only a is kept.
  for (std::size_t back = 1; back <= 2 && cut >= back; ++back)
    if (enc[cut - back] == '%') cut -= back;
  return std::string(root) + "/" + enc.substr(0, cut) + tail;
}

std::string socket_path(std::string_view pipe_name) { return socket_path_in(root_dir(), pipe_name); }

// pipe_name is taken by value because the coroutine's frame must own it across suspensions.
awaitable<std::expected<Socket, error_code>> connect(std::string pipe_name,
                                                     std::chrono::milliseconds busy_retry) {
  auto ex = co_await asio::this_coro::executor;
  const auto root = root_dir();
  const auto path = socket_path_in(root, pipe_name);
  if (path.size() > kMaxSocketPath) co_return std::unexpected(make_error_code(boost::system::errc::filename_too_long));
  if (auto r = check_root_private(root); !r) co_return std::unexpected(r.error());
  for (;;) {
    // Non-blocking from the start, so a full backlog gives EAGAIN instead of stalling the
    // executor's thread.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) co_return std::unexpected(errno_code());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The length check above keeps path within 107 bytes, and addr is zeroed, so a terminating NUL
    // remains.
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      // Who serves the socket is known before anything is sent.
      auto server = peer_credentials(fd);
      if (!server || !peer_is_trusted(*server)) {
        ::close(fd);
        co_return std::unexpected(server ? make_error_code(PipeError::untrusted_server) : server.error());
      }
      Socket s(ex);
      error_code ec;
      // The socket owns fd only once assign succeeds; until then each failure path has to close it
      // by hand.
      s.assign(asio::local::stream_protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return std::unexpected(ec);
      }
      co_return std::move(s);
    }
    const int e = errno;
    ::close(fd);
    // A Unix socket whose backlog is full answers EAGAIN: every pipe instance
    // is busy, so wait and try again like ERROR_PIPE_BUSY.
    if (e != EAGAIN) co_return std::unexpected(errno_code(e));
    // fd is already closed here, so a cancelled wait, which throws, leaks no descriptor. The next
    // round starts with a new socket.
    asio::steady_timer t(ex, busy_retry);
    co_await t.async_wait(use_awaitable);
  }
}

// The kernel supplies these values; they are not read from the data the peer sends.
std::expected<PeerCred, error_code> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno_code());
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

bool peer_is_trusted(const PeerCred& peer) { return peer.uid == ::geteuid() || peer.uid == 0; }

std::expected<std::unique_ptr<Listener>, error_code> Listener::bind(asio::any_io_executor ex,
                                                                    std::string_view pipe_name,
                                                                    int backlog) {
  const auto root = root_dir();
  if (auto r = ensure_root(root); !r) return std::unexpected(r.error());
  const auto path = socket_path_in(root, pipe_name);
  if (path.size() > kMaxSocketPath) return std::unexpected(make_error_code(boost::system::errc::filename_too_long));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_code());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto try_bind = [&] { return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)); };
  if (try_bind() != 0) {
    if (errno != EADDRINUSE) {
      auto ec = errno_code();
      ::close(fd);
      return std::unexpected(ec);
    }
    // Someone's socket file is there: live server (name taken) or stale.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A live server sees this probe as a connection that closes without sending anything.
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    // Saved before close() and lstat() can overwrite it; it matters only when live is false.
    const int probe_errno = errno;
    if (probe >= 0) ::close(probe);
    struct stat st{};
    const bool is_socket = ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    // A regular file or folder at the path is never removed, and a probe that failed for another
    // reason, such as lack of permission, counts as a taken name.
    if (live || !is_socket || (probe_errno != ECONNREFUSED && probe_errno != ENOENT)) {
      ::close(fd);
      return std::unexpected(make_error_code(boost::system::errc::address_in_use));
    }
    ::unlink(path.c_str());
    // Another server may bind the path after the unlink; this call then fails and its error is
    // returned.
    if (try_bind() != 0) {
      auto ec = errno_code();
      ::close(fd);
      return std::unexpected(ec);
    }
  }
  ::chmod(path.c_str(), 0600);
  // Connections are refused until listen() runs, so the chmod comes first and clients find the
  // final mode.
  if (::listen(fd, backlog) != 0) {
    auto ec = errno_code();
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(ec);
  }
  struct stat st{};
  ::lstat(path.c_str(), &st);
  Acceptor acc(ex);
  error_code ec;
  acc.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Listener>(new Listener(std::move(acc), path, st.st_ino));
}

Listener::~Listener() { close(); }

void Listener::close() {
  // Makes a second call do nothing, so the destructor can follow an explicit close().
  if (!acceptor_.is_open()) return;
  // Remove the file only if it is still ours (a successor may have replaced
  // it). Check while our socket is still open: once it is closed, its inode
  // number can be reused by a successor's socket file.
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  error_code ec;
  acceptor_.close(ec);
}

awaitable<std::expected<std::pair<Socket, PeerCred>, error_code>> Listener::accept() {
  // A failure after the accept drops sock, which closes that connection but leaves the listener
  // open. The peer's credentials are returned, not judged.
  auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
  if (ec) co_return std::unexpected(ec);
  sock.non_blocking(true, ec);
  if (ec) co_return std::unexpected(ec);
  auto cred = peer_credentials(sock.native_handle());
  if (!cred) co_return std::unexpected(cred.error());
  co_return std::make_pair(std::move(sock), *cred);
}

// Not a coroutine itself: it returns the inner awaitable, whose frame owns the moved name.
awaitable<std::expected<Socket, error_code>> connect(std::string pipe_name) {
  return connect(std::move(pipe_name), std::chrono::milliseconds(100));
}

}  // namespace platform::pipe
