#include "platform/desktop/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>

#include "platform/desktop/main_thread.h"
#include "platform/desktop/page_call.h"
#include "platform/log.h"

namespace platform::desktop {
namespace {

constexpr const char* kLog = "platform::desktop";
constexpr const char* kChannel = "quillory";
// The script world of the bridge's page side: the page's own scripts and its
// sub-frames cannot see the message handler registered there.
constexpr const char* kBridgeWorld = "quillory-bridge";
// Fixed text; the event's name and payload are arguments, never spliced in.
constexpr const char* kDispatchBody =
    "window.__QUILLORY_HOST__ && window.__QUILLORY_HOST__.__dispatch(name, JSON.parse(payload))";

platform::Result<void> not_found(std::string_view label) {
  return platform::fail("window " + std::string(label) + " not found");
}

// Answers one page call. The WebKit objects belong to the main thread: an
// answer from elsewhere hops there (invoke_on_main), taking the
// references with it so that the last unref also happens on the main thread.
class ScriptReply final : public Reply {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* jsc)
      : reply_(webkit_script_message_reply_ref(reply)), jsc_(JSC_CONTEXT(g_object_ref(jsc))) {}
  ~ScriptReply() override { reject("the call was dropped without an answer"); }

  void resolve(std::string json_text) override { answer("{\"ok\":" + json_text + "}"); }
  void reject(std::string text) override {
    answer(nlohmann::json{{"err", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

 private:
  struct Job {
    WebKitScriptMessageReply* reply;
    JSCContext* jsc;
    std::string envelope;
  };

  void answer(std::string envelope) {
    if (done_.exchange(true)) return;
    // The hop owns the job: one dropped unrun (the main loop has ended) frees
    // it wherever that happens. Its WebKit references are then left alone,
    // since they may be released on the main thread only and the program is
    // ending.
    auto job = std::make_shared<Job>(Job{reply_, jsc_, std::move(envelope)});
    reply_ = nullptr;
    jsc_ = nullptr;
    // Runtime thread -> GTK main thread (or at once when already on it).
    invoke_on_main([job] {
      // Text: the page side passes it on to the page's world as it is.
      JSCValue* v = jsc_value_new_string(job->jsc, job->envelope.c_str());
      webkit_script_message_reply_return_value(job->reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(job->reply);
      g_object_unref(job->jsc);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* jsc_;
  std::atomic<bool> done_{false};
};

std::string page_uri(std::string_view origin, std::string_view url) {
  // The main page "index.html" is the origin's root.
  if (url == "index.html" || url == "/index.html" || url.empty()) return std::string(origin) + "/";
  if (url.front() == '/') return std::string(origin) + std::string(url);
  return std::string(origin) + "/" + std::string(url);
}

Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int s = gdk_monitor_get_scale_factor(m);
  return Monitor{g.x * s, g.y * s, static_cast<uint32_t>(g.width * s), static_cast<uint32_t>(g.height * s),
                 static_cast<double>(s)};
}

// The child of a fixed-size window: it asks for its size request alone and
// gives its web view all of its room. A web view asks for its page's height,
// which would keep the window from shrinking below the size it had.
struct QuillorySizeHolder {
  GtkBin parent;
};
struct QuillorySizeHolderClass {
  GtkBinClass parent_class;
};
G_DEFINE_TYPE(QuillorySizeHolder, quillory_size_holder, GTK_TYPE_BIN)

void quillory_size_holder_preferred(GtkWidget*, gint* minimum, gint* natural) { *minimum = *natural = 0; }

void quillory_size_holder_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (!child || !gtk_widget_get_visible(child)) return;
  gtk_widget_get_preferred_size(child, nullptr, nullptr);
  gtk_widget_size_allocate(child, allocation);
}

void quillory_size_holder_class_init(QuillorySizeHolderClass* klass) {
  auto* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->get_preferred_width = quillory_size_holder_preferred;
  widget_class->get_preferred_height = quillory_size_holder_preferred;
  widget_class->size_allocate = quillory_size_holder_allocate;
}

void quillory_size_holder_init(QuillorySizeHolder* self) { gtk_widget_set_has_window(GTK_WIDGET(self), FALSE); }

// Asks the X server (and so the window manager) for a fixed size directly:
// GTK drops a size asked for while an earlier request is still unanswered and
// then believes it has it, and its size hints (minimum = maximum) would keep
// the old size.
void request_fixed_size(GdkWindow* window, int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gdk_window_set_geometry_hints(window, &geometry, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gdk_window_resize(window, width, height);
}

}  // namespace

bool is_app_origin(std::string_view uri, std::string_view origin) {
  return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin && uri[origin.size()] == '/';
}

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The view's parent in a fixed-size window (its size request is the window's).
  GtkWidget* holder = nullptr;
  // Shown once set-up has run, unless something hid it meanwhile.
  bool pending_show = false;
  // The last size asked for (logical px): GTK reports the old size until the
  // window manager has answered, and a placement right after a resize needs
  // the new one.
  std::optional<std::pair<double, double>> requested_size;
  // Direct requests to the X server for `requested_size` so far.
  int size_retries = 0;
  // The page the window was created with (loaded again after a web process
  // ended while it showed no page of the application).
  std::string page;
  // Whether the user may resize it: a fixed window is held at its size by its
  // holder's size request (otherwise GTK keeps it at least 200 px high).
  bool resizable = true;
  // The pending reload after its web process ended (a main loop source).
  guint reload = 0;
  // Loads that bypass the navigation check (tests only).
  std::string allowed_uri;
  // Calls of pages outside the application, held unanswered (a dropped reply
  // would settle the page's promise). Bounded; released with the window.
  std::deque<WebKitScriptMessageReply*> unanswered;

  ~Window() {
    if (reload) g_source_remove(reload);
    for (auto* r : unanswered) webkit_script_message_reply_unref(r);
  }
};

constexpr size_t kMaxUnanswered = 64;
constexpr int kMaxSizeRetries = 5;

struct Shell::Impl {
  ShellOptions opt;
  std::string origin;
  GtkApplication* app = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::vector<std::string> order;
  StartHandlers handlers;
  bool started = false;
  bool setting_up = false;
  int exit_code = 0;
  GBytes* icon = nullptr;
  struct SchemeTarget {
    Impl* impl;
  };
  SchemeTarget* scheme_target = nullptr;
  struct ViewTag;
  std::vector<std::unique_ptr<ViewTag>> tags;

  Window* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void ensure_web_context() {
    if (web_context) return;
    web_context = webkit_web_context_new();
    // The context may outlive the shell (a view finishing a request): the
    // handler reaches the shell through a target the shell clears at its end.
    scheme_target = new SchemeTarget{this};
    webkit_web_context_register_uri_scheme(web_context, opt.scheme.c_str(), &Impl::on_scheme_request, scheme_target,
                                           [](gpointer p) { delete static_cast<SchemeTarget*>(p); });
    auto* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, opt.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, opt.scheme.c_str());
    if (!opt.trusted_loopback_cert.empty()) trust_loopback_cert();
  }

  // A stand-in's server certificate, accepted for loopback hosts only.
  void trust_loopback_cert() {
    GError* err = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(opt.trusted_loopback_cert.c_str(), &err);
    if (!cert) {
      QLOG_WARN(kLog, "loopback certificate not loaded: {}", err ? err->message : "unknown");
      g_clear_error(&err);
      return;
    }
    for (const char* host : {"localhost", "127.0.0.1"}) {
      webkit_web_context_allow_tls_certificate_for_host(web_context, cert, host);
    }
    g_object_unref(cert);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<SchemeTarget*>(data)->impl;
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    if (self && self->opt.assets) asset = self->opt.assets(path ? path : "");
    if (!asset) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto* owned = new std::string(std::move(asset->bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        owned->data(), static_cast<gssize>(owned->size()), nullptr);
    // The stream owns the bytes: they go with it.
    g_object_set_data_full(G_OBJECT(stream), "bytes", owned, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  struct ViewTag {
    Impl* impl;
    std::string label;
  };

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Pages open no windows; links leave through "plugin:shell|open".
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    Window* w = tag->impl->find(tag->label);
    // Only the application's pages load, in any frame: "about:blank" and
    // "about:srcdoc" would blank a window (the decision does not tell the top
    // frame from a sub-frame), and the pages need neither.
    const bool allowed =
        is_app_origin(u, tag->impl->origin) || (w && !w->allowed_uri.empty() && u == w->allowed_uri);
    if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      QLOG_WARN(kLog, "navigation of window {} away from the application refused", tag->label);
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // The page side sends the call as JSON text. Its length is looked at
  // before the text is copied out of the script engine: a page's text of any
  // size costs the main thread next to nothing.
  static platform::Result<PageCall> read_message(JSCValue* value) {
    if (!jsc_value_is_string(value)) return platform::fail("invalid call");
    // UTF-16 units: never more than the UTF-8 bytes.
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    g_object_unref(length);
    std::string text;
    if (units <= static_cast<double>(kMaxCallBytes)) {
      char* chars = jsc_value_to_string(value);
      text = chars ? chars : "";
      g_free(chars);
    }
    if (units > static_cast<double>(kMaxCallBytes) || text.size() > kMaxCallBytes) {
      JSCValue* head = jsc_value_object_invoke_method(value, "slice", G_TYPE_INT, 0, G_TYPE_INT,
                                                      static_cast<int>(kCallHeadBytes), G_TYPE_NONE);
      char* chars = head && jsc_value_is_string(head) ? jsc_value_to_string(head) : nullptr;
      const std::string head_text = chars ? chars : "";
      g_free(chars);
      if (head) g_object_unref(head);
      return platform::fail(too_large_call_text(head_text));
    }
    return read_page_call(text);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    Impl* self = tag->impl;
    Window* w = self->find(tag->label);
    // The handler's world exists only in top frames of the application's
    // pages (see host_script.cpp). A message that still comes while the view
    // shows something else (a navigation under way) gets no answer at all.
    const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
    if (!uri || !is_app_origin(uri, self->origin)) {
      QLOG_WARN(kLog, "call from a page outside the application ignored in window {}", tag->label);
      if (w) {
        w->unanswered.push_back(webkit_script_message_reply_ref(reply));
        if (w->unanswered.size() > kMaxUnanswered) {
          webkit_script_message_reply_unref(w->unanswered.front());
          w->unanswered.pop_front();
        }
      }
      return TRUE;
    }
    auto answer = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
    auto call = read_message(value);
    if (!call) {
      answer->reject(call.error().message);
      return TRUE;
    }
    if (self->opt.on_call) {
      self->opt.on_call(Call{tag->label, std::move(call->cmd), std::move(call->args), answer});
    } else {
      answer->reject("Command " + call->cmd + " not found");
    }
    return TRUE;
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    QLOG_WARN(kLog, "window {} failed to load {}: {}", tag->label, uri ? uri : "", error ? error->message : "");
    return FALSE;
  }

  static const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "terminated";
    }
    return "unknown reason";
  }

  // The window would stay frozen on its last picture: load its page again
  // (WebKit starts a new web process), once the signal has returned.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    QLOG_ERROR(kLog, "the web process of window {} ended ({}); reloading its page", tag->label,
               termination_reason(reason));
    Window* w = tag->impl->find(tag->label);
    if (!w || w->reload) return;
    w->reload = g_idle_add(
        [](gpointer p) -> gboolean {
          auto* tag = static_cast<ViewTag*>(p);
          if (Window* w = tag->impl->find(tag->label)) {
            w->reload = 0;
            const char* uri = webkit_web_view_get_uri(w->view);
            const bool own = uri && is_app_origin(uri, tag->impl->origin);
            const std::string target = own ? uri : w->page;
            webkit_web_view_load_uri(w->view, target.c_str());
          }
          return G_SOURCE_REMOVE;
        },
        tag);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    if (tag->impl->opt.on_close_request && tag->impl->opt.on_close_request(tag->label)) return TRUE;
    return FALSE;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    Impl* self = tag->impl;
    if (Window* w = self->find(tag->label)) {
      // The web view and its content manager may outlive the window a little:
      // nothing of theirs reaches the shell any more.
      g_signal_handlers_disconnect_by_data(w->view, tag);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), tag);
    }
    g_signal_handlers_disconnect_by_data(widget, tag);
    self->windows.erase(tag->label);
    std::erase(self->order, tag->label);
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    if (Window* w = tag->impl->find(tag->label); w && w->requested_size) {
      const int rw = static_cast<int>(std::lround(w->requested_size->first));
      const int rh = static_cast<int>(std::lround(w->requested_size->second));
      if (rw == e->width && rh == e->height) {
        w->requested_size.reset();
      } else if (!w->resizable && w->size_retries < kMaxSizeRetries) {
        // An answer to an earlier request, or a refusal: ask again (a few
        // times at most, should something keep refusing).
        ++w->size_retries;
        request_fixed_size(e->window, rw, rh);
      } else if (!w->resizable) {
        // Refused for good: from now on the size it has is the one to place by.
        w->requested_size.reset();
      }
    }
    return FALSE;
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (!g_application_command_line_get_is_remote(cl) && !self->started) {
      self->started = true;
      self->first_start(std::move(args));
      return 0;
    }
    // A later start: let it end at once (returning releases it with 0), then
    // act on its arguments from the loop.
    auto* moved = new std::pair<Impl*, std::vector<std::string>>(self, std::move(args));
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::pair<Impl*, std::vector<std::string>>> job(
              static_cast<std::pair<Impl*, std::vector<std::string>>*>(p));
          if (job->first->handlers.second_instance) job->first->handlers.second_instance(std::move(job->second));
          return G_SOURCE_REMOVE;
        },
        moved);
    return 0;
  }

  void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    exit_code = 101;
    g_application_quit(G_APPLICATION(app));
  }

  void first_start(std::vector<std::string> args) {
    g_application_hold(G_APPLICATION(app));
    auto specs = handlers.windows ? handlers.windows() : platform::Result<std::vector<WindowSpec>>{};
    if (!specs) return fatal("Failed to setup app: " + specs.error().message);
    for (const auto& spec : *specs) {
      if (auto r = create(spec); !r) return fatal("Failed to setup app: " + r.error().message);
    }
    setting_up = true;
    auto r = handlers.setup ? handlers.setup(std::move(args)) : platform::Result<void>{};
    setting_up = false;
    if (!r) return fatal("Failed to setup app: " + r.error().message);
    for (const auto& label : order) {
      Window* w = find(label);
      if (w && w->pending_show) {
        w->pending_show = false;
        gtk_widget_show(GTK_WIDGET(w->window));
        QLOG_INFO(kLog, "window {} shown", label);
      }
    }
    QLOG_INFO(kLog, "start-up complete");
  }

  platform::Result<void> create(const WindowSpec& spec) {
    if (find(spec.label)) return platform::fail("a window labelled " + spec.label + " already exists");
    ensure_web_context();
    auto win = std::make_unique<Window>();
    win->label = spec.label;
    // Tags live as long as the shell: a signal may still name one after its
    // window has gone.
    tags.push_back(std::make_unique<ViewTag>(ViewTag{this, spec.label}));
    ViewTag* tag = tags.back().get();

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(widget);
    gtk_window_set_application(gw, app);
    if (spec.title) gtk_window_set_title(gw, spec.title->c_str());
    gtk_window_set_default_size(gw, static_cast<int>(std::lround(spec.width)),
                                static_cast<int>(std::lround(spec.height)));
    gtk_window_set_resizable(gw, spec.resizable);
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
    gtk_window_set_focus_on_map(gw, spec.focus);
    if (spec.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(widget);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, rgba);
      gtk_widget_set_app_paintable(widget, TRUE);
    }
    if (icon) {
      GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(icon, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
      gtk_window_set_icon(gw, pix);
      g_object_unref(pix);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string allow = origin + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    // Both halves of the page side go into top frames of the application's
    // pages only; the handler exists in the bridge's world alone.
    WebKitUserScript* script =
        webkit_user_script_new(host_script(spec.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    WebKitUserScript* bridge =
        webkit_user_script_new_for_world(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list,
                                         nullptr);
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, kBridgeWorld);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(&Impl::on_message), tag);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (spec.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), tag);
    g_signal_connect(view, "load-failed", G_CALLBACK(&Impl::on_load_failed), tag);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
      QLOG_DEBUG(kLog, "window {} load event {} at {}", static_cast<ViewTag*>(data)->label, static_cast<int>(e),
                 webkit_web_view_get_uri(v) ? webkit_web_view_get_uri(v) : "");
    }), tag);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), tag);
    win->resizable = spec.resizable;
    if (!spec.resizable) {
      win->holder = GTK_WIDGET(g_object_new(quillory_size_holder_get_type(), nullptr));
      gtk_widget_set_size_request(win->holder, std::max(1, static_cast<int>(std::lround(spec.width))),
                                  std::max(1, static_cast<int>(std::lround(spec.height))));
      gtk_container_add(GTK_CONTAINER(win->holder), GTK_WIDGET(view));
      gtk_container_add(GTK_CONTAINER(widget), win->holder);
      gtk_widget_show(win->holder);
    } else {
      gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    }
    gtk_widget_show(GTK_WIDGET(view));

    g_signal_connect(widget, "delete-event", G_CALLBACK(&Impl::on_delete), tag);
    g_signal_connect(widget, "configure-event", G_CALLBACK(&Impl::on_configure), tag);
    g_signal_connect(widget, "destroy", G_CALLBACK(&Impl::on_destroy), tag);

    win->window = gw;
    win->view = view;
    win->pending_show = spec.visible;
    win->page = page_uri(origin, spec.url);
    windows.emplace(spec.label, std::move(win));
    order.push_back(spec.label);
    // Realized now: a hidden window has a monitor from the start.
    gtk_widget_realize(widget);
    webkit_web_view_load_uri(view, find(spec.label)->page.c_str());
    QLOG_DEBUG(kLog, "window {} created", spec.label);
    return {};
  }

  GdkWindow* realized(Window* w) const {
    gtk_widget_realize(GTK_WIDGET(w->window));
    return gtk_widget_get_window(GTK_WIDGET(w->window));
  }
};

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  impl_->origin = impl_->opt.scheme + "://localhost";
  if (impl_->opt.icon_rgba.size() == 32 * 32 * 4) {
    impl_->icon = g_bytes_new(impl_->opt.icon_rgba.data(), impl_->opt.icon_rgba.size());
  }
}

