/*
 * Drives dispatch_command as a caller would: a name, JSON arguments and a responder go in, and one
 * CommandResult should come back. The fixture supplies a runtime for task commands and fake bodies
 * that record their calls, so a test can check both the answer and what reached the body. The
 * cases cover routing and threads, argument checks with their exact texts, the nesting limit,
 * replies, exceptions and ownership. The hostname tests at the end also use the real body.
 */
#include "src/lib/commands.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/fake_command_bodies.h"
#include "platform/runtime.h"

namespace vexaloft_host_v2_lib {
namespace {

using testing::FakeCommandBodies;
using json = nlohmann::json;

// Carries the thread the responder ran on along with the result, since which thread answers is
// part of what is tested.
struct Answer {
  CommandResult result;
  std::thread::id thread;
};

class CommandBridge : public ::testing::Test {
 protected:
  // Dispatches and waits for the answer (bounded, for a stuck test only).
  std::optional<Answer> call(const std::string& name, json args, bool* handled = nullptr) {
    // The responder holds its own reference to the promise. On a runtime thread, set_value may
    // still be finishing when the waiting side wakes and returns, so a promise living only on this
    // stack could be destroyed under it.
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    const bool h = dispatch_command(
        {name, std::move(args), [p](CommandResult r) { p->set_value({std::move(r), std::this_thread::get_id()}); }},
        bodies, runtime.executor());
    if (handled) *handled = h;
    // An unhandled name never calls the responder, so waiting on the future here would hang.
    if (!h) return std::nullopt;
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return f.get();
  }
  // For calls that must fail: returns the error text. An unexpected success, or an unhandled name,
  // records a test failure and gives an empty string, so the caller's comparison still runs
  // without reading a missing error.
  std::string rejection(const std::string& name, json args) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a && !a->result) << name;
    return a && !a->result ? a->result.error().message : "";
  }

  platform::Runtime runtime{2};
  // Declared after the runtime and so released before it. That is fine for a task still running,
  // because a task keeps its own reference to the bodies.
  std::shared_ptr<FakeCommandBodies> bodies = std::make_shared<FakeCommandBodies>();
};

// One row of the routing table. body_args holds the arguments as text, in the order the body
// receives them, so a height of 300 is expected as "300"; task is true when the command must run
// on the runtime instead of the caller's thread.
struct CommandCase {
  const char* name;
  json args;
  std::vector<std::string> body_args;
  bool task;
};

TEST_F(CommandBridge, EveryCommandReachesItsBodyWithItsArgumentsOnTheRightThread) {
  const std::vector<CommandCase> cases = {
      {"show_window", {}, {}, false},
      {"hide_window", {}, {}, false},
      {"show_notifications", {}, {}, false},
      {"hide_notifications", {}, {}, false},
      {"resize_notifications", {{"height", 300}}, {"300"}, false},
      {"update_splash_progress", {{"phase", "Connecting"}, {"progress", 100}}, {"Connecting", "100"}, true},
      {"mark_frontend_loaded", {}, {}, true},
      {"get_api_token", {}, {}, true},
      {"store_api_token", {{"token", "t0k"}}, {"t0k"}, true},
      {"clear_api_token", {}, {}, true},
      {"get_quillory_host_token", {}, {}, true},
      {"store_quillory_host_token", {{"token", "q"}}, {"q"}, true},
      {"clear_quillory_host_token", {}, {}, true},
      {"clear_all_data", {}, {}, true},
      {"is_qtx_installed", {}, {}, true},
      {"recheck_qtx_installation", {}, {}, true},
      {"download_update", {{"url", "https://u/x.msi"}}, {"https://u/x.msi"}, true},
      {"install_update", {{"msiPath", "/tmp/x.msi"}}, {"/tmp/x.msi"}, true},
      {"service_status", {}, {}, true},
      {"get_host_status", {}, {}, true},
      {"start_service", {}, {}, true},
      {"stop_service", {}, {}, true},
      {"verify_compatibility", {}, {}, true},
      {"accept_client", {{"clientId", "c1"}}, {"c1"}, true},
      {"reject_client", {{"clientId", "c2"}}, {"c2"}, true},
      {"disconnect_client", {{"sessionId", "s"}, {"clientId", "c"}}, {"s", "c"}, true},
  };
  const auto me = std::this_thread::get_id();
  for (const auto& c : cases) {
    ASSERT_TRUE(is_app_command(c.name)) << c.name;
    auto a = call(c.name, c.args);
    ASSERT_TRUE(a && a->result) << c.name << " " << c.args << " " << (a && !a->result ? a->result.error().message : "");
    // A fake body with no scripted reply answers null.
    EXPECT_EQ(*a->result, CommandReply(nullptr)) << c.name;
    const auto calls = bodies->calls();
    ASSERT_FALSE(calls.empty());
    // The expected call leaves its last field at the default, so the thread plays no part here and
    // is checked separately below.
    EXPECT_EQ(calls.back(), (FakeCommandBodies::Call{c.name, c.body_args, {}})) << c.name;
    // Sync commands run (and answer) on the calling thread, task commands on the runtime.
    EXPECT_EQ(a->thread == me, !c.task) << c.name;
    EXPECT_EQ(calls.back().thread == me, !c.task) << c.name;
  }
  // One recorded call per row: no command ran its body twice or set off another one.
  EXPECT_EQ(bodies->calls().size(), cases.size());
  // The 27th: get_hostname (real body unless scripted).
  EXPECT_TRUE(is_app_command("get_hostname"));
}

