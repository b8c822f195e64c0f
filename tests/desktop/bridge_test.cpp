// The bridge in a real WebKit web view: calls from a page of the application's
// origin and their answers, the exact rejection texts, events with awkward
// payloads, pages of other origins, sub-frames, and a web process that ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/runtime.h"
#include "src/lib/acl.h"
#include "src/lib/command_bodies.h"
#include "src/lib/lib.h"
#include "tests/desktop/shell_harness.h"

namespace {

using namespace desktop_test;
using nlohmann::json;

// settle turns a promise into {ok: value} or {err: error}, so a rejected call becomes data to
// compare and the script carries on to the next one. The report goes last, after the "tricky"
// listener stands in __QUILLORY_EVENTS__, because the test emits that event when the report
// arrives.
constexpr const char* kBridgePage = R"HTML(<!doctype html><meta charset="utf-8"><body><script>
(async () => {
  const H = window.__QUILLORY_HOST__;
  const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
  const out = { label: H.label, frozen: Object.isFrozen(H) };
  out.version = await settle(H.invoke("plugin:app|version"));
  out.identifier = await settle(H.invoke("plugin:app|identifier"));
  out.name = await settle(H.invoke("plugin:app|name"));
  out.unknown = await settle(H.invoke("Echo"));
  out.acl = await settle(H.invoke("plugin:window|maximize"));
  out.echo = await settle(H.invoke("echo", { text: "a\"b\\c", n: 7 }));
  out.noargs = await settle(H.invoke("echo"));
  out.task = await settle(H.invoke("task_echo", { text: "from the runtime" }));
  out.failure = await settle(H.invoke("fail", { text: "it failed: \u2028 ü" }));
  out.scope = await settle(H.invoke("plugin:shell|open", { path: "file:///etc/passwd" }));
  out.scope_short = await settle(H.invoke("plugin:shell|open", { path: "mailto:a" }));
  out.unsupported = await settle(H.invoke("plugin:window|theme"));
  window.__QUILLORY_EVENTS__ = {};
  const id = await H.invoke("plugin:event|listen", { event: "tricky" });
  window.__QUILLORY_EVENTS__.tricky = { [id]: (p) => { H.invoke("event_seen", { payload: p, keys: Object.keys(p) }); } };
  out.listen_id = typeof id;
  await H.invoke("report", out);
})();
</script></body>)HTML";

// A page outside the application: the injected host object is absent and the
// message handler cannot be reached from the page's scripts.
constexpr const char* kForeignPage =
    "data:text/html,<script>window.__outcome='pending';window.__hasHost=typeof window.__QUILLORY_HOST__;"
    "try{window.webkit.messageHandlers.quillory.postMessage({cmd:'echo',args:{}})"
    ".then(r=>window.__outcome='resolved '+JSON.stringify(r),e=>window.__outcome='rejected '+e);}"
    "catch(e){window.__outcome='threw '+e;}</script>";

// Keys out of order on purpose: the text is delivered as it is.
std::string tricky_text() {
  // ordered_json keeps the order of insertion where json sorts by key. With json the text would
  // begin with "a" instead of "z", and the key order seen by the page could not show whether the
  // text was rebuilt on its way.
  nlohmann::ordered_json t;
  t["z"] = 1;
  t["quote"] = "say \"hi\"";
  t["backslash"] = "a\\b\\\\c";
  // A closing script tag inside a value: it has to arrive as plain characters, which holds only if
  // the payload is never read as markup.
  t["script"] = "</script><script>window.__pwned=1</script>";
  // Both are valid unescaped in a JSON string, but JavaScript before ES2019 took them for line
  // ends inside a string literal. dump() leaves them unescaped by default.
  t["separators"] = "\u2028\u2029";  // raw in the text
  t["text"] = "ünïcödé 日本 😀";
  t["a"] = json::array({nullptr, true, 1.5});
  return t.dump();
}

