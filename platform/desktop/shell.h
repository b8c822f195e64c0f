#pragma once
// The desktop shell over GTK 3 and WebKitGTK 4.1: a single-instance
// application (GtkApplication over D-Bus), windows found by label, each with
// one web view that loads the application's pages from a custom URI scheme,
// a bridge that carries calls from those pages to the host and events back.
//
// Thread: the GTK main thread owns the shell. Every member is called on it,
// except where a comment says otherwise. Reply objects may be answered from
// any thread: they hop to the main thread themselves.
//
// Linux has no equivalent of some window properties: content protection,
// shadow and window effects are not applied (no-ops). The X11 backend is
// forced (XWayland on Wayland sessions) so that placement and keep-above work.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

typedef struct _WebKitWebView WebKitWebView;

namespace platform::desktop {

// One window as the configuration describes it. Sizes in logical pixels.
struct WindowSpec {
  std::string label;
  std::string url;  // a path of the application's origin ("index.html", "/splashscreen")
  std::optional<std::string> title;
  double width = 800;
  double height = 600;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool transparent = false;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// A response of the application's URI scheme.
struct Asset {
  std::string bytes;
  std::string content_type;
};

// A monitor's full bounds in physical pixels and its scale factor.
struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
};

// The answer to one call of a page. The first answer counts; later ones are
// dropped. May be called from any thread.
class Reply {
 public:
  virtual ~Reply() = default;
  // Resolves the page's promise with `json_text` (valid JSON).
  virtual void resolve(std::string json_text) = 0;
  // Rejects the page's promise with the plain text `text`.
  virtual void reject(std::string text) = 0;
};

// A call from a page of the application's origin in one of the shell's windows.
struct Call {
  std::string window;  // the label of the calling window
  std::string cmd;
  nlohmann::json args;  // always an object
  std::shared_ptr<Reply> reply;
};

struct ShellOptions {
  // The application id (D-Bus name) of the single-instance guard.
  std::string app_id;
  // The page origin is "<scheme>://localhost".
  std::string scheme = "quillory";
  // Answers a request of the scheme by path ("/", "/assets/x.js"); nothing
  // gives a 404.
  std::function<std::optional<Asset>(std::string_view path)> assets;
  // Receives every call of the application's pages.
  std::function<void(Call)> on_call;
  // A close request of a window; true prevents the close.
  std::function<bool(const std::string& label)> on_close_request;
  // The windows' icon: 32 x 32 RGBA, 4,096 bytes (empty: none).
  std::vector<uint8_t> icon_rgba;
  // A server certificate (PEM file) the web views accept for localhost and
  // 127.0.0.1: the local stand-ins' (the stand-in run only; empty: none).
  std::string trusted_loopback_cert;
};

// What the shell does with a start of the program.
struct StartHandlers {
  // First instance: the windows to create, in order. Called before setup.
  std::function<platform::Result<std::vector<WindowSpec>>()> windows;
  // First instance, after the windows exist and before the loop serves
  // anything: the set-up step with this process's arguments. An error ends
  // start-up with "Failed to setup app: {}".
  std::function<platform::Result<void>(std::vector<std::string> args)> setup;
  // A later start: its arguments, handed over from the other process. Runs
  // on the main loop after the other process has been told to end (0).
  std::function<void(std::vector<std::string> args)> second_instance;
};

// The window operations of the shell, found by label at every use; a missing
// window fails with "window {label} not found". Main thread only.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> labels() const = 0;
  virtual platform::Result<void> show(std::string_view label) = 0;
  virtual platform::Result<void> show_without_focus(std::string_view label) = 0;
  virtual platform::Result<void> hide(std::string_view label) = 0;
  virtual platform::Result<void> focus(std::string_view label) = 0;
  virtual platform::Result<void> close(std::string_view label) = 0;  // destroys it
  // Asks a window to close as its close button would: the close request
  // handler may prevent it (main hides instead); otherwise it is destroyed.
  virtual platform::Result<void> request_close(std::string_view label) = 0;
  virtual platform::Result<void> minimize(std::string_view label) = 0;
  virtual platform::Result<void> toggle_maximize(std::string_view label) = 0;
  virtual platform::Result<void> center(std::string_view label) = 0;
  virtual platform::Result<void> start_dragging(std::string_view label) = 0;
  virtual platform::Result<bool> is_visible(std::string_view label) const = 0;
  virtual platform::Result<bool> is_maximized(std::string_view label) const = 0;
  virtual platform::Result<bool> is_focused(std::string_view label) const = 0;
  virtual platform::Result<std::string> title(std::string_view label) const = 0;
  virtual platform::Result<void> set_size_logical(std::string_view label, double width, double height) = 0;
  virtual platform::Result<void> set_position_physical(std::string_view label, int32_t x, int32_t y) = 0;
  virtual platform::Result<double> scale_factor(std::string_view label) const = 0;
  virtual platform::Result<PhysicalSize> outer_size(std::string_view label) const = 0;
  virtual platform::Result<PhysicalPosition> outer_position(std::string_view label) const = 0;
  // The monitor holding the window (or the nearest), also while hidden.
  virtual platform::Result<std::optional<Monitor>> current_monitor(std::string_view label) const = 0;
  virtual platform::Result<std::optional<Monitor>> primary_monitor() const = 0;