TEST_F(CommandBridge, UnknownNamesAreNotHandledAndGetTheNotFoundText) {
  // Names must match exactly, so a capital letter or a space at either end makes a name unknown.
  for (const char* name : {"Show_window", "show_window ", " get_hostname", "", "plugin:app|version", "nope"}) {
    // Starts as true so that the false expected below can only have come from dispatch_command.
    bool handled = true;
    bool responded = false;
    handled = dispatch_command({name, json::object(), [&](CommandResult) { responded = true; }}, bodies,
                               runtime.executor());
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(responded) << name;
    EXPECT_FALSE(is_app_command(name)) << name;
  }
  EXPECT_TRUE(bodies->calls().empty());
  EXPECT_EQ(unknown_command_text("Show_window"), "Command Show_window not found");
}

TEST_F(CommandBridge, UnsignedArgumentsAreStrict) {
  const std::string pre = "invalid args `height` for command `resize_notifications`: ";
  // 4294967296 is 2^32, one above the largest accepted value. It appears both unsigned and signed
  // because the JSON library stores these as different number types, and each must be refused with
  // the same text. Null in place of the whole map counts as an empty map and reports the missing
  // key, while an array or a string is refused for its type.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "command resize_notifications missing required key height"},
      {{{"height", "300"}}, "invalid type: string \"300\", expected an unsigned 32-bit integer"},
      {{{"height", -1}}, "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
      {{{"height", 1.5}}, "invalid type: floating point `1.5`, expected an unsigned 32-bit integer"},
      {{{"height", 4294967296ULL}}, "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
      {{{"height", std::int64_t{4294967296}}}, "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
      {{{"height", nullptr}}, "invalid type: null, expected an unsigned 32-bit integer"},
      {{{"height", true}}, "invalid type: boolean `true`, expected an unsigned 32-bit integer"},
      {{{"height", json::array({1})}}, "invalid type: sequence, expected an unsigned 32-bit integer"},
      {{{"Height", 300}}, "command resize_notifications missing required key height"},
      {nullptr, "command resize_notifications missing required key height"},
      {json::array({300}), "invalid type: sequence, expected a map"},
      {"height", "invalid type: string \"height\", expected a map"},
  };
  for (const auto& [args, cause] : cases) EXPECT_EQ(rejection("resize_notifications", args), pre + cause) << args;
  EXPECT_TRUE(bodies->calls().empty());  // the window is never touched

  // The bounds themselves pass, and so does a JSON number written as parsed text.
  for (const char* text : {R"({"height":0})", R"({"height":4294967295})"}) {
    auto a = call("resize_notifications", json::parse(text));
    EXPECT_TRUE(a && a->result) << text;
  }
  // Only the last call is inspected, which is the one with the upper bound; it must arrive without
  // wrapping or losing digits.
  EXPECT_EQ(bodies->calls().back().args, std::vector<std::string>{"4294967295"});
}

// The order is that of the command's parameters, not of the JSON. In the first case "progress" has
// a wrong type, yet the missing "phase" is what gets reported.
TEST_F(CommandBridge, ArgumentsAreTakenInOrderAndExtraKeysIgnored) {
  // First failing parameter wins.
  EXPECT_EQ(rejection("update_splash_progress", {{"progress", "x"}}),
            "invalid args `phase` for command `update_splash_progress`: command update_splash_progress missing "
            "required key phase");
  EXPECT_EQ(rejection("update_splash_progress", {{"phase", "p"}}),
            "invalid args `progress` for command `update_splash_progress`: command update_splash_progress missing "
            "required key progress");
  EXPECT_EQ(rejection("disconnect_client", {{"clientId", "c"}}),
            "invalid args `sessionId` for command `disconnect_client`: command disconnect_client missing required "
            "key sessionId");
  // Keys are matched as written: "client_id" is not converted to "clientId", so the argument
  // counts as missing.
  EXPECT_EQ(rejection("accept_client", {{"client_id", "c"}}),
            "invalid args `clientId` for command `accept_client`: command accept_client missing required key "
            "clientId");
  EXPECT_EQ(rejection("store_api_token", {{"token", 5}}),
            "invalid args `token` for command `store_api_token`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(rejection("store_api_token", {{"token", {{"a", 1}}}}),
            "invalid args `token` for command `store_api_token`: invalid type: map, expected a string");
  EXPECT_TRUE(bodies->calls().empty());  // no body ran, so no event and no state change

  auto a = call("accept_client", {{"clientId", "c1"}, {"sessionId", "ignored"}, {"x", nullptr}});
  ASSERT_TRUE(a && a->result);
  EXPECT_EQ(bodies->calls().back().args, std::vector<std::string>{"c1"});
}

TEST_F(CommandBridge, CommandsWithoutArgumentsIgnoreWhateverIsSent) {
  // Scripting a reply makes the fake answer in place of the real hostname body, so the result
  // doesn't depend on the machine.
  bodies->set_reply("get_hostname", CommandReply("box"));
  // With no parameters to read, even an array or a string passes, although resize_notifications
  // refuses both.
  for (json args : {json::object(), json{{"a", 1}}, json(nullptr), json::array({1}), json("x")}) {
    auto a = call("get_hostname", args);
    ASSERT_TRUE(a && a->result) << args;
    EXPECT_EQ(*a->result, CommandReply("box"));
    auto t = call("service_status", args);
    ASSERT_TRUE(t && t->result) << args;
  }
}

// Arguments nesting deeper than any reader of outside input accepts are
// refused before any body runs, however deep they go.
TEST_F(CommandBridge, ArgumentsNestedTooDeepAreRefused) {
  // `levels` arrays inside the arguments object (which is the first level).
  auto nested = [](std::size_t levels) {
    // Starts with one empty array and wraps it levels - 1 times. With the surrounding object,
    // nested(127) is 128 levels deep and passes, while nested(128) makes 129 and is refused.
    json v = json::array();
    for (std::size_t i = 1; i < levels; ++i) v = json::array({std::move(v)});
    return json{{"clientId", "c"}, {"x", std::move(v)}};
  };
  // The depth sits under "x", which neither command reads, so the limit has to cover the whole
  // arguments value and not just the parameters in use. It also holds for a command that takes
  // none.
  for (const char* name : {"get_hostname", "accept_client"}) {
    EXPECT_TRUE(call(name, nested(127))->result) << name;
    for (std::size_t levels : {128u, 200'000u}) {
      EXPECT_EQ(rejection(name, nested(levels)),
                std::string("invalid args for command ") + name + ": recursion limit exceeded")
          << name << " " << levels;
    }
  }
  // get_hostname has no scripted reply here, so the real body answers and adds nothing to the
  // recorded calls.
  EXPECT_EQ(bodies->calls().size(), 1u);  // accept_client ran only within the limit
}

TEST_F(CommandBridge, RepliesAndFailuresPassThroughUnchanged) {
  bodies->set_reply("start_service", CommandReply(true));
  // Zero has to stay a number and not turn into null or false, which is why the dumped text is
  // compared.
  bodies->set_reply("verify_compatibility", CommandReply(0));
  bodies->set_reply("store_api_token", platform::fail("Token too long"));
  bodies->set_reply("show_window", platform::fail("Main window not found"));
  // A reply built from JSON text keeps its key order.
  bodies->set_reply("get_host_status", CommandReply::parse(R"({"zeta":1,"alpha":[],"mid":null})"));

  EXPECT_EQ(*call("start_service", {})->result, CommandReply(true));
  EXPECT_EQ(call("verify_compatibility", {})->result->dump(), "0");
  EXPECT_EQ(rejection("store_api_token", {{"token", "x"}}), "Token too long");
  EXPECT_EQ(rejection("show_window", {}), "Main window not found");
  EXPECT_EQ(call("get_host_status", {})->result->dump(), R"({"zeta":1,"alpha":[],"mid":null})");
}

TEST_F(CommandBridge, ABodyThatThrowsStillAnswersAndTheProcessGoesOn) {
  // One command of each kind: hide_window throws on the calling thread, stop_service on the
  // runtime. In both cases the exception's text becomes the error message.
  bodies->throw_on("hide_window");
  bodies->throw_on("stop_service");
  EXPECT_EQ(rejection("hide_window", {}), "body of hide_window blew up");
  EXPECT_EQ(rejection("stop_service", {}), "body of stop_service blew up");
  // The scripted throw is used up by the first call, so a second one succeeds and shows that the
  // runtime still takes work.
  EXPECT_TRUE(call("stop_service", {})->result);
}

TEST_F(CommandBridge, ATaskOwnsTheBodiesItUses) {
  auto p = std::make_shared<std::promise<CommandResult>>();
  auto f = p->get_future();
  {
    auto owned = std::make_shared<FakeCommandBodies>();
    owned->set_reply("is_qtx_installed", CommandReply(true));
    // Hands over the test's only reference. Once this block ends, nothing but the task can keep
    // the bodies alive, so the scripted reply arrives only if the task owns them.
    ASSERT_TRUE(dispatch_command({"is_qtx_installed", {}, [p](CommandResult r) { p->set_value(std::move(r)); }},
                                 std::move(owned), runtime.executor()));
  }
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(*f.get(), CommandReply(true));
}

TEST(Hostname, ReadsTheNameWithoutDomainAndRejectsWhatIsNotUtf8) {
  auto from = [](platform::Result<std::string> raw) {
    // Replaces the system call with a fixed raw result, so each name or failure goes through the
    // same clean-up as a real one.
    return get_hostname_from([raw] { return raw; });
  };
  EXPECT_EQ(*from(std::string("gamer-pc")), "gamer-pc");
  EXPECT_EQ(*from(std::string("gamer-pc.lan.example")), "gamer-pc");
  EXPECT_EQ(*from(std::string("caf\xc3\xa9")), "caf\xc3\xa9");
  // An empty name is an error with its own text, different from a failed call, whose cause is
  // appended to the message.
  EXPECT_EQ(from(std::string()).error().message, "Failed to get hostname buffer size");
  EXPECT_EQ(from(platform::fail("Operation not permitted")).error().message,
            "failed to fetch hostname Operation not permitted");
  // A name in a legacy code page (Latin-1 "café") is not UTF-8.
  EXPECT_EQ(from(std::string("caf\xe9")).error().message,
            "failed to fetch hostname invalid utf-8 sequence from index 3");

  char buf[256] = {};
  // A name that gets cut short may come back without a terminating zero. Offering one byte less
  // than the zeroed buffer holds guarantees one.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  std::string expected(buf);
  // Without a dot, find returns npos and substr keeps the whole name.
  expected = expected.substr(0, expected.find('.'));
  EXPECT_EQ(*get_hostname(), expected);
}

TEST_F(CommandBridge, GetHostnameUsesTheRealBodyByDefault) {
  auto a = call("get_hostname", {});
  ASSERT_TRUE(a && a->result);
  EXPECT_EQ(*a->result, CommandReply(*get_hostname()));
}

}  // namespace
}  // namespace vexaloft_host_v2_lib
