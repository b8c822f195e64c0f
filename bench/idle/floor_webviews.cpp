// The idle floor of the windows: the least GTK + WebKitGTK program with the
// program's web views (one web context, as the shell has), each showing a
// small static page; the main window shown, the others realized and hidden.
// The program has three windows; once its front end has loaded it has closed
// the splash screen, so two remain.
//
//   idle_floor_webviews [views=3]
//
// Prints "READY" once the pages have loaded, then runs until killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title>"
    "<style>body{font-family:sans-serif;background:#111;color:#eee}</style></head>"
    "<body><h1>Idle</h1><p>A static page.</p></body></html>";

int views = 3;
int loaded = 0;

void on_load(WebKitWebView*, WebKitLoadEvent e, gpointer) {
  if (e == WEBKIT_LOAD_FINISHED && ++loaded == views) {
    std::puts("READY");
    std::fflush(stdout);
  }
}

GtkWidget* window(WebKitWebContext* ctx, const char* title, int w, int h) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title);
  gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(win);
  webkit_web_view_load_html(view, kPage, "about:blank");
  return win;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc > 1) views = std::atoi(argv[1]);
  if (views < 1 || views > 3) {
    std::fprintf(stderr, "usage: %s [views=1..3]\n", argv[0]);
    return 2;
  }
  WebKitWebContext* ctx = webkit_web_context_new();
  GtkWidget* main_window = window(ctx, "floor main", 800, 500);
  if (views > 1) window(ctx, "floor notifications", 360, 10);
  if (views > 2) window(ctx, "floor splashscreen", 600, 100);
  gtk_widget_show(main_window);
  g_signal_connect(main_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
