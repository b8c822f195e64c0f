/*
 * Pins how a YAML host config becomes settings: which defaults fill absent or null keys, how the
 * program path is resolved, which odd values merely log a warning and which fail the whole load.
 * Most tests write a text to a file in a fresh temporary folder, load it with load_host_config and
 * check the fields, the error text or the captured log lines. Where log lines matter, the capture
 * is created before the load so that it sees them. One randomised test gives its text straight to
 * parse_yaml_config and compares how numbers are named with two regular expressions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "platform/log.h"
#include "src/service/host_config.h"

namespace vexaloft_host_v2_lib::service {
namespace {

namespace fs = std::filesystem;
// Log lines are filtered by this target, so output logged under other targets does not disturb the
// counts and comparisons.
constexpr const char* kTarget = "vexaloft_host_v2_lib::service::host_config";

// Gives each test a folder of its own and removes it with its contents afterwards, so no config
// file is carried from one test to the next.
class HostConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/host-config-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the full path, which the tests also expect inside error and warning texts. Repeated
  // calls reuse one name and replace the earlier text, so a case must be loaded before the next
  // one is written.
  std::string write(const std::string& text, const std::string& name = "config.yaml") {
    const auto p = dir_ / name;
    // The stream is a temporary and closes at the end of this statement, so the text is on file
    // before the path is used. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

// Four ways to write a file without content, down to an explicit document start and end. They load
// as defaults, unlike a written null such as ~, which StrictnessErrors expects to fail.
TEST_F(HostConfigFile, EmptyFileGivesEveryDefault) {
  for (std::string text : {"", "# only a comment\n", "---\n", "---\n...\n"}) {
    const auto path = write(text);
    platform::log::Capture logs;
    auto c = load_host_config(path);
    // Has to be an ASSERT: the lines below read through c, which holds no settings when the load
    // failed.
    ASSERT_TRUE(c) << text << ": " << c.error().text();
    EXPECT_EQ(c->endpoint, TarnWickV2::host::kDefaultBackendEndpoint);
    // The default program name is joined to the folder of the config file, not to the current
    // directory.
    EXPECT_EQ(c->session_bin_path, (dir_ / "TarnWick.exe").string());
    EXPECT_TRUE(c->session_bin_args.empty());
    EXPECT_FALSE(c->verify_client);
    EXPECT_EQ(c->executor_mode, ExecutionMode::Normal);
    EXPECT_FALSE(c->http_endpoint);
    EXPECT_FALSE(c->session_endpoint_template);
    EXPECT_TRUE(logs.messages(kTarget).empty());
  }
}

// Sets the keys to values other than their defaults and adds an unknown nested key, which is
// ignored. Some values change form on the way: the number 8080 becomes the string "8080", True is
// read as a boolean, and SYSTEM matches in capitals.
TEST_F(HostConfigFile, EveryKeyIsRead) {
  const auto path = write(
      "endpoint: wss://example.test\n"
      "http_endpoint: https://example.test/api\n"
      "session_bin_path: /opt/tw/TarnWick\n"
      "session_bin_args:\n  - --port\n  - 8080\n"
      "verify_client: True\n"
      "executor_mode: SYSTEM\n"
      "session_endpoint_template: 'tcp://{}'\n"
      "unknown:\n  nested: [[1, 2], {a: b}]\n");
  auto c = load_host_config(path);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->endpoint, "wss://example.test");
  EXPECT_EQ(c->http_endpoint, "https://example.test/api");
  EXPECT_EQ(c->session_bin_path, "/opt/tw/TarnWick");
  EXPECT_EQ(c->session_bin_args, (std::vector<std::string>{"--port", "8080"}));
  EXPECT_TRUE(c->verify_client);
  EXPECT_EQ(c->executor_mode, ExecutionMode::System);
  EXPECT_EQ(c->session_endpoint_template, "tcp://{}");
}

// An empty or null path falls back to the default name, a relative one is appended to the folder
// of the file, and an absolute one is used as written.
TEST_F(HostConfigFile, SessionBinPathResolvesAgainstTheFilesFolder) {
  struct Case {
    std::string yaml;
    std::string want;  // relative to dir_ unless absolute
  } cases[] = {
      {"session_bin_path: ''\n", "TarnWick.exe"},
      {"session_bin_path: ~\n", "TarnWick.exe"},
      {"session_bin_path: bin/s.exe\n", "bin/s.exe"},
      {"session_bin_path: ../s.exe\n", "../s.exe"},  // not normalised
      {"session_bin_path: /tools/s.exe\n", "/tools/s.exe"},
  };
  for (const auto& c : cases) {
    auto got = load_host_config(write(c.yaml));
    ASSERT_TRUE(got) << c.yaml;
    // The comparison is on text, not on equivalent paths: for a folder D, ../s.exe must give
    // D/../s.exe.
    const std::string want = c.want.starts_with("/") ? c.want : (dir_ / c.want).string();
    EXPECT_EQ(got->session_bin_path, want) << c.yaml;
  }
}

// A path without a folder part leaves nothing to put in front, so the default stays a bare name.
// The current directory is switched for the load so that such a name can be opened.
TEST(HostConfigPaths, BareFileNameHasTheEmptyFolder) {
  char tmpl[] = "/tmp/host-config-cwd-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const auto old = fs::current_path();
  fs::current_path(dir);
  std::ofstream("config.yaml") << "";
  auto c = load_host_config("config.yaml");
  // Restored before the asserts, because a failing ASSERT leaves the function at once and later
  // tests would then run in the wrong directory.
  fs::current_path(old);
  fs::remove_all(dir);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session_bin_path, "TarnWick.exe");
}

// An empty string is a value and is kept, while a null, written as ~ or as nothing at all, counts
// as absent and brings the default back. A bare number is taken as text where a string is wanted.
TEST_F(HostConfigFile, EndpointNullVersusEmpty) {
  EXPECT_EQ(load_host_config(write("endpoint: ''\n"))->endpoint, "");
  EXPECT_EQ(load_host_config(write("endpoint: ~\n"))->endpoint, TarnWickV2::host::kDefaultBackendEndpoint);
  EXPECT_EQ(load_host_config(write("endpoint:\n"))->endpoint, TarnWickV2::host::kDefaultBackendEndpoint);
  EXPECT_EQ(load_host_config(write("http_endpoint: 5\n"))->http_endpoint, "5");
}

// The mode is compared in lower case but not trimmed. An unknown one falls back to Normal with one
// warning that quotes the lower-cased text, so Admin is reported as admin. A null counts as absent
// and stays silent.
TEST_F(HostConfigFile, ExecutorModeParseAndWarning) {
  struct Case {
    std::string yaml;
    ExecutionMode want;
    std::string warning;  // empty: none
  } cases[] = {
      {"executor_mode: normal\n", ExecutionMode::Normal, ""},
      {"executor_mode: Privileged\n", ExecutionMode::Privileged, ""},
      {"executor_mode: SYSTEM\n", ExecutionMode::System, ""},
      {"executor_mode: ' system'\n", ExecutionMode::Normal, "Invalid executor mode:  system, defaulting to normal"},
      {"executor_mode: Admin\n", ExecutionMode::Normal, "Invalid executor mode: admin, defaulting to normal"},
      {"executor_mode: ÄDMIN\n", ExecutionMode::Normal, "Invalid executor mode: ädmin, defaulting to normal"},
      {"executor_mode: ~\n", ExecutionMode::Normal, ""},
  };
  for (const auto& c : cases) {
    platform::log::Capture logs;
    auto got = load_host_config(write(c.yaml));
    ASSERT_TRUE(got) << c.yaml;
    EXPECT_EQ(got->executor_mode, c.want) << c.yaml;
    auto msgs = logs.messages(kTarget);
    if (c.warning.empty()) {
      EXPECT_TRUE(msgs.empty()) << c.yaml;
    } else {
      // The leading space of ' system' is kept, which is why that message has two spaces after the
      // colon.
      EXPECT_EQ(msgs, std::vector<std::string>{c.warning});
      EXPECT_EQ(logs.records().at(0).level, spdlog::level::warn);
    }
  }
}

// Covers the places where lower-casing is more than a swap of single characters: one letter may
// become two, and the form of sigma depends on its position in the word.
TEST(UnicodeLowercase, FullMapping) {
  EXPECT_EQ(unicode_lowercase("SYSTEM"), "system");
  EXPECT_EQ(unicode_lowercase("\xc4\xb0"), "i\xcc\x87");                  // İ -> i + combining dot
  EXPECT_EQ(unicode_lowercase("\xce\x9f\xce\xa3"), "\xce\xbf\xcf\x82");   // ΟΣ -> ος (final sigma)
  EXPECT_EQ(unicode_lowercase("\xce\xa3\xce\x9f"), "\xcf\x83\xce\xbf");   // ΣΟ -> σο
  // A hex escape runs on through all hex digits that follow it; Z and z are not hex digits, so
  // \xff stays one byte here.
  EXPECT_EQ(unicode_lowercase("A\xffZ"), "a\xffz");                       // bad bytes kept
}

// A turn section with a readable enabled value does not stop the load. Of the cases listed,
// enabled: true alone warns, and the warning names the file; an empty or null section is silent.
TEST_F(HostConfigFile, TurnSectionOnlyWarns) {
  struct Case {
    std::string yaml;
    bool warns;
  } cases[] = {
      {"turn:\n  enabled: true\n", true},
      {"turn:\n  enabled: false\n", false},
      {"turn: {}\n", false},
      {"turn: ~\n", false},
      {"turn:\n", false},
  };
  for (const auto& c : cases) {
    platform::log::Capture logs;
    const auto path = write(c.yaml);
    ASSERT_TRUE(load_host_config(path)) << c.yaml;
    const std::vector<std::string> want =
        c.warns ? std::vector<std::string>{"TURN relay is enabled in '" + path +
                                           "' but is not supported in embedded mode; ignoring"}
                : std::vector<std::string>{};
    EXPECT_EQ(logs.messages(kTarget), want) << c.yaml;
  }
  // TRUE in capitals is a boolean too, so this file gives two warnings, one for the relay and one
  // for the unknown mode x.
  platform::log::Capture logs;
  ASSERT_TRUE(load_host_config(write("turn:\n  enabled: TRUE\nexecutor_mode: x\n")));
  EXPECT_EQ(logs.messages(kTarget).size(), 2u);
  EXPECT_TRUE(logs.messages(kTarget)[0].starts_with("TURN relay"));  // before the mode warning
}

// A single bad value fails the whole load. The message starts with the path and continues with the
// reader's own words, of which each case checks a part.
TEST_F(HostConfigFile, StrictnessErrors) {
  // The verify_client rows pin how an unquoted scalar is named. 0o17 is octal and so an integer,
  // but 0o19 has a digit outside octal and is a string; 012 has a leading zero and is named
  // floating point; 1e lacks exponent digits and is a string. Neither yes, 1 nor a quoted 'true'
  // passes as a boolean.
  struct Case {
    std::string yaml;
    std::string needle;  // part of the reader's message
  } cases[] = {
      {"~\n", "expected struct YamlConfig"},
      {"null\n", "expected struct YamlConfig"},
      {"- a\n- b\n", "invalid type: sequence, expected struct YamlConfig"},
      {"endpoint: a\nendpoint: b\n", "duplicate field `endpoint`"},
      {"turn:\n  enabled: true\n  enabled: false\n", "duplicate field `enabled`"},
      {"verify_client: yes\n", "invalid type: string \"yes\", expected a boolean"},
      {"verify_client: 1\n", "invalid type: integer `1`, expected a boolean"},
      {"verify_client: -0x1F\n", "invalid type: integer `-0x1F`, expected a boolean"},
      {"verify_client: 0o17\n", "invalid type: integer `0o17`, expected a boolean"},
      {"verify_client: 0o19\n", "invalid type: string \"0o19\", expected a boolean"},
      {"verify_client: 012\n", "invalid type: floating point `012`, expected a boolean"},
      {"verify_client: +.5e-3\n", "invalid type: floating point `+.5e-3`, expected a boolean"},
      {"verify_client: 1.\n", "invalid type: floating point `1.`, expected a boolean"},
      {"verify_client: 1e\n", "invalid type: string \"1e\", expected a boolean"},
      {"verify_client: 0x\n", "invalid type: string \"0x\", expected a boolean"},
      {"verify_client: .\n", "invalid type: string \".\", expected a boolean"},
      {"verify_client:\n", "invalid type: unit value, expected a boolean"},
      {"verify_client: 'true'\n", "expected a boolean"},
      {"turn: true\n", "invalid type: boolean `true`, expected struct TurnYaml"},
      {"session_bin_args: ~\n", "invalid type: unit value, expected a sequence"},
      {"session_bin_args: --port\n", "expected a sequence"},
      {"session_bin_args: [[a]]\n", "invalid type: sequence, expected a string"},
      {"endpoint: [a]\n", "invalid type: sequence, expected a string"},
      {"? [a]\n: 1\n", "expected field identifier"},
      {"endpoint: a\n---\nendpoint: b\n", "more than one document"},
      {"endpoint: [a\n", "yaml-cpp"},
      {"endpoint: *nowhere\n", ""},
  };
  for (const auto& c : cases) {
    const auto path = write(c.yaml);
    auto got = load_host_config(path);
    ASSERT_FALSE(got) << c.yaml;
    const std::string prefix = "Failed to parse host config '" + path + "': ";
    EXPECT_TRUE(got.error().text().starts_with(prefix)) << got.error().text();
    // An empty needle is found in any text, so the *nowhere case checks nothing beyond the prefix.
    EXPECT_NE(got.error().text().find(c.needle), std::string::npos) << c.yaml << " -> " << got.error().text();
  }
}

// Outside text of any length is classified without recursion: a scalar of
// 100,000 digits (or other long shapes) where a bool, a list or a struct is
// expected gives the usual error, never a stack overflow.
TEST_F(HostConfigFile, HugeScalarsAreRefusedPlainly) {
  // 100,000 digits fit no built-in integer type, so the text has to be judged by its shape; the
  // message then quotes it in full.
  const std::string digits(100'000, '7');
  // Long in the fraction instead of the whole part, with an exponent after it, so the scan has to
  // carry on past all the zeros.
  const std::string fraction = "1." + std::string(100'000, '0') + "e5";
  const std::string word(100'000, 'z');
  struct Case {
    std::string yaml;
    std::string needle;
  } cases[] = {
      {"verify_client: " + digits + "\n", "invalid type: integer `" + digits + "`, expected a boolean"},
      {"session_bin_args: " + digits + "\n", "invalid type: integer `" + digits + "`, expected a sequence"},
      {"turn: " + digits + "\n", "invalid type: integer `" + digits + "`, expected struct TurnYaml"},
      {"turn: " + fraction + "\n", "invalid type: floating point `" + fraction + "`, expected struct TurnYaml"},
      {"verify_client: " + word + "\n", "invalid type: string \"" + word + "\", expected a boolean"},
      {digits + "\n", "invalid type: integer `" + digits + "`, expected struct YamlConfig"},
  };
  for (const auto& c : cases) {
    auto got = load_host_config(write(c.yaml));
    ASSERT_FALSE(got);
    // The failure note shows just the first 40 characters, as the whole text would run to 100,000.
    EXPECT_NE(got.error().text().find(c.needle), std::string::npos) << c.yaml.substr(0, 40);
  }
}

// Fuzz: short scalars made of the bytes numbers are written with are named
// exactly as the reference patterns (std::regex, safe on text this short) name
// them.
TEST(HostConfigYaml, NumberScannerAgreesWithTheReferencePatterns) {
  // A leading zero is allowed only for 0 itself and the 0x and 0o forms. So 012 fails here and
  // falls to the floating pattern, which accepts leading zeros.
  const std::regex integer(R"([-+]?(0|[1-9][0-9]*|0x[0-9a-fA-F]+|0o[0-7]+))");
  const std::regex floating(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  const std::string alphabet = "0123456789+-.eExoaF";
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(9);
  // Counts the inputs really compared; if most of them came to be skipped below, the final check
  // would fail instead of the test passing on very little.
  int compared = 0;
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    // rng() % 8 gives 0 to 7, so the lengths run from 1 to 8.
    const int len = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    auto got = parse_yaml_config("verify_client: " + text + "\n");
    // The alphabet lacks the letters t, l and s, so no input can spell true or false and each
    // parse has to fail.
    ASSERT_FALSE(got) << text;
    const std::string& msg = got.error().text();
    // YAML reads some of these as other things (a "-" opens a sequence).
    if (!msg.starts_with("invalid type: integer") && !msg.starts_with("invalid type: floating") &&
        !msg.starts_with("invalid type: string"))
      continue;
    std::string want;
    // The integer pattern goes first because plain digits such as 17 match both.
    if (std::regex_match(text, integer)) want = "invalid type: integer `" + text + "`";
    else if (std::regex_match(text, floating)) want = "invalid type: floating point `" + text + "`";
    else want = "invalid type: string \"" + text + "\"";
    EXPECT_TRUE(msg.starts_with(want)) << text << " -> " << msg;
    ++compared;
  }
  EXPECT_GT(compared, 2500);  // most inputs reach the scanner
}

// A list key with nothing after it gives an empty list, although a written ~ there is an error. A
// quoted key equals the plain one, and an alias takes the anchored value. Keys are matched by
// case, so Endpoint is unknown and no duplicate of endpoint.
TEST_F(HostConfigFile, LenientShapesAreAccepted) {
  auto c = load_host_config(write(
      "session_bin_args:\n"
      "\"endpoint\": &e wss://a.test\n"
      "session_endpoint_template: *e\n"
      "Endpoint: ignored-because-case-differs\n"
      "null: ignored\n"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->session_bin_args.empty());
  EXPECT_EQ(c->endpoint, "wss://a.test");
  EXPECT_EQ(c->session_endpoint_template, "wss://a.test");

  // Inside the list a scalar keeps its written text: ~ is the string "~" and not a null, and 1.5
  // is not reformatted.
  auto items = load_host_config(write("session_bin_args: [~, '', true, 1.5]\n"));
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ(items->session_bin_args, (std::vector<std::string>{"~", "", "true", "1.5"}));
}

// A missing file is reported as a failure to open, with the system's reason, so a wrong path can
// be told from bad content.
TEST_F(HostConfigFile, OpenFailureNamesThePath) {
  const std::string missing = (dir_ / "missing.yaml").string();
  auto got = load_host_config(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Failed to open host config '" + missing + "': No such file or directory");
  // A folder opens but cannot be read: a read error.
  auto folder = load_host_config(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().text().starts_with("Failed to parse host config '" + dir_.string() + "': "))
      << folder.error().text();
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::service