Shell::~Shell() {
  // Windows go first, while everything their handlers name still exists.
  for (const auto& label : std::vector<std::string>(impl_->order)) {
    if (Window* w = impl_->find(label)) gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  if (impl_->scheme_target) impl_->scheme_target->impl = nullptr;
  if (impl_->app) g_object_unref(impl_->app);
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (impl_->icon) g_bytes_unref(impl_->icon);
}

std::string Shell::origin() const { return impl_->origin; }

namespace {

// An exit signal that came before the shell ran (0: none).
volatile sig_atomic_t early_exit_signal = 0;

void note_exit_signal(int sig) { early_exit_signal = sig; }

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

void catch_exit_signals() {
  struct sigaction action {};
  action.sa_handler = &note_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &action, nullptr);
}

int Shell::run(const std::vector<std::string>& argv, StartHandlers handlers) {
  // SIGINT / SIGTERM end the application as an exit request with 0 would.
  // GLib's handlers replace the early ones; a signal those noted is served
  // here: nothing has started yet, so nothing needs ending.
  struct Source {
    Impl* impl;
    int sig;
  };
  Source sources[2] = {{impl_.get(), SIGINT}, {impl_.get(), SIGTERM}};
  guint signal_sources[2];
  int i = 0;
  for (Source& source : sources) {
    signal_sources[i++] = g_unix_signal_add(
        source.sig,
        [](gpointer p) -> gboolean {
          auto* source = static_cast<Source*>(p);
          QLOG_INFO(kLog, "{} received: ending", signal_name(source->sig));
          source->impl->exit_code = 0;
          if (source->impl->app) g_application_quit(G_APPLICATION(source->impl->app));
          return G_SOURCE_CONTINUE;
        },
        &source);
  }
  if (const int sig = early_exit_signal) {
    QLOG_INFO(kLog, "{} received during the start: ending", signal_name(sig));
    for (guint id : signal_sources) g_source_remove(id);
    return 0;
  }
  // Positioning and keep-above need X11; on Wayland sessions this is XWayland.
  gdk_set_allowed_backends("x11");
  impl_->handlers = std::move(handlers);
  impl_->app = gtk_application_new(impl_->opt.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(&Impl::on_command_line), impl_.get());
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv.size()), cargv.data());
  for (guint id : signal_sources) g_source_remove(id);
  // A second start ends with the status its hand-over returned.
  if (!impl_->started) return status;
  return impl_->exit_code;
}

