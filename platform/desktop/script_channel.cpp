/*
 * Serves a Unix socket through which a local client lists the windows, runs scripts in them and
 * takes snapshots. Each request is one line of JSON: on_incoming admits the client, on_line passes
 * its lines to handle, and the reply goes out through the connection's queue. Evaluations and
 * snapshots finish later in WebKit callbacks, which find their client through a Pending record.
 * Everything runs as callbacks of the GLib main loop, so the shared state has no lock. Connections
 * belong to the set in Impl, and pending operations hold only weak pointers to them.
 */
#include "platform/desktop/script_channel.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cairo.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/local_socket.h"
#include "platform/log.h"

namespace platform::desktop {
namespace {

constexpr const char* kLog = "platform::desktop::script_channel";

using nlohmann::json;

// The script runs as the body of an async function; its value goes back as
// JSON text (undefined as null) so that the reply keeps its structure.
std::string eval_body(const std::string& script) {
  // The inner function lets the script use return and await, and the outer one turns its value
  // into text: "return 1 + 1" gives "2". The line break after the script keeps a trailing line
  // comment from swallowing the closing brackets.
  return "return (async () => {\n"
         "  const r = await (async () => {\n" +
         script +
         "\n  })();\n"
         "  return JSON.stringify(r === undefined ? null : r);\n"
         "})();";
}

// The pipes' rule for the folder of a socket that others must not plant.
platform::Result<void> check_private_folder(const std::filesystem::path& folder) {
  // Only the not-private error gets its own text; the other errors are reported as a missing
  // folder.
  auto r = pipe::check_root_private(folder.string());
  if (r) return {};
  if (r.error() == make_error_code(pipe::PipeError::root_not_private)) {
    return platform::fail("script socket folder " + folder.string() + " is not a private folder of this user");
  }
  return platform::fail("script socket folder " + folder.string() + " is missing");
}

}  // namespace

struct ScriptChannel::Impl {
  // One client connection: reads request lines, writes reply lines in order.
  struct Conn : std::enable_shared_from_this<Conn> {
    // Set before the first read, since the callbacks use it to reach handle and the set of
    // connections.
    Impl* owner = nullptr;
    GSocketConnection* socket = nullptr;
    GDataInputStream* in = nullptr;
    GCancellable* cancel = g_cancellable_new();
    // The front entry is the one being written. GIO reads its bytes in place, so it must stay
    // unchanged until on_written removes it; adding at the back does not move it.
    std::deque<std::string> out;
    bool writing = false;

    ~Conn() {
      // A read still under way calls back later with a cancelled error, finds its weak pointer
      // expired and only cleans up.
      g_cancellable_cancel(cancel);
      g_io_stream_close(G_IO_STREAM(socket), nullptr, nullptr);
      g_object_unref(in);
      g_object_unref(socket);
      g_object_unref(cancel);
    }

    void read_next() {
      // The weak pointer on the heap is freed by on_line. One read at a time is under way, because
      // the next starts only after the last has finished.
      g_data_input_stream_read_line_async(in, G_PRIORITY_DEFAULT, cancel, &Conn::on_line,
                                          new std::weak_ptr<Conn>(weak_from_this()));
    }

    static void on_line(GObject* src, GAsyncResult* res, gpointer data) {
      std::unique_ptr<std::weak_ptr<Conn>> weak(static_cast<std::weak_ptr<Conn>*>(data));
      GError* err = nullptr;
      gsize len = 0;
      // Finished before the connection is looked for, so that the line or the error can be freed
      // even when the client is gone.
      char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(src), res, &len, &err);
      auto self = weak->lock();
      if (!self) {
        g_free(line);
        g_clear_error(&err);
        return;
      }
      if (!line) {
        // End of stream, a read error or text that is not UTF-8: the client goes.
        if (err && !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          QLOG_WARN(kLog, "script channel client dropped: {}", err->message);
        }
        g_clear_error(&err);
        // The local shared pointer keeps the connection alive until this function returns; its
        // destructor then closes the socket.
        self->owner->conns.erase(self);
        return;
      }
      std::string text(line, len);
      g_free(line);
      self->owner->handle(self, text);
      // Reading goes on without waiting for WebKit, so a quick request can be answered before an
      // earlier slow one. Clients match replies by id.
      self->read_next();
    }