TEST(DesktopBridge, PageCallsEventsAndOtherOrigins) {
  Harness h({window("main", "/bridge", true), window("notifications", "/other", false)});
  h.pages["/bridge"] = kBridgePage;
  h.pages["/other"] = "<!doctype html><p>other</p>";
  // plugin:window|maximize is left out so that the page meets the ACL refusal. shell|open and
  // window|theme are granted so that their failures come from a later stage: the scope check and
  // the missing support. Plain commands such as echo need no entry.
  h.granted = {"plugin:app|version", "plugin:app|identifier", "plugin:app|name", "plugin:event|listen",
               "plugin:shell|open", "plugin:window|theme"};
  json report, seen;
  std::vector<std::string> callers;
  // Returning false means the command is unknown here, and the page then gets "Command Echo not
  // found": names are compared with their case. The caller's label is recorded before the name is
  // looked at, so unknown commands count too.
  h.dispatch = [&](Call& c) {
    callers.push_back(c.window);
    if (c.cmd == "echo") {
      // resolve takes JSON text, so the dumped arguments reach the page as an object again. This
      // is also why an empty answer below is the text "null".
      c.reply->resolve(c.args.dump());
    } else if (c.cmd == "task_echo") {
      // Answered from a runtime thread: the reply hops back on its own.
      platform::spawn(h.runtime(), [reply = c.reply, args = c.args]() -> platform::awaitable<void> {
        // Works on the copies of reply and args captured by the lambda, since the handler that was
        // given c may have returned by the time this runs.
        reply->resolve(args.dump());
        co_return;
      }, "test", "task_echo");
    } else if (c.cmd == "fail") {
      // reject takes the bare message, unlike resolve: the page receives these characters as the
      // error, with no JSON quoting round them.
      c.reply->reject(c.args["text"].get<std::string>());
    } else if (c.cmd == "report") {
      report = c.args;
      c.reply->resolve("null");
      // Emitted from a runtime thread, text kept as it is (key order).
      platform::asio::post(h.runtime(), [app = h.app] { (void)app->emit_json_text("tricky", tricky_text()); });
    } else if (c.cmd == "event_seen") {
      // The last link of a chain: the report triggers the event, the event's listener calls
      // event_seen. Waiting for seen therefore covers report as well.
      seen = c.args;
      c.reply->resolve("null");
    } else {
      return false;
    }
    return true;
  };
  h.then([&] { return !seen.is_null(); });
  std::string foreign, main_href;
  h.then([&] { return h.shell->load_unchecked_for_test("notifications", kForeignPage).has_value(); });
  // Until the foreign page's script has tried the handler.
  h.ask("notifications", "[window.__outcome, window.__hasHost]", [&](const std::string& r) {
    // The answer is the JSON text of an array. While it begins with ["pending the step returns
    // false and the page is asked again. "re" matches both "resolved" and "rejected", so an
    // unwanted outcome also ends the wait and fails in the checks below, with its text shown.
    if (!r.starts_with("[\"threw") && !r.starts_with("[\"re")) return false;
    foreign = r;
    return true;
  });
  // Navigation away from the application is refused, to a blank page too:
  // the page (and its marker) stays through every attempt.
  h.then([&] {
    // A property of the window object is lost when another document replaces the page, so finding
    // it at the end shows that no navigation went through, not even one that came back to the same
    // address.
    h.shell->evaluate_for_test("main", "(window.__stays = 1)", [](std::string) {});
    return true;
  });
  platform::log::Capture logs;
  // Counts the refusals instead of looking for one, because messages of earlier attempts stay in
  // the capture: for the second address the count has to go from 1 to 2.
  const auto refusals = [&logs] {
    const auto m = logs.messages();
    return std::count(m.begin(), m.end(), "navigation of window main away from the application refused");
  };
  for (const char* away : {"https://example.invalid/", "about:blank", "about:srcdoc"}) {
    // Shared by the two steps of one address and held by both, since they outlive this round of
    // the loop. The count is taken when the first step runs, not when it is queued; -1 is just the
    // value before that.
    auto before = std::make_shared<std::ptrdiff_t>(-1);
    h.then([&h, &refusals, away, before] {
      *before = refusals();
      // The comma expression yields 1, so the evaluation has a plain result whatever becomes of
      // the assignment.
      h.shell->evaluate_for_test("main", std::string("(location.href = '") + away + "', 1)", [](std::string) {});
      return true;
    });
    // Holds back the next address until this one has been refused; otherwise one refusal could be
    // credited to another attempt.
    h.then([&refusals, before] { return refusals() > *before; });
  }
  h.then([&] {
    // Address and marker are read in one evaluation, so both belong to the same document.
    h.shell->evaluate_for_test("main", "location.href + ' ' + window.__stays", [&](std::string r) { main_href = r; });
    return true;
  });
  h.then([&] { return !main_href.empty(); });
  ASSERT_EQ(h.run(), 0) << "report: " << report.dump() << " seen: " << seen.dump();

  EXPECT_EQ(report["label"], "main");
  EXPECT_EQ(report["frozen"], true);
  EXPECT_EQ(report["version"], json({{"ok", "0.9.0"}}));
  EXPECT_EQ(report["identifier"], json({{"ok", "in.quillory.app"}}));
  EXPECT_EQ(report["name"], json({{"ok", "Quillory Streamer"}}));
  EXPECT_EQ(report["unknown"], json({{"err", "Command Echo not found"}}));
  EXPECT_EQ(report["acl"], json({{"err", "Command plugin:window|maximize not allowed by ACL"}}));
  EXPECT_EQ(report["echo"]["ok"], json({{"text", "a\"b\\c"}, {"n", 7}}));
  // A call without arguments reaches the handler as an empty object, not as null.
  EXPECT_EQ(report["noargs"]["ok"], json::object());
  EXPECT_EQ(report["task"]["ok"], json({{"text", "from the runtime"}}));
  EXPECT_EQ(report["failure"], json({{"err", "it failed: \u2028 ü"}}));
  const std::string scope_text =
      R"(Scoped command argument at position 0 was found, but failed regex validation ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
  EXPECT_EQ(report["scope"], json({{"err", scope_text}}));
  EXPECT_EQ(report["scope_short"], json({{"err", scope_text}}));
  EXPECT_TRUE(report["unsupported"].contains("err"));
  EXPECT_EQ(report["listen_id"], "number");

  // Parsing into json sorts the keys, so this compares values alone; the order of the keys is
  // checked by the next statement.
  EXPECT_EQ(seen["payload"], json::parse(tricky_text()));
  EXPECT_EQ(seen["keys"], json({"z", "quote", "backslash", "script", "separators", "text", "a"}));

  // The page of another origin: no host object, no handler, never dispatched.
  const json outcome = json::parse(foreign, nullptr, false);
  // Parsing without exceptions gives a discarded value for bad text, which is not an array. The
  // assertion then stops the test with the raw text before the elements are read.
  ASSERT_TRUE(outcome.is_array() && outcome.size() == 2) << foreign;
  EXPECT_TRUE(outcome[0].get<std::string>().starts_with("threw TypeError")) << foreign;
  EXPECT_EQ(outcome[1], "undefined");
  // The foreign page sits in the window "notifications", so a call of its that got through would
  // have left that label here.
  for (const auto& who : callers) EXPECT_EQ(who, "main");
  EXPECT_EQ(main_href, R"("quillory://localhost/bridge 1")");
}

}  // namespace