void Shell::request_exit(int code) {
  impl_->exit_code = code;
  // Served by the loop once the current handler (or set-up) has returned.
  g_idle_add(
      [](gpointer p) -> gboolean {
        g_application_quit(G_APPLICATION(p));
        return G_SOURCE_REMOVE;
      },
      impl_->app);
}

bool Shell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }
std::vector<std::string> Shell::labels() const { return impl_->order; }

platform::Result<void> Shell::create_window(const WindowSpec& spec) { return impl_->create(spec); }

platform::Result<void> Shell::show(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  w->pending_show = false;
  gtk_window_set_focus_on_map(w->window, TRUE);
  gtk_widget_show(GTK_WIDGET(w->window));
  return {};
}

platform::Result<void> Shell::show_without_focus(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  w->pending_show = false;
  gtk_window_set_focus_on_map(w->window, FALSE);
  gtk_widget_show(GTK_WIDGET(w->window));
  return {};
}

platform::Result<void> Shell::hide(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  w->pending_show = false;
  gtk_widget_hide(GTK_WIDGET(w->window));
  return {};
}

platform::Result<void> Shell::focus(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  gtk_window_present(w->window);
  return {};
}

platform::Result<void> Shell::close(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  gtk_widget_destroy(GTK_WIDGET(w->window));  // on_destroy forgets it
  return {};
}

