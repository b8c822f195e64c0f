// The command bridge's round trip as a page sees it: `invoke` -> command ->
// reply, timed in the page, for a command answered on the GTK main thread
// (get_hostname) and one answered by a task on the runtime (service_status,
// the real body over the service's state), against a bare WebKit
// script-message echo in the same kind of web view in the same process:
// answered in the message handler, and answered after a hop to a worker
// thread and back (the least a runtime command can cost).
//
// The real shell (platform::desktop::Shell with the application's bridge and
// dispatcher) shows the bench page; a plain GtkWindow with a WebKitWebView of
// its own shows the echo page. Each batch is `batch` calls in a row, one after
// the other's answer; the four kinds take turns batch by batch, so all see
// the same load. Per kind: the median of the batches' mean per call. The
// page's clock (performance.now) ticks in whole milliseconds in WebKitGTK, so
// a batch must last long enough for that tick to be small beside it: 500
// calls of ~0.3 ms make a step of 2 us per call.
//
// Goal: main-thread command within 1.5x of the in-handler echo, runtime
// command within 1.5x of the worker-hop echo, in every run.
//
//   tests/desktop/with-display build-bench/bench/bridge_bench [batches=30] [batch=500]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/main_thread.h"
#include "src/lib/command_bodies.h"
#include "src/service/status.h"
#include "tests/desktop/shell_harness.h"
#include "tests/support/worker_thread.h"

namespace {

using namespace desktop_test;

// Runs `n` calls of `call()` in a row and reports the mean per call (ms).
constexpr const char* kRunner = R"JS(
window.__batch = async (kind, n, call, report) => {
  await call();  // not timed: the first call of a batch may meet a cold path
  const t0 = performance.now();
  for (let i = 0; i < n; ++i) await call();
  report({ kind, ms: (performance.now() - t0) / n });
};
)JS";

std::string app_page() {
  return std::string("<!doctype html><meta charset=utf-8><body>app<script>") + kRunner + R"JS(
const H = window.__QUILLORY_HOST__;
window.__run = (kind, n) => window.__batch(kind, n, () => H.invoke(kind), (r) => H.invoke("bench_report", r));
</script></body>)JS";
}

std::string echo_page() {
  return std::string("<!doctype html><meta charset=utf-8><body>echo<script>") + kRunner + R"JS(
const M = window.webkit.messageHandlers;
window.__run = (kind, n) => window.__batch(kind, n, () => M[kind].postMessage({ cmd: "get_hostname", args: {} }),
                                           (r) => M.report.postMessage(r));
</script></body>)JS";
}

struct Results {
  std::map<std::string, std::vector<double>> ms;  // kind -> batch means
  int pending = 0;                                 // batches started, not reported
};

// The bare echo: a web view of its own, with script-message handlers that
// answer a JSON object as the bridge does.
struct EchoView {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Results* results = nullptr;
  support::WorkerThread* worker = nullptr;
  bool loaded = false;

  static void reply(WebKitScriptMessageReply* r, JSCContext* ctx) {
    JSCValue* v = jsc_value_new_from_json(ctx, "{\"ok\":\"host\"}");
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  }
  static gboolean in_handler(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer) {
    char* text = jsc_value_to_json(value, 0);  // as the bridge reads a call
    g_free(text);
    reply(r, jsc_value_get_context(value));
    return TRUE;
  }
  static gboolean with_hop(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer p) {
    auto* self = static_cast<EchoView*>(p);
    char* text = jsc_value_to_json(value, 0);
    g_free(text);
    auto* ref = webkit_script_message_reply_ref(r);
    auto* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // Main thread -> worker -> main thread, the way a runtime command travels.
    self->worker->post([ref, ctx] {
      platform::desktop::invoke_on_main([ref, ctx] {
        reply(ref, ctx);
        webkit_script_message_reply_unref(ref);
        g_object_unref(ctx);
      });
    });
    return TRUE;
  }
  static gboolean on_report(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer p) {
    auto* self = static_cast<EchoView*>(p);
    char* text = jsc_value_to_json(value, 0);
    auto j = nlohmann::json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    if (j.is_object()) {
      self->results->ms[j["kind"].get<std::string>()].push_back(j["ms"].get<double>());
      --self->results->pending;
    }
    reply(r, jsc_value_get_context(value));
    return TRUE;
  }
  static void on_load(WebKitWebView*, WebKitLoadEvent e, gpointer p) {
    if (e == WEBKIT_LOAD_FINISHED) static_cast<EchoView*>(p)->loaded = true;
  }