    void send(const json& reply) {
      // Without indentation the text holds no raw line break, so one reply is one line. Invalid
      // UTF-8 is replaced, where the default handler would throw.
      out.push_back(reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
      // When a write is under way, on_written picks up the new entry after the ones before it.
      if (!writing) write_next();
    }

    void write_next() {
      if (out.empty()) {
        writing = false;
        return;
      }
      writing = true;
      GOutputStream* os = g_io_stream_get_output_stream(G_IO_STREAM(socket));
      g_output_stream_write_all_async(os, out.front().data(), out.front().size(), G_PRIORITY_DEFAULT, cancel,
                                      &Conn::on_written, new std::weak_ptr<Conn>(weak_from_this()));
    }

    static void on_written(GObject* src, GAsyncResult* res, gpointer data) {
      std::unique_ptr<std::weak_ptr<Conn>> weak(static_cast<std::weak_ptr<Conn>*>(data));
      GError* err = nullptr;
      const gboolean ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(src), res, nullptr, &err);
      g_clear_error(&err);
      auto self = weak->lock();
      if (!self) return;
      // A failed write drops the client together with its queued replies.
      if (!ok) {
        self->owner->conns.erase(self);
        return;
      }
      self->out.pop_front();
      self->write_next();
    }
  };

  // A request waiting for WebKit: its client (which may be gone by then) and id.
  struct Pending {
    std::weak_ptr<Conn> conn;
    json id;
    std::string path;

    // Adds the id of the request to the reply, or drops the reply when the client has left.
    void answer(json reply) {
      if (auto c = conn.lock()) {
        reply["id"] = id;
        c->send(reply);
      }
    }
  };

  Shell& shell;
  std::string path;
  GSocketService* service = nullptr;
  gulong incoming_handler = 0;
  std::set<std::shared_ptr<Conn>> conns;

  Impl(Shell& s, std::string p) : shell(s), path(std::move(p)) {}

  ~Impl() {
    // The service is null when start could not bind. The path is then left alone, since no socket
    // of this object is there.
    if (service) {
      // The handler holds a raw pointer to this object, so it is disconnected before anything is
      // torn down.
      g_signal_handler_disconnect(service, incoming_handler);
      g_socket_service_stop(service);
      g_socket_listener_close(G_SOCKET_LISTENER(service));
      g_object_unref(service);
      ::unlink(path.c_str());
    }
    conns.clear();
  }

  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only processes of this user (or root) may drive the program: the pipes' rule.
    const auto peer = pipe::peer_credentials(g_socket_get_fd(g_socket_connection_get_socket(connection)));
    if (!peer || !pipe::peer_is_trusted(*peer)) {
      QLOG_WARN(kLog, "script channel client of another user refused");
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      // TRUE marks the connection as handled and stops further handlers of the signal.
      return TRUE;
    }
    auto conn = std::make_shared<Conn>();
    conn->owner = self;
    // The signal only lends the connection, so a reference is taken here; the destructor of Conn
    // gives it back.
    conn->socket = G_SOCKET_CONNECTION(g_object_ref(connection));
    conn->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    // Only a line feed ends a request. A carriage return before it stays in the text, where JSON
    // reads it as white space.
    g_data_input_stream_set_newline_type(conn->in, G_DATA_STREAM_NEWLINE_TYPE_LF);
    self->conns.insert(conn);
    conn->read_next();
    return TRUE;
  }

  void handle(const std::shared_ptr<Conn>& conn, const std::string& line) {
    // Parsing without exceptions turns bad text into a discarded value, which is answered with a
    // null id because none could be read.
    auto req = json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
      conn->send({{"id", nullptr}, {"error", "invalid request: not a JSON object"}});
      return;
    }
    // The id may be any JSON value and is echoed as it came; a missing one becomes null.
    const json id = req.contains("id") ? req["id"] : json(nullptr);
    auto fail = [&](const std::string& text) { conn->send({{"id", id}, {"error", text}}); };
    // An op that is missing or not a text becomes empty and ends as an unknown op below.
    const std::string op = req.contains("op") && req["op"].is_string() ? req["op"].get<std::string>() : "";
    if (op == "windows") return conn->send({{"id", id}, {"ok", windows()}});
    if (op != "eval" && op != "snapshot") return fail("unknown op \"" + op + "\"");
    if (!req.contains("window") || !req["window"].is_string()) return fail("window must be a text");
    const auto label = req["window"].get<std::string>();
    WebKitWebView* view = shell.web_view_for_test(label);
    if (!view) return fail("window " + label + " not found");
    // Owned by the WebKit callback once the call is made. Until then, each early return has to
    // delete it.
    auto* pending = new Pending{conn, id, {}};
    if (op == "eval") {
      if (!req.contains("script") || !req["script"].is_string()) {
        delete pending;
        return fail("script must be a text");
      }
      const std::string body = eval_body(req["script"].get<std::string>());
      // No world name is given, so the script runs in the page's own world and sees its globals.
      // The length of -1 means the text ends at its zero byte.
      webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     &Impl::on_evaluated, pending);
      return;
    }
    if (!req.contains("path") || !req["path"].is_string() || req["path"].get<std::string>().empty()) {
      delete pending;
      return fail("path must be a text");
    }
    pending->path = req["path"].get<std::string>();
    // Captures the part of the page in view, not its full scroll height.
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &Impl::on_snapshot, pending);
  }

  json windows() const {
    json list = json::array();
    for (const auto& label : shell.labels()) {
      auto visible = shell.is_visible(label);
      auto pos = shell.outer_position(label);
      auto size = shell.outer_size(label);
      // A window for which one of the three lookups gives nothing is left out rather than listed
      // with gaps.
      if (!visible || !pos || !size) continue;
      list.push_back({{"label", label},
                      {"visible", *visible},
                      {"x", pos->x},
                      {"y", pos->y},
                      {"width", size->width},
                      {"height", size->height}});
    }
    return list;
  }

  static void on_evaluated(GObject* obj, GAsyncResult* res, gpointer data) {
    // Takes the record back from the raw pointer, so it is freed on every way out.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
    if (!v) {
      pending->answer({{"error", err ? err->message : "the script failed"}});
      g_clear_error(&err);
      return;
    }
    // JSON.stringify gives undefined for a function, for example; such a result is no string and
    // is reported as null.
    char* text = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
    auto value = json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    g_object_unref(v);
    if (value.is_discarded()) return pending->answer({{"error", "the script's result is not JSON"}});
    // Parsed first so that the value is embedded as JSON and not as quoted text: with id 7, "2" is
    // sent as {"id":7,"ok":2}.
    pending->answer({{"ok", std::move(value)}});
  }

  static void on_snapshot(GObject* obj, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* err = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
    if (!surface) {
      pending->answer({{"error", std::string("snapshot failed: ") + (err ? err->message : "unknown")}});
      g_clear_error(&err);
      return;
    }
    // The status and the sizes are taken before the surface is destroyed, so the failure and
    // success replies below need no clean-up of their own.
    const cairo_status_t st = cairo_surface_write_to_png(surface, pending->path.c_str());
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    cairo_surface_destroy(surface);
    if (st != CAIRO_STATUS_SUCCESS) {
      return pending->answer({{"error", std::string("writing the PNG failed: ") + cairo_status_to_string(st)}});
    }
    pending->answer({{"ok", {{"width", width}, {"height", height}}}});
  }
};