platform::Result<void> Shell::minimize(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  gtk_window_iconify(w->window);
  return {};
}

platform::Result<void> Shell::toggle_maximize(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  if (gtk_window_is_maximized(w->window)) {
    gtk_window_unmaximize(w->window);
  } else {
    gtk_window_maximize(w->window);
  }
  return {};
}

platform::Result<void> Shell::center(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  auto mon = current_monitor(label);
  if (!mon || !*mon) return platform::fail("No monitor available");
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  const auto& m = **mon;
  const double s = m.scale > 0 ? m.scale : 1.0;
  gtk_window_move(w->window, static_cast<int>(m.x / s + (m.width / s - width) / 2),
                  static_cast<int>(m.y / s + (m.height / s - height) / 2));
  return {};
}

platform::Result<void> Shell::start_dragging(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
  return {};
}

platform::Result<bool> Shell::is_visible(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(not_found(label).error());
  return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
}

platform::Result<bool> Shell::is_maximized(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(not_found(label).error());
  return gtk_window_is_maximized(w->window) != FALSE;
}

platform::Result<bool> Shell::is_focused(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(not_found(label).error());
  return gtk_window_is_active(w->window) != FALSE;
}

platform::Result<std::string> Shell::title(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(not_found(label).error());
  const char* t = gtk_window_get_title(w->window);
  return std::string(t ? t : "");
}