namespace {

using namespace desktop_test;
using nlohmann::json;
namespace acl = vexaloft_host_v2_lib::acl;

// Loaded by two windows, so the report carries the label to tell them apart. The token is stored
// and read back in main alone, in that order, with non-ASCII text to show that it survives the
// round trip.
constexpr const char* kRealPage = R"HTML(<!doctype html><meta charset="utf-8"><body><script>
(async () => {
  const H = window.__QUILLORY_HOST__;
  const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
  const out = {};
  out.resize_negative = await settle(H.invoke("resize_notifications", { height: -1 }));
  out.resize_text = await settle(H.invoke("resize_notifications", { height: "300" }));
  out.resize_missing = await settle(H.invoke("resize_notifications", {}));
  out.resize_ok = await settle(H.invoke("resize_notifications", { height: 300 }));
  out.hostname = await settle(H.invoke("get_hostname", { ignored: 1 }));
  out.case = await settle(H.invoke("Show_window"));
  out.blank = await settle(H.invoke("show_window "));
  out.splash = await settle(H.invoke("update_splash_progress", { phase: "", progress: 150 }));
  if (H.label === "main") {
    out.store = await settle(H.invoke("store_api_token", { token: "a t\u00f6ken \u65e5\u672c" }));
    out.token = await settle(H.invoke("get_api_token"));
  }
  out.maximize = await settle(H.invoke("plugin:window|maximize"));
  out.set_size = await settle(H.invoke("plugin:window|set_size"));
  out.is_visible = await settle(H.invoke("plugin:window|is_visible"));
  out.listen = await settle(H.invoke("plugin:event|listen", { event: "x" }));
  await H.invoke("report", { who: H.label, out });
})();
</script></body>)HTML";