  // Delivers an event to every window: `payload_json` is passed to the page
  // as an argument, never spliced into script text.
  virtual platform::Result<void> emit(std::string_view event, std::string_view payload_json) = 0;

};

// From now on SIGINT and SIGTERM are noted instead of ending the process;
// the next Shell::run then ends at once with 0, as an exit request would.
// Called first thing at start: the start-up before the shell runs takes a
// while. Shell::run itself serves them from then on.
void catch_exit_signals();

class Shell final : public WindowOps {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application until an exit request; returns the exit code.
  // A second start hands its arguments over and returns 0 at once.
  int run(const std::vector<std::string>& argv, StartHandlers handlers);

  // Asks the event loop to end with `code` once the current handler returns.
  void request_exit(int code);

  // The page origin, "quillory://localhost".
  std::string origin() const;

  bool has_window(std::string_view label) const override;
  std::vector<std::string> labels() const override;
  platform::Result<void> create_window(const WindowSpec& spec);
  platform::Result<void> show(std::string_view label) override;
  platform::Result<void> show_without_focus(std::string_view label) override;
  platform::Result<void> hide(std::string_view label) override;
  platform::Result<void> focus(std::string_view label) override;
  platform::Result<void> close(std::string_view label) override;
  platform::Result<void> minimize(std::string_view label) override;
  platform::Result<void> toggle_maximize(std::string_view label) override;
  platform::Result<void> center(std::string_view label) override;
  platform::Result<void> start_dragging(std::string_view label) override;
  platform::Result<bool> is_visible(std::string_view label) const override;
  platform::Result<bool> is_maximized(std::string_view label) const override;
  platform::Result<bool> is_focused(std::string_view label) const override;
  platform::Result<std::string> title(std::string_view label) const override;
  platform::Result<void> set_size_logical(std::string_view label, double width, double height) override;
  platform::Result<void> set_position_physical(std::string_view label, int32_t x, int32_t y) override;
  platform::Result<double> scale_factor(std::string_view label) const override;
  platform::Result<PhysicalSize> outer_size(std::string_view label) const override;
  platform::Result<PhysicalPosition> outer_position(std::string_view label) const override;
  platform::Result<std::optional<Monitor>> current_monitor(std::string_view label) const override;
  platform::Result<std::optional<Monitor>> primary_monitor() const override;
  platform::Result<void> emit(std::string_view event, std::string_view payload_json) override;

  platform::Result<void> request_close(std::string_view label) override;

  // Runs `script` in a window's top frame; `done` gets the result as JSON
  // text, or "error: ..." (tests only).
  void evaluate_for_test(std::string_view label, std::string_view script, std::function<void(std::string)> done);

  // Loads `uri` in a window without the navigation check (tests only).
  platform::Result<void> load_unchecked_for_test(std::string_view label, std::string_view uri);

  // A window's web view, or null when there is no such window (tests only).
  WebKitWebView* web_view_for_test(std::string_view label) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `uri` is of the application's origin `origin` ("quillory://localhost").
bool is_app_origin(std::string_view uri, std::string_view origin);

// The script each window's top frame gets at document start: the frozen
// window.__QUILLORY_HOST__ with invoke and __dispatch, plus the shell's own
// page behaviour (drag areas, links that open in a new browsing context).
std::string host_script(std::string_view label);

// Its partner in the bridge's own script world, the only script that can
// reach the message handler: it carries the calls of the top frame's page to
// the host and the answers back.
std::string bridge_script();

}  // namespace platform::desktop
