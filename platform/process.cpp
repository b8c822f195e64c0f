/*
 * Starts child processes, collects their output and reaps them on an Asio executor. spawn prepares
 * pipes, environment and arguments, then wraps the parent's pipe ends and the pidfd in stream
 * descriptors; wait reads both pipes to their end, reaps the child and stores the result. Once
 * reaped, the pid may be reused by another process, so kill and the destructor check `reaped`
 * first. A child still running at destruction passes to a detached reaper.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>

extern char** environ;

namespace platform {
namespace {
error_code errno_code(int e = errno) { return error_code(e, boost::system::system_category()); }

// A null descriptor means the stream was not captured and yields an empty string. End of file
// arrives as an error code, so any error ends the loop and the bytes read so far are kept.
awaitable<std::string> drain(std::shared_ptr<asio::posix::stream_descriptor> d) {
  std::string out;
  if (!d) co_return out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await d->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}
}  // namespace

struct Child::Impl {
  asio::any_io_executor ex;
  // `out` and `err` are null unless captured; `pidfd` is null when the kernel gave none.
  std::shared_ptr<asio::posix::stream_descriptor> out, err, pidfd;
  bool reaped = false;
  ProcessOutput result;
};

namespace {
// Waits for a child nobody waits for any more and reaps it.
awaitable<void> reap_when_done(pid_t pid, std::shared_ptr<asio::posix::stream_descriptor> pidfd) {
  int status = 0;
  // The pidfd becomes readable when the process ends, so the waitpid after it does not block. Both
  // parameters are held by value because the Child is gone by then.
  if (pidfd) {
    auto [ec] = co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(use_awaitable));
    if (!ec) ::waitpid(pid, &status, 0);
    co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  // WNOHANG returns 0 while the child runs; its pid or -1 ends the loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    t.expires_after(std::chrono::milliseconds(100));
    co_await t.async_wait(use_awaitable);
  }
}
}  // namespace

Child::~Child() {
  if (!impl_ || impl_->reaped || pid_ <= 0) return;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != 0) return;  // already over: reaped now
  // Still running (its waiter gave up, or nobody waited): reap it when it
  // ends, so it never lingers as a zombie.
  asio::co_spawn(impl_->ex, reap_when_done(pid_, impl_->pidfd), asio::detached);
}

void Child::kill(int sig) {
  // A positive pid signals this process alone, not its group.
  if (pid_ > 0 && !impl_->reaped) ::kill(pid_, sig);
}

std::expected<std::unique_ptr<Child>, error_code> Child::spawn(asio::any_io_executor ex,
                                                               const std::vector<std::string>& argv,
                                                               const ProcessOptions& opts) {
  if (argv.empty()) return std::unexpected(make_error_code(boost::system::errc::invalid_argument));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // For failures before the descriptors pass to Asio; -1 marks a pipe end never opened.
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  auto setup = [&](Stdio mode, int target, int (&p)[2], int flags) -> int {
    if (mode == Stdio::Capture) {
      // O_CLOEXEC keeps the pipe's own descriptors out of the child; only the dup2 copy on
      // `target` survives the exec. Inherit adds no action at all.
      if (::pipe2(p, O_CLOEXEC) != 0) return errno;
      posix_spawn_file_actions_adddup2(&fa, p[1], target);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    }
    return 0;
  };
  int dummy[2] = {-1, -1};
  if (int e = setup(opts.stdout_mode, 1, out_pipe, O_WRONLY); e) return cleanup(), std::unexpected(errno_code(e));
  if (int e = setup(opts.stderr_mode, 2, err_pipe, O_WRONLY); e) return cleanup(), std::unexpected(errno_code(e));
  if (opts.stdin_mode != Stdio::Capture) setup(opts.stdin_mode, 0, dummy, O_RDONLY);

  // An extra entry replaces ours of the same name: with both present, which
  // one a program reads would depend on how it looks the name up.
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // With "PATH=/x" among the extras, our own PATH entry is left out and the extra one is
    // appended below.
    const bool replaced = std::any_of(opts.extra_env.begin(), opts.extra_env.end(),
                                      [&](const std::string& x) { return name_of(x) == name_of(entry); });
    if (!replaced) env_store.emplace_back(entry);
  }
  for (auto& e : opts.extra_env) env_store.push_back(e);
  std::vector<char*> envp, args;
  // Pointers are taken only once env_store is complete, since growing it could move the strings.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The spawn call wants non-const char pointers, hence a copy that outlives it.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (opts.new_process_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  // "ls" is looked up in PATH; "./ls" and "/bin/ls" are used as they stand.
  const bool search = argv[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data())
                  : posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return cleanup(), std::unexpected(errno_code(rc));
  posix_spawn_file_actions_destroy(&fa);

  auto child = std::unique_ptr<Child>(new Child());
  child->pid_ = pid;
  child->impl_ = std::make_unique<Impl>();
  child->impl_->ex = ex;
  // The parent must close its write end, or drain would never see end of file. The stream
  // descriptor then owns the read end.
  if (out_pipe[0] >= 0) {
    ::close(out_pipe[1]);
    child->impl_->out = std::make_shared<asio::posix::stream_descriptor>(ex, out_pipe[0]);
  }
  if (err_pipe[0] >= 0) {
    ::close(err_pipe[1]);
    child->impl_->err = std::make_shared<asio::posix::stream_descriptor>(ex, err_pipe[0]);
  }
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) child->impl_->pidfd = std::make_shared<asio::posix::stream_descriptor>(ex, pfd);
  return child;
}

awaitable<ProcessOutput> Child::wait() {
  if (impl_->reaped) co_return impl_->result;
  using namespace asio::experimental::awaitable_operators;
  auto out = impl_->out;
  auto err = impl_->err;
  // Drain both pipes while waiting, so a chatty child cannot block on a full pipe.
  auto [o, e] = co_await (drain(out) && drain(err));
  // Both pipes have ended here. A grandchild that inherited a write end delays this point even
  // after the child itself has exited.
  int status = 0;
  if (impl_->pidfd) {
    // An error or cancellation throws and leaves `reaped` false, so the destructor still arranges
    // the reaping.
    co_await impl_->pidfd->async_wait(asio::posix::descriptor_base::wait_read, use_awaitable);
    ::waitpid(pid_, &status, 0);
  } else {
    // Old kernels without pidfd: poll cheaply with a timer.
    asio::steady_timer t(impl_->ex);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(use_awaitable);
    }
  }
  impl_->reaped = true;
  impl_->result.out = std::move(o);
  impl_->result.err = std::move(e);
  // Exit code 3 is reported as 3; death by signal 9 sets signal to 9 and exit_code to 137.
  if (WIFEXITED(status)) {
    impl_->result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    impl_->result.signal = WTERMSIG(status);
    impl_->result.exit_code = 128 + WTERMSIG(status);
  }
  co_return impl_->result;
}

awaitable<std::expected<ProcessOutput, error_code>> run_process(std::vector<std::string> argv,
                                                               ProcessOptions opts) {
  auto child = Child::spawn(co_await asio::this_coro::executor, argv, opts);
  if (!child) co_return std::unexpected(child.error());
  // The Child lives in this coroutine's frame, so abandoning the wait runs its destructor.
  co_return co_await (*child)->wait();
}

}  // namespace platform