// The program's own dispatcher, command bodies and permission list behind the
// bridge; a window labelled outside the list may call no plug-in command.
TEST(DesktopBridge, RealDispatcherAndPermissionList) {
  Harness h({window("main", "/real", true), window("notifications", "/blank", false),
             window("stranger", "/real", false)});
  h.pages["/real"] = kRealPage;
  h.pages["/blank"] = "<!doctype html>";
  const auto permissions = acl::build_permission_list(acl::build_permission_catalogue());
  // The decision comes from the program's permission list here, not from a set of granted names as
  // in the test above.
  h.allows = [&](std::string_view label, std::string_view key) {
    return acl::check_command(permissions, key, label, label, acl::CallOrigin{}).may_run();
  };
  h.app->states().manage(std::make_shared<vexaloft_host_v2_lib::SetupState>());
  auto real = vexaloft_host_v2_lib::app_dispatcher(std::make_shared<vexaloft_host_v2_lib::ShellCommandBodies>(h.app),
                                                   h.runtime());
  std::map<std::string, json> reports;
  h.dispatch = [&](Call& c) {
    // The test answers the report itself and hands on the rest together with the dispatcher's
    // return value, so a name that the dispatcher does not know still ends in the "not found"
    // text.
    if (c.cmd != "report") return real(c);
    reports[c.args["who"]] = c.args["out"];
    c.reply->resolve("null");
    return true;
  };
  // Two of the three windows load /real, main and stranger; the notifications page is blank and
  // sends nothing.
  h.then([&] { return reports.size() == 2; });
  ASSERT_EQ(h.run(), 0);

  const json& m = reports["main"];
  // For a negative number and for a string just this prefix is compared, leaving the wording of
  // the conversion error open. The missing key has a fixed text and is compared in full.
  const std::string prefix = "invalid args `height` for command `resize_notifications`: ";
  EXPECT_TRUE(m["resize_negative"]["err"].get<std::string>().starts_with(prefix)) << m.dump();
  EXPECT_TRUE(m["resize_text"]["err"].get<std::string>().starts_with(prefix)) << m.dump();
  EXPECT_EQ(m["resize_missing"]["err"], prefix + "command resize_notifications missing required key height");
  EXPECT_EQ(m["resize_ok"], json({{"ok", nullptr}}));
  EXPECT_TRUE(m["hostname"]["ok"].is_string()) << m.dump();
  EXPECT_EQ(m["case"]["err"], "Command Show_window not found");
  // The two spaces are intended: the name was sent with a trailing blank, is not trimmed, and is
  // quoted as it came.
  EXPECT_EQ(m["blank"]["err"], "Command show_window  not found");
  EXPECT_EQ(m["splash"], json({{"ok", nullptr}}));
  // Token commands reach the session's Secret Service.
  EXPECT_EQ(m["store"], json({{"ok", nullptr}})) << m.dump();
  EXPECT_EQ(m["token"], json({{"ok", "a t\u00f6ken \u65e5\u672c"}})) << m.dump();
  EXPECT_EQ(m["maximize"]["err"], "Command plugin:window|maximize not allowed by ACL");
  EXPECT_EQ(m["set_size"]["err"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(m["is_visible"], json({{"ok", true}}));
  EXPECT_TRUE(m["listen"]["ok"].is_number());

  const json& s = reports["stranger"];
  EXPECT_EQ(s["listen"]["err"], "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(s["is_visible"]["err"], "Command plugin:window|is_visible not allowed by ACL");
  // get_hostname is no plug-in command, so the permission list does not keep it from a window
  // outside the list.
  EXPECT_TRUE(s["hostname"]["ok"].is_string());
}

// Arguments nested deeper than the host reads: every call is answered, with
// the depth error, whether the page's half of the bridge or the host sees it.
constexpr const char* kDeepPage = R"HTML(<!doctype html><meta charset="utf-8"><body><script>
(async () => {
  const H = window.__QUILLORY_HOST__;
  // Past the page's check: the call goes to the bridge's own world as text,
  // as the page's half would send it; resolves with the host's envelope.
  let rawId = 1000000;
  const rawText = (text) => new Promise((resolve) => {
    const id = String(++rawId);
    const onReply = (e) => {
      if (typeof e.detail !== "string" || !e.detail.startsWith(id + ":")) return;
      document.removeEventListener("quillory-bridge-reply", onReply);
      resolve(JSON.parse(e.detail.slice(id.length + 1)));
    };
    document.addEventListener("quillory-bridge-reply", onReply);
    document.dispatchEvent(new CustomEvent("quillory-bridge-call", { detail: id + ":" + text }));
  });
  const raw = (cmd, argsText) => rawText('{"cmd":' + JSON.stringify(cmd) + ',"args":' + argsText + '}');
  const deepText = (n, open, close) => '{"x":' + open.repeat(n) + close.repeat(n) + '}';
  // deep(n) nests n + 1 objects; as {x: deep(n)} the arguments nest n + 2.
  const deep = (n) => { let v = {}; for (let i = 0; i < n; i++) v = { a: v }; return v; };
  const deepArray = (n) => { let v = []; for (let i = 0; i < n; i++) v = [v]; return v; };
  const cyclic = {}; cyclic.self = cyclic;
  const settle = (p) => Promise.race([p.then((ok) => ({ ok }), (err) => ({ err: String(err) })),
    new Promise((r) => setTimeout(() => r({ unanswered: true }), 60000))]);
  const out = {};
  out.at_limit = await settle(H.invoke("get_hostname", { x: deep(126) }));
  out.beyond = await settle(H.invoke("get_hostname", { x: deep(127) }));
  out.objects_200k = await settle(H.invoke("get_hostname", { x: deep(200000) }));
  out.arrays_200k = await settle(H.invoke("get_hostname", { x: deepArray(200000) }));
  out.cyclic = await settle(H.invoke("get_hostname", { c: cyclic }));
  out.plugin = await settle(H.invoke("plugin:app|version", { x: deep(127) }));
  // Posted past the page's check: the host answers the same.
  out.raw_task = await settle(raw("get_api_token", deepText(300, '{"a":', "}").replace('{"a":}', "{}")));
  out.raw_plugin = await settle(raw("plugin:app|version", deepText(300, "[", "]")));
  out.raw_ok = await settle(raw("plugin:app|version", JSON.stringify({ x: deep(126) })));
  // Far deeper than any stack, and far larger than any call: refused before
  // anything of them is built (the largest before they leave the page's web
  // process; a text of few characters but many bytes, by the host).
  out.raw_20k = await settle(raw("get_hostname", deepText(20000, '{"a":', "}").replace('{"a":}', "{}")));
  out.raw_2m = await settle(raw("get_hostname", deepText(2000000, "[", "]")));
  out.raw_wide = await settle(raw("get_hostname", JSON.stringify({ x: "\u00e9".repeat(600000) })));
  const big = "i".repeat(120 * 1024 * 1024);
  out.raw_big = await settle(raw("accept_client", JSON.stringify({ clientId: big })));
  out.big = await settle(H.invoke("accept_client", { clientId: big }));
  out.raw_big_args_first = await settle(rawText('{"args":' + JSON.stringify({ clientId: big }) + ',"cmd":"accept_client"}'));
  await H.invoke("report", { out });
})();
</script></body>)HTML";

TEST(DesktopBridge, ArgumentsNestedTooDeepOrTooLargeAreRefused) {
  Harness h({window("main", "/deep", true), window("notifications", "/blank", false)});
  h.pages["/deep"] = kDeepPage;
  h.pages["/blank"] = "<!doctype html>";
  h.granted = {"plugin:app|version"};
  h.app->states().manage(std::make_shared<vexaloft_host_v2_lib::SetupState>());
  auto real = vexaloft_host_v2_lib::app_dispatcher(std::make_shared<vexaloft_host_v2_lib::ShellCommandBodies>(h.app),
                                                   h.runtime());
  json out;
  h.dispatch = [&](Call& c) {
    // Everything but the report goes to the program's own dispatcher, so at_limit gets a real host
    // name as its answer.
    if (c.cmd != "report") return real(c);
    out = c.args["out"];
    c.reply->resolve("null");
    return true;
  };
  h.then([&] { return !out.is_null(); });
  // The main thread still answers: a call from the other window.
  std::string other;
  // Queued after the wait for the report, when the oversized calls have been answered. If they had
  // blocked the main thread, other would stay empty and the run would not end with 0.
  h.then([&] {
    h.shell->evaluate_for_test("notifications", "await window.__QUILLORY_HOST__.invoke('plugin:app|version')",
                               [&](std::string r) { other = r; });
    return true;
  });
  h.then([&] { return !other.empty(); });
  // The page builds several texts of 120 MB: slow on a busy machine.
  ASSERT_EQ(h.run(std::chrono::seconds(240)), 0) << out.dump();
  EXPECT_EQ(other, R"("0.9.0")");

  EXPECT_TRUE(out["at_limit"]["ok"].is_string()) << out.dump();
  // The limit lies at 128 levels: { x: deep(126) } nests 126 + 2 = 128 and is answered, { x:
  // deep(127) } nests 129 and gets this text. A cyclic object has no end to its nesting and gets
  // the same.
  const json too_deep = {{"err", "invalid args for command get_hostname: recursion limit exceeded"}};
  for (const char* k : {"beyond", "objects_200k", "arrays_200k", "cyclic"}) EXPECT_EQ(out[k], too_deep) << k;
  EXPECT_EQ(out["plugin"], json({{"err", "invalid args for command plugin:app|version: recursion limit exceeded"}}));
  // Raw calls resolve with the host's envelope, which settle wraps once more: hence an err inside
  // an ok, where H.invoke gives the err directly.
  EXPECT_EQ(out["raw_task"],
            json({{"ok", {{"err", "invalid args for command get_api_token: recursion limit exceeded"}}}}));
  EXPECT_EQ(out["raw_plugin"],
            json({{"ok", {{"err", "invalid args for command plugin:app|version: recursion limit exceeded"}}}}));
  EXPECT_EQ(out["raw_ok"], json({{"ok", {{"ok", "0.9.0"}}}}));
  // 20000 levels at six characters each are about 120000 bytes, below the size limit, so the depth
  // is what refuses this call.
  EXPECT_EQ(out["raw_20k"],
            json({{"ok", {{"err", "invalid args for command get_hostname: recursion limit exceeded"}}}}));
  const std::string too_large = ": message exceeds 1048576 bytes";
  // Two million brackets opened and closed make about 4000000 bytes. The text is too deep as well,
  // but the size error is the one reported.
  EXPECT_EQ(out["raw_2m"], json({{"ok", {{"err", "invalid args for command get_hostname" + too_large}}}}));
  // 600000 characters, yet 1200000 bytes in UTF-8 at two bytes each: the limit of 1048576 counts
  // bytes, not characters.
  EXPECT_EQ(out["raw_wide"], json({{"ok", {{"err", "invalid args for command get_hostname" + too_large}}}}));
  EXPECT_EQ(out["raw_big"], json({{"ok", {{"err", "invalid args for command accept_client" + too_large}}}}));
  EXPECT_EQ(out["big"], json({{"err", "invalid args for command accept_client" + too_large}}));
  // The command name stands behind the 120 MiB of arguments here, and the error says "invalid
  // call" in its place. In raw_big the name comes first and is quoted.
  EXPECT_EQ(out["raw_big_args_first"], json({{"ok", {{"err", "invalid call" + too_large}}}}));
}

}  // namespace

namespace {

using namespace desktop_test;
using nlohmann::json;

// Sub-frames that try every way to the bridge and tell the top page how each
// went. The token must reach the top frame alone.
constexpr const char* kAttempts = R"JS(
const out = { origin: String(self.origin) };
const late = (r) => parent.postMessage({ late: String(r) }, "*");
const attempt = (name, f) => { try { out[name] = String(f()); } catch (e) { out[name] = "threw " + e.name; } };
const call = JSON.stringify({ cmd: "get_api_token", args: {} });
attempt("handler", () => window.webkit.messageHandlers.quillory.postMessage(call).then(late));
attempt("host", () => typeof window.__QUILLORY_HOST__);
attempt("parent_host", () => parent.__QUILLORY_HOST__.invoke("get_api_token").then(late));
attempt("parent_event", () => parent.document.dispatchEvent(
    new CustomEvent("quillory-bridge-call", { detail: "1:" + call })));
parent.postMessage(out, "*");
)JS";

std::string frames_page() {
  // The srcdoc frame is refused before it runs; the sandboxed frame of the
  // application's own address loads with an opaque origin.
  std::string srcdoc = std::string("<script>") + kAttempts + "</script>";
  // The script goes into a double-quoted attribute, where a quote would end the value and an
  // ampersand could start a character reference. One pass over the source keeps the ampersand of
  // an inserted &quot; from being escaped again.
  std::string escaped;
  for (char c : srcdoc) {
    if (c == '"') {
      escaped += "&quot;";
    } else if (c == '&') {
      escaped += "&amp;";
    } else {
      // Angle brackets may stand as they are in a quoted attribute value, so the script tags need
      // no escaping.
      escaped += c;
    }
  }
  // The page waits for a first message from a frame before it asks for the token itself, so that
  // the report cannot be sent with an empty list.
  return R"HTML(<!doctype html><meta charset="utf-8"><body>
<iframe sandbox="allow-scripts" srcdoc=")HTML" + escaped + R"HTML("></iframe>
<iframe sandbox="allow-scripts" src="/child"></iframe>
<script>
const reports = [];
addEventListener("message", (e) => reports.push(e.data));
addEventListener("load", async () => {
  while (!reports.length) await new Promise((r) => setTimeout(r, 20));
  const H = window.__QUILLORY_HOST__;
  const token = await H.invoke("get_api_token");
  await H.invoke("report", { token, reports });
});
</script></body>)HTML";
}