platform::Result<void> Shell::set_size_logical(std::string_view label, double width, double height) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  // GTK refuses a zero size; the window keeps at least one pixel. A window
  // that the user may not resize takes the size its holder asks for, so that
  // moves too (and the default size, for a window not yet mapped).
  const int gw = std::max(1, static_cast<int>(std::lround(width)));
  const int gh = std::max(1, static_cast<int>(std::lround(height)));
  // What the window will be, for a placement before X11 has answered.
  w->requested_size = std::make_pair(static_cast<double>(gw), static_cast<double>(gh));
  w->size_retries = 0;
  if (!w->resizable) gtk_widget_set_size_request(w->holder, gw, gh);
  gtk_window_set_default_size(w->window, gw, gh);
  gtk_window_resize(w->window, gw, gh);
  if (GdkWindow* gdkw = gtk_widget_get_window(GTK_WIDGET(w->window)); gdkw && !w->resizable) {
    request_fixed_size(gdkw, gw, gh);
  }
  return {};
}

platform::Result<void> Shell::set_position_physical(std::string_view label, int32_t x, int32_t y) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
  gtk_window_move(w->window, x / s, y / s);
  // As for its size: GTK may drop the move while a resize is unanswered.
  if (GdkWindow* gdkw = gtk_widget_get_window(GTK_WIDGET(w->window)); gdkw && !w->resizable) {
    gdk_window_move(gdkw, x / s, y / s);
  }
  return {};
}

