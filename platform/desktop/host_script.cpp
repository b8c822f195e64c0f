// The page-side half of the bridge, injected at document start into the top
// frame of pages of the application's origin.
#include <nlohmann/json.hpp>

#include "platform/desktop/shell.h"
#include "platform/json_text.h"

namespace platform::desktop {
namespace {

// __LABEL__ is replaced by the window label as a JSON string literal.
constexpr const char* kScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quillory;
  if (!channel || window.__QUILLORY_HOST__) return;
  const post = channel.postMessage.bind(channel);
  const own = Object.prototype.hasOwnProperty;
  // The web view drops a message nested much deeper than the host reads,
  // without ever answering it: such arguments are refused here with the
  // host's own text. Iterative, and each value is looked at again only from
  // deeper down, so shared and cyclic values end.
  const tooDeep = (args) => {
    const seen = new Map();
    const todo = [[args, 1]];
    while (todo.length) {
      const [v, depth] = todo.pop();
      if (v === null || typeof v !== "object") continue;
      if (depth > __MAX_DEPTH__) return true;
      if ((seen.get(v) || 0) >= depth) continue;
      seen.set(v, depth);
      for (const k of Object.keys(v)) todo.push([v[k], depth + 1]);
    }
    return false;
  };

  const host = {
    label: __LABEL__,
    invoke(cmd, args) {
      let sent;
      try {
        if (tooDeep(args)) return Promise.reject("invalid args for command " + String(cmd) + ": recursion limit exceeded");
        sent = post({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
      } catch (e) {
        return Promise.reject(String(e && e.message ? e.message : e));
      }
      return sent.then((r) => {
        if (r && own.call(r, "ok")) return r.ok;
        throw r && typeof r.err === "string" ? r.err : "invalid reply";
      });
    },
    __dispatch(name, payload) {
      const t = window.__QUILLORY_EVENTS__ && window.__QUILLORY_EVENTS__[name];
      if (t) for (const h of Object.values(t)) { try { h(payload); } catch (e) { console.error(e); } }
    },
  };
  Object.defineProperty(window, "__QUILLORY_HOST__", {
    value: Object.freeze(host), writable: false, configurable: false, enumerable: false,
  });

  // Frameless windows move by their drag areas; a double click there maximizes.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest("[data-quillory-drag-region]")) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    host.invoke(cmd).catch((err) => console.error(err));
  });

  // Links meant for a new browsing context leave through the shell plug-in.
  document.addEventListener("click", (e) => {
    if (!(e.target instanceof Element)) return;
    const a = e.target.closest("a");
    if (!a || a.target !== "_blank") return;
    const href = a.href;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    host.invoke("plugin:shell|open", { path: href }).catch((err) => console.error(err));
  }, true);
})();
)JS";

}  // namespace

std::string host_script(std::string_view label) {
  std::string script = kScript;
  const std::string marker = "__LABEL__";
  script.replace(script.find(marker), marker.size(), nlohmann::json(std::string(label)).dump());
  const std::string depth = "__MAX_DEPTH__";
  script.replace(script.find(depth), depth.size(), std::to_string(platform::text::kMaxJsonDepth));
  return script;
}

}  // namespace platform::desktop