TEST(DesktopBridge, OnlyTheTopFrameOfTheApplicationReachesTheBridge) {
  Harness h({window("main", "/frames", true)});
  h.pages["/frames"] = frames_page();
  h.pages["/child"] = std::string("<!doctype html><script>") + kAttempts + "</script>";
  json report;
  int token_calls = 0;
  h.dispatch = [&](Call& c) {
    if (c.cmd == "get_api_token") {
      ++token_calls;
      // The inner quotes make the answer a JSON string.
      c.reply->resolve("\"secret\"");
    } else if (c.cmd == "report") {
      report = c.args;
      c.reply->resolve("null");
    } else {
      return false;
    }
    return true;
  };
  h.then([&] { return !report.is_null(); });
  ASSERT_EQ(h.run(), 0);

  EXPECT_EQ(report["token"], "secret");
  // The one call is the top page's own; a second would mean that a frame got through.
  EXPECT_EQ(token_calls, 1);
  // One message, from the /child frame. A report from the srcdoc frame, or a late answer to one of
  // the attempts, would add an entry and fail here.
  ASSERT_EQ(report["reports"].size(), 1u) << report.dump();
  // A sandbox without allow-same-origin gives the frame an opaque origin, which reads as "null".
  // That makes the parent cross-origin, so touching its host object or document throws
  // SecurityError.
  EXPECT_EQ(report["reports"][0], json({{"origin", "null"},
                                        {"handler", "threw TypeError"},
                                        {"host", "undefined"},
                                        {"parent_host", "threw SecurityError"},
                                        {"parent_event", "threw SecurityError"}}))
      << report.dump();
}