platform::Result<double> Shell::scale_factor(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(not_found(label).error());
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
}

platform::Result<PhysicalSize> Shell::outer_size(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(not_found(label).error());
  const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
  if (w->requested_size) {
    const auto [rw, rh] = *w->requested_size;
    return PhysicalSize{static_cast<uint32_t>(std::lround(rw * s)), static_cast<uint32_t>(std::lround(rh * s))};
  }
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  return PhysicalSize{static_cast<uint32_t>(width * s), static_cast<uint32_t>(height * s)};
}

platform::Result<PhysicalPosition> Shell::outer_position(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(not_found(label).error());
  const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
  int x = 0, y = 0;
  gtk_window_get_position(w->window, &x, &y);
  return PhysicalPosition{x * s, y * s};
}

platform::Result<std::optional<Monitor>> Shell::current_monitor(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::unexpected(not_found(label).error());
  GdkWindow* gdkw = impl_->realized(w);
  if (!gdkw) return std::optional<Monitor>{};
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdkw), gdkw);
  if (!m) return std::optional<Monitor>{};
  return std::optional<Monitor>(to_monitor(m));
}

platform::Result<std::optional<Monitor>> Shell::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return platform::fail("no display");
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X servers without a monitor marked primary: the first one.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::optional<Monitor>{};
  return std::optional<Monitor>(to_monitor(m));
}