platform::Result<std::unique_ptr<ScriptChannel>> ScriptChannel::start(Shell& shell, const std::string& socket_path) {
  const std::filesystem::path p(socket_path);
  if (!p.is_absolute()) return platform::fail("script socket path must be absolute");
  if (auto r = check_private_folder(p.parent_path()); !r) return std::unexpected(r.error());
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as taken even when it points to a
  // socket. A leftover socket is removed, because binding to an existing path fails.
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return platform::fail("script socket path " + socket_path + " is taken");
    ::unlink(p.c_str());
  }
  auto impl = std::make_unique<Impl>(shell, socket_path);
  impl->service = g_socket_service_new();
  GSocketAddress* addr = g_unix_socket_address_new(socket_path.c_str());
  GError* err = nullptr;
  const gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), addr, G_SOCKET_TYPE_STREAM,
                                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  g_object_unref(addr);
  if (!ok) {
    std::string msg = err ? err->message : "unknown";
    g_clear_error(&err);
    g_object_unref(impl->service);
    // Tells the destructor of Impl that nothing was bound, so it neither releases the service
    // again nor unlinks the path.
    impl->service = nullptr;
    return platform::fail("script socket " + socket_path + ": " + msg);
  }
  // The folder already keeps others out; the socket's own mode says so too.
  ::chmod(p.c_str(), 0600);
  // The raw pointer stays good after the move below, since moving a unique_ptr leaves the object
  // in place.
  impl->incoming_handler = g_signal_connect(impl->service, "incoming", G_CALLBACK(&Impl::on_incoming), impl.get());
  g_socket_service_start(impl->service);
  QLOG_INFO(kLog, "script channel listening on {}", socket_path);
  return std::unique_ptr<ScriptChannel>(new ScriptChannel(std::move(impl)));
}

ScriptChannel::ScriptChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs its full type to delete it.
ScriptChannel::~ScriptChannel() = default;

std::unique_ptr<ScriptChannel> script_channel_from_env(Shell& shell) {
  const char* path = std::getenv("QUILLORY_TEST_SCRIPT_SOCKET");
  // An unset or empty variable means no channel and is not logged. A failed start is logged and
  // gives null as well, so the caller sees no difference.
  if (!path || !*path) return nullptr;
  auto channel = ScriptChannel::start(shell, path);
  if (!channel) {
    QLOG_ERROR(kLog, "script channel not started: {}", channel.error().message);
    return nullptr;
  }
  return std::move(*channel);
}

}  // namespace platform::desktop
