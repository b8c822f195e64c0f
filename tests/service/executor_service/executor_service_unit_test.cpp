// Pure parts of the executor service control: reading the status output,
// names, the Windows argument vectors and the status-log line.
#include <gtest/gtest.h>

#include "src/service/executor_service.h"

namespace es = vexaloft_host_v2_lib::service::executor_service;
using es::ExecutorServiceStatus;

// Runs raw output through the three steps that lead to a status: decoding, trimming and reading.
// The match is exact and case-sensitive. Empty text means NotInstalled, "Stopped" means Stopped,
// and the other texts tried here, even an error message, count as Running.
TEST(ExecutorStatusReading, TrimmedOutputDecidesTheStatus) {
  struct Case {
    std::string raw;
    ExecutorServiceStatus want;
  };
  const std::vector<Case> cases = {
      {"Running\r\n", ExecutorServiceStatus::Running},
      {"  Stopped \t", ExecutorServiceStatus::Stopped},
      {"\xC2\xA0Stopped\xE2\x80\xA8", ExecutorServiceStatus::Stopped},  // NBSP, line separator
      {"\xE3\x80\x80Running\xC2\x85", ExecutorServiceStatus::Running},  // ideographic space, NEL
      {"running", ExecutorServiceStatus::Running},
      {"Stopped.", ExecutorServiceStatus::Running},
      {"stopped", ExecutorServiceStatus::Running},
      {"error: access denied", ExecutorServiceStatus::Running},
      {"", ExecutorServiceStatus::NotInstalled},
      {" \r\n\t\v\f", ExecutorServiceStatus::NotInstalled},
      {"\xE2\x80\x83\xE3\x80\x80", ExecutorServiceStatus::NotInstalled},  // em space, ideographic space
      // Zero-width space is no white space; an invalid byte becomes U+FFFD.
      {"\xE2\x80\x8B", ExecutorServiceStatus::Running},
      {"\xFF", ExecutorServiceStatus::Running},
  };
  for (const auto& c : cases) {
    // Decoding comes first because trimming works on whole characters. The byte 0xFF becomes
    // U+FFFD, which is not white space, so the text is not empty and reads as Running.
    EXPECT_EQ(es::read_status(es::trim_unicode(es::utf8_lossy(c.raw))), c.want) << "output: " << c.raw;
  }
  EXPECT_EQ(es::to_string(ExecutorServiceStatus::Running), "Running");
  EXPECT_EQ(es::to_string(ExecutorServiceStatus::Stopped), "Stopped");
  EXPECT_EQ(es::to_string(ExecutorServiceStatus::NotInstalled), "NotInstalled");
}

TEST(ExecutorStatusReading, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // A sequence that is cut short but good so far yields one replacement, as F0 9F 98 does. Where
  // the second byte is already not allowed after the lead, each byte yields its own: ED A0 80
  // gives three and F4 90 80 80 gives four. Some literals are split in two because a hex escape
  // would otherwise take in the following letter.
  const std::vector<Case> cases = {
      {"ok \xC3\xA9 \xF0\x9F\x98\x80", "ok \xC3\xA9 \xF0\x9F\x98\x80"},  // valid stays
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},                 // overlong lead: each byte alone
      {"\xE2\x82", fffd},                        // truncated: one for the maximal prefix
      {"\xE2\x82" "A", fffd + "A"},              // the breaking byte is read again
      {"\xED\xA0\x80", fffd + fffd + fffd},      // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},
  };
  for (const auto& c : cases) EXPECT_EQ(es::utf8_lossy(c.in), c.out) << c.in;
  // Trimming stops at the replacement character, and the space inside the text stays.
  EXPECT_EQ(es::trim_unicode(" \xEF\xBF\xBD x \n"), "\xEF\xBF\xBD x");
}

TEST(ExecutorServiceNames, FormedFromTheIdentifier) {
  EXPECT_EQ(es::service_name("in.quillory.app"), "Vexaloft.in.quillory.app.Executor");
  EXPECT_EQ(es::task_name("in.quillory.app"), "Vexaloft\\in.quillory.app\\Executor");
  EXPECT_EQ(es::schtasks_delete_argv("Vexaloft\\in.quillory.app\\Executor"),
            (std::vector<std::string>{"schtasks.exe", "/Delete", "/TN", "Vexaloft\\in.quillory.app\\Executor", "/F"}));
}

TEST(ExecutorElevatedCommands, WindowsArgumentVectorsAreExact) {
  const std::string exe = "C:\\Program Files\\Q\\executor.exe";
  const std::string pipe = "\\\\.\\pipe\\Tarnwick\\in.quillory.app\\Executor";
  const std::string name = "Vexaloft.in.quillory.app.Executor";
  const auto cmd = es::elevated_command(exe);
  // The executor's path carries its own double quotes because it contains a space. The command's
  // arguments follow as one last element, not one element each, which is what the helper below
  // adds.
  const std::vector<std::string> head = {"powershell.exe", "Start-Process", "\"C:\\Program Files\\Q\\executor.exe\"",
                                         "-Wait", "-Verb", "runas", "-ArgumentList"};
  auto with = [&](std::string last) {
    auto v = head;
    v.push_back(std::move(last));
    return v;
  };
  // The outer quotes make one PowerShell string. A backtick before an inner quote keeps that quote
  // from ending the string, so the pipe path and the name arrive quoted.
  EXPECT_EQ(es::windows_argv(cmd, es::install_command(pipe, name)),
            with(R"("install --pipe-path `"\\.\pipe\Tarnwick\in.quillory.app\Executor`" --name `"Vexaloft.in.quillory.app.Executor`"")"));
  EXPECT_EQ(es::windows_argv(cmd, es::start_command(name)),
            with(R"("start --name `"Vexaloft.in.quillory.app.Executor`"")"));
  // Stop is expected with the bare name, without the inner quotes of the other three commands. In
  // the direct form checked at the end, the name is a plain element for both install and stop.
  EXPECT_EQ(es::windows_argv(cmd, es::stop_command(name)), with(R"("stop --name Vexaloft.in.quillory.app.Executor")"));
  EXPECT_EQ(es::windows_argv(cmd, es::uninstall_command(name)),
            with(R"("uninstall --name `"Vexaloft.in.quillory.app.Executor`"")"));

  // Here the executor gets the vector it would see after PowerShell.
  EXPECT_EQ(es::elevated_argv(cmd, es::install_command(pipe, name)),
            (std::vector<std::string>{exe, "install", "--pipe-path", pipe, "--name", name}));
  EXPECT_EQ(es::elevated_argv(cmd, es::stop_command(name)), (std::vector<std::string>{exe, "stop", "--name", name}));
}

TEST(ExecutorStatusLog, LineFormatAndClockBefore1970) {
  using namespace std::chrono;
  // The 999 milliseconds are dropped, not rounded up to the next second.
  EXPECT_EQ(es::status_line(system_clock::time_point(seconds(1700000000) + milliseconds(999)), "hello"),
            "[1700000000] hello\n");
  EXPECT_EQ(es::status_line(system_clock::time_point(seconds(-86400)), "early"), "[0] early\n");
  // One millisecond before 1970 is the nearest case on the negative side; it too is written as 0.
  EXPECT_EQ(es::status_line(system_clock::time_point(milliseconds(-1)), "x"), "[0] x\n");
}