platform::Result<void> Shell::emit(std::string_view event, std::string_view payload_json) {
  const std::string name(event);
  const std::string payload(payload_json.empty() ? "null" : payload_json);
  for (const auto& label : impl_->order) {
    Window* w = impl_->find(label);
    if (!w) continue;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(w->view, kDispatchBody, -1, g_variant_builder_end(&b), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
  return {};
}

platform::Result<void> Shell::request_close(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  gtk_window_close(w->window);
  return {};
}

void Shell::evaluate_for_test(std::string_view label, std::string_view script,
                              std::function<void(std::string)> done) {
  Window* w = impl_->find(label);
  if (!w) return done("error: no window");
  auto* cb = new std::function<void(std::string)>(std::move(done));
  const std::string body = "return JSON.stringify(" + std::string(script) + ");";
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!v) {
          std::string msg = err ? err->message : "unknown";
          g_clear_error(&err);
          return (*cb)("error: " + msg);
        }
        char* text = jsc_value_to_string(v);
        std::string out = text ? text : "";
        g_free(text);
        g_object_unref(v);
        (*cb)(out);
      },
      cb);
}

WebKitWebView* Shell::web_view_for_test(std::string_view label) const {
  Window* w = impl_->find(label);
  return w ? w->view : nullptr;
}

platform::Result<void> Shell::load_unchecked_for_test(std::string_view label, std::string_view uri) {
  Window* w = impl_->find(label);
  if (!w) return not_found(label);
  w->allowed_uri = std::string(uri);
  webkit_web_view_load_uri(w->view, w->allowed_uri.c_str());
  return {};
}

}  // namespace platform::desktop
