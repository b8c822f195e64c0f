// Starts a program and reports, on standard output, each top-level window
// that gets mapped on the display, with the milliseconds since the start
// (CLOCK_MONOTONIC), then the program's end:
//
//   startup_watch PROGRAM [ARGS...]
//   -> "start <pid> <monotonic ms> <unix ms>", "map <ms> <window title>", ...,
//      "exit <ms> <status>"
//
// With STARTUP_WATCH_LOG set, the program's output goes to that file;
// otherwise it shares this program's (its lines mix with the reports).
//
// Listens to the root window's structure events from before the start, so
// no map is missed; the windows are the root's children (no window manager
// runs under the bench's private X server).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string title(Display* d, Window w) {
  char* name = nullptr;
  std::string out = "?";
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "startup_watch: no display\n");
    return 1;
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (const char* log = std::getenv("STARTUP_WATCH_LOG")) {
    posix_spawn_file_actions_addopen(&actions, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  const double mono = std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[1], &actions, nullptr, argv + 1, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  std::printf("start %d %.1f %lld\n", static_cast<int>(pid), mono, static_cast<long long>(wall));
  std::fflush(stdout);

  const int fd = ConnectionNumber(d);
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != MapNotify) continue;
      // The title is set before the map; a window mapped without one shows "?".
      std::printf("map %.1f %s\n", ms_since(t0), title(d, e.xmap.window).c_str());
      std::fflush(stdout);
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::printf("exit %.1f %d\n", ms_since(t0), status);
      std::fflush(stdout);
      return 0;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv{0, 20000};
    select(fd + 1, &fds, nullptr, nullptr, &tv);
  }
}
