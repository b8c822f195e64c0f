#pragma once
// Local sockets standing in for Windows named pipes.
//
// A pipe name such as "\\.\pipe\Tarnwick\in.quillory.app\Executor" stays the
// system's own text everywhere it is observable; only here does it become the
// path of a Unix domain socket, by one rule that the test peers share:
//   - the prefix "\\.\pipe\" (any case) is removed;
//   - every byte outside [A-Za-z0-9_.-] becomes "%XX" (upper-case hex), and so
//     does a leading "." (so "." and ".." can never name a directory);
//   - the result is a file directly inside the pipe root;
//   - when root + "/" + name exceeds 107 bytes (the sun_path limit), the name
//     is cut and "~" plus the first 16 hex digits of the SHA-256 of the whole
//     pipe name are appended, so it fits and stays unique.
// The pipe root is $QUILLORY_PIPE_ROOT, else $XDG_RUNTIME_DIR/quillory-pipes,
// else, for root, /run/quillory-pipes (when /run is root's alone), else
// /tmp/quillory-pipes-<uid>; it is created 0700 and must belong to us.
#include <sys/types.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/asio.h"
#include "platform/clock.h"

namespace platform::pipe {

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr std::size_t kMaxSocketPath = 107;

// The pipe root for this process (see above). Does not create it.
std::string root_dir();

// Creates the root (and parents) when missing and checks that only this user
// can enter it: owned by our uid with no group/other permissions (fixing the
// mode of a directory we own). A root that is not a folder of ours gives
// PipeError::root_taken and an error record naming the folder and its owner.
std::expected<void, error_code> ensure_root(const std::string& root);

// The socket path of `pipe_name` under `root` (pure; no file system access).
std::string socket_path_in(std::string_view root, std::string_view pipe_name);

// The socket path of `pipe_name` under root_dir().
std::string socket_path(std::string_view pipe_name);

// Why a client refuses a pipe before any traffic (error category "pipe").
enum class PipeError {
  root_not_private = 1,  // the root is not a folder of this user (or root) closed to others
  untrusted_server,      // the process serving the socket runs as another user
  root_taken,            // a server's root is not a folder of this user (made first by another)
};
error_code make_error_code(PipeError e);

// A client's view of a folder it is to trust with its sockets: ours (or
// root's), a real folder, closed to everyone else; anything else may hold a
// socket planted by another user (PipeError::root_not_private, or the error
// of looking at it).
std::expected<void, error_code> check_root_private(const std::string& root);

// Opens the pipe as a client, under the servers' own rule: the root must be
// this user's (or root's) folder closed to group and others
// (PipeError::root_not_private), and the process that serves the socket must
// run as this user or root (SO_PEERCRED; PipeError::untrusted_server, the
// connection then closed before any byte is sent). A full backlog (every
// "instance" busy) is retried every `busy_retry` without limit; a missing or
// refused socket fails at once with its error. The socket is non-blocking.
awaitable<std::expected<Socket, error_code>> connect(std::string pipe_name, std::chrono::milliseconds busy_retry);
// As above, retrying a busy pipe every 100 ms.
awaitable<std::expected<Socket, error_code>> connect(std::string pipe_name);

// Credentials of the process at the other end of a connected socket.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::expected<PeerCred, error_code> peer_credentials(int fd);

// Whether a peer may use this user's private pipes: same user, or root.
bool peer_is_trusted(const PeerCred& peer);

// A bound, listening pipe server socket. Accepting is the owner's job, so it
// can check each peer before handing the connection on.
class Listener {
 public:
  // Binds `pipe_name` in its root (created as needed). A socket file left by a
  // dead server (connect refused) is replaced; a live one gives
  // address_in_use.
  static std::expected<std::unique_ptr<Listener>, error_code> bind(
      asio::any_io_executor ex, std::string_view pipe_name, int backlog = 128);
  ~Listener();  // closes and removes the socket file it created

  Acceptor& acceptor() { return acceptor_; }
  const std::string& path() const { return path_; }
  // Accepts one connection (non-blocking socket) with its peer's credentials.
  awaitable<std::expected<std::pair<Socket, PeerCred>, error_code>> accept();
  void close();

 private:
  Listener(Acceptor a, std::string path, ino_t ino)
      : acceptor_(std::move(a)), path_(std::move(path)), inode_(ino) {}
  Acceptor acceptor_;
  std::string path_;
  ino_t inode_;
};

}  // namespace platform::pipe