  void create() {
    auto* ucm = webkit_user_content_manager_new();
    const std::pair<const char*, GCallback> handlers[] = {{"echo", G_CALLBACK(in_handler)},
                                                          {"echo_hop", G_CALLBACK(with_hop)},
                                                          {"report", G_CALLBACK(on_report)}};
    for (const auto& [name, cb] : handlers) {
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, name, nullptr);
      const std::string signal = std::string("script-message-with-reply-received::") + name;
      g_signal_connect(ucm, signal.c_str(), cb, this);
    }
    WebKitWebContext* ctx = webkit_web_context_new();
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), this);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    // Beside the application's window, never over it: a covered view may be
    // throttled.
    gtk_window_move(GTK_WINDOW(window), 1400, 0);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    const std::string page = echo_page();
    webkit_web_view_load_html(view, page.c_str(), "http://localhost/");
  }
  void run(const std::string& kind, int n) {
    const std::string script = "window.__run(" + nlohmann::json(kind).dump() + "," + std::to_string(n) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int batch = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  if (!std::getenv("QUILLORY_LOG")) platform::log::set_filter("warn");

  Results results;
  support::WorkerThread worker;
  EchoView echo;
  echo.results = &results;
  echo.worker = &worker;

  Harness h({window("main", "/bench", true)});
  h.pages["/bench"] = app_page();
  h.app->states().manage(std::make_shared<vexaloft_host_v2_lib::service::ServiceStatus>());
  auto bodies = std::make_shared<vexaloft_host_v2_lib::ShellCommandBodies>(h.app);
  auto dispatch = vexaloft_host_v2_lib::app_dispatcher(bodies, h.runtime());
  h.dispatch = [&](Call& c) {
    if (c.cmd == "bench_report") {
      results.ms[c.args["kind"].get<std::string>()].push_back(c.args["ms"].get<double>());
      --results.pending;
      c.reply->resolve("null");
      return true;
    }
    return dispatch(c);
  };

  h.then([&] {
    echo.create();
    return true;
  });
  h.loaded("main");
  h.then([&] { return echo.loaded; });
  // Batches in turn: app sync, echo in handler, app task, echo with a hop.
  struct Kind {
    const char* name;
    bool app;
  };
  const Kind kinds[] = {{"get_hostname", true}, {"echo", false}, {"service_status", true}, {"echo_hop", false}};
  for (int b = 0; b < batches + 2; ++b) {  // two warm-up rounds, dropped below
    for (const auto& k : kinds) {
      auto started = std::make_shared<bool>(false);
      h.then([&, k, started] {
        if (!*started) {
          *started = true;
          ++results.pending;
          if (k.app)
            h.shell->evaluate_for_test("main", "window.__run(" + nlohmann::json(k.name).dump() + "," +
                                                   std::to_string(batch) + "), 0",
                                       [](std::string) {});
          else
            echo.run(k.name, batch);
        }
        return results.pending == 0;
      });
    }
  }
  const int rc = h.run(std::chrono::seconds(600));
  gtk_widget_destroy(echo.window);
  if (rc != 0) {
    std::fprintf(stderr, "bridge_bench: the batches did not finish\n");
    return 1;
  }
  for (auto& [kind, v] : results.ms) v.erase(v.begin(), v.begin() + std::min<std::size_t>(2, v.size()));

  const double sync = median(results.ms["get_hostname"]), task = median(results.ms["service_status"]);
  const double handler = median(results.ms["echo"]), hop = median(results.ms["echo_hop"]);
  std::printf("bridge round trip as the page sees it, %d batches of %d calls (median of batch means)\n", batches,
              batch);
  std::printf("%-44s %10s\n", "", "us/call");
  std::printf("%-44s %10.1f\n", "app: get_hostname (main thread)", sync * 1000);
  std::printf("%-44s %10.1f\n", "echo: answered in the handler", handler * 1000);
  std::printf("%-44s %10.1f\n", "app: service_status (runtime task)", task * 1000);
  std::printf("%-44s %10.1f\n", "echo: answered after a worker-thread hop", hop * 1000);
  std::printf("main-thread command / in-handler echo: %.2fx (goal 1.5x)\n", sync / handler);
  std::printf("runtime command / worker-hop echo:     %.2fx (goal 1.5x)\n", task / hop);
  std::fflush(stdout);
  return 0;
}
