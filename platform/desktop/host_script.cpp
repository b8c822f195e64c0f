// The page-side halves of the bridge, injected at document start into the top
// frame of pages of the application's origin only.
//
// The message handler lives in a script world of its own: no script of a
// page, and nothing in any sub-frame, can reach it. Only the bridge script
// below runs in that world, and WebKit injects it into top frames of the
// application's origin alone, so every message the host receives was sent by
// the application's own top-level page. The page's world talks to it through
// DOM events on the shared document, carrying text only (objects do not cross
// worlds); sub-frames of another or an opaque origin cannot touch the top
// document.
#include <nlohmann/json.hpp>

#include "platform/desktop/page_call.h"
#include "platform/desktop/shell.h"
#include "platform/json_text.h"

namespace platform::desktop {
namespace {

// Runs in the bridge's world. A call arrives as "<id>:<json>", its answer
// leaves as "<id>:<json>" (the host's envelope, passed on untouched).
constexpr const char* kBridgeScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quillory;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const doc = document;
  const send = (id, envelope) =>
    doc.dispatchEvent(new CustomEvent("quillory-bridge-reply", { detail: id + ":" + envelope }));
  // A call text longer than the host reads is answered here, with the
  // host's text: carried over to the host it would hold up its main thread.
  const tooLarge = (call) => {
    const named = /^\{"cmd":("(?:[^"\\]|\\.)*")/.exec(call.slice(0, __CALL_HEAD__));
    let cmd = null;
    try { cmd = named && JSON.parse(named[1]); } catch (err) {}
    const cause = "message exceeds __MAX_CALL__ bytes";
    return typeof cmd === "string" ? "invalid args for command " + cmd + ": " + cause : "invalid call: " + cause;
  };
  doc.addEventListener("quillory-bridge-call", (e) => {
    const text = e.detail;
    if (typeof text !== "string") return;
    const colon = text.indexOf(":");
    if (colon <= 0) return;
    const id = text.slice(0, colon);
    const call = text.slice(colon + 1);
    // UTF-16 units: never more than the UTF-8 bytes the host counts.
    if (call.length > __MAX_CALL__) return send(id, JSON.stringify({ err: tooLarge(call) }));
    let sent;
    try {
      sent = post(call);
    } catch (err) {
      return send(id, JSON.stringify({ err: String(err && err.message ? err.message : err) }));
    }
    sent.then((r) => send(id, typeof r === "string" ? r : "null"),
              (err) => send(id, JSON.stringify({ err: String(err && err.message ? err.message : err) })));
  });
})();
)JS";

// Runs in the page's world. __LABEL__ is replaced by the window label as a
// JSON string literal.
constexpr const char* kScript = R"JS((() => {
  if (window.__QUILLORY_HOST__) return;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const own = Object.prototype.hasOwnProperty;
  // Arguments nested deeper than the host reads are refused here with the
  // host's own text (the page's JSON text would otherwise fail with the
  // engine's stack error). Iterative, and each value is looked at again only from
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
  const pending = new Map();
  let next = 0;
  doc.addEventListener("quillory-bridge-reply", (e) => {
    const text = e.detail;
    if (typeof text !== "string") return;
    const colon = text.indexOf(":");
    const id = Number(text.slice(0, colon));
    const settle = pending.get(id);
    if (!settle) return;
    pending.delete(id);
    let r;
    try {
      r = parse(text.slice(colon + 1));
    } catch (err) {
      return settle.reject("invalid reply");
    }
    if (r && own.call(r, "ok")) return settle.resolve(r.ok);
    settle.reject(r && typeof r.err === "string" ? r.err : "invalid reply");
  });

  const host = {
    label: __LABEL__,
    invoke(cmd, args) {
      let text;
      try {
        if (tooDeep(args)) return Promise.reject("invalid args for command " + String(cmd) + ": recursion limit exceeded");
        text = stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
      } catch (e) {
        return Promise.reject(String(e && e.message ? e.message : e));
      }
      const id = ++next;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        dispatch.call(doc, new Custom("quillory-bridge-call", { detail: id + ":" + text }));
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

std::string bridge_script() {
  std::string script = kBridgeScript;
  for (const auto& [marker, value] : {std::pair<std::string, std::size_t>{"__MAX_CALL__", kMaxCallBytes},
                                      {"__CALL_HEAD__", kCallHeadBytes}}) {
    for (auto at = script.find(marker); at != std::string::npos; at = script.find(marker)) {
      script.replace(at, marker.size(), std::to_string(value));
    }
  }
  return script;
}

}  // namespace platform::desktop