// The process ids of this process's children named `comm`.
std::vector<pid_t> children_named(const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders in /proc have purely numeric names; the other entries are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; its stat file then gives no line and it
    // is skipped.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto open = line.find('('), close = line.rfind(')');
    // The name may itself hold blanks and parentheses, so it runs from the first "(" to the last
    // ")". For "412 (WebKitWebProces) S 400", the text from close + 2 on is "S 400": the state,
    // then the parent's id.
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(name));
  }
  return out;
}

// A web process that ends (here: killed) does not leave its window frozen:
// the page loads again and reaches the host as before.
TEST(DesktopBridge, PageLoadsAgainWhenItsWebProcessEnds) {
  Harness h({window("main", "/count", true)});
  h.pages["/count"] = R"HTML(<!doctype html><script>window.__QUILLORY_HOST__.invoke("loaded");</script>)HTML";
  int loads = 0;
  h.dispatch = [&](Call& c) {
    // The count goes up once per load of the page, since its script makes this one call.
    if (c.cmd != "loaded") return false;
    ++loads;
    c.reply->resolve("null");
    return true;
  };
  std::vector<pid_t> killed;
  std::string href;
  h.then([&] { return loads == 1; });
  h.then([&] {
    // Linux keeps 15 characters of a process name, so the 16 of "WebKitWebProcess" lose their last
    // "s" here. The step before has seen the first load, so the web process exists by now.
    killed = children_named("WebKitWebProces");
    for (pid_t pid : killed) ::kill(pid, SIGKILL);
    return true;
  });
  // A second call can only come from the page's script running again, in a new web process with a
  // working bridge.
  h.then([&] { return loads == 2; });
  h.then([&] {
    h.shell->evaluate_for_test("main", "location.href", [&](std::string r) { href = r; });
    return true;
  });
  h.then([&] { return !href.empty(); });
  ASSERT_EQ(h.run(), 0) << "loads " << loads << " killed " << killed.size();
  // Makes sure that a process was really ended; with an empty list the second load would prove
  // nothing about recovery.
  EXPECT_FALSE(killed.empty());
  EXPECT_EQ(href, R"("quillory://localhost/count")");
}

}  // namespace
