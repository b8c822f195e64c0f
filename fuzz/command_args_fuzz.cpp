// The command bridge: a page's call (name and JSON arguments) through the
// dispatcher's argument extraction into fake bodies, and the links that
// "plugin:shell|open" is asked to open through its scope check.
// Input: the command name, a newline, then the arguments as JSON text.
// Pages send long texts (links of hundreds of kilobytes): scripts/fuzz lets
// this harness's inputs grow to 256 KiB.
#include <memory>

#include <boost/asio/io_context.hpp>

#include "fakes/fake_command_bodies.h"
#include "fuzz/fuzz_check.h"
#include "src/lib/acl.h"
#include "src/lib/commands.h"

using namespace vexaloft_host_v2_lib;
using quillory::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = quillory::fuzz::as_text(data, size);
  const auto nl = text.find('\n');
  const std::string name(text.substr(0, nl));
  const std::string_view args_text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  auto args = args_text.empty() ? nlohmann::json() : nlohmann::json::parse(args_text, nullptr, false);
  if (args.is_discarded()) return 0;

  if (name == "plugin:shell|open") {
    if (auto path = args.find("path"); args.is_object() && path != args.end() && path->is_string()) {
      const auto& link = path->get_ref<const std::string&>();
      if (acl::check_shell_open_scope(link)) {
        const bool known = link.starts_with("https://") || link.starts_with("http://") ||
                           link.starts_with("mailto:") || link.starts_with("tel:");
        check(known, "an opened link starts with one of the four schemes");
      }
    }
    return 0;
  }

  boost::asio::io_context runtime;
  auto bodies = std::make_shared<testing::FakeCommandBodies>();
  auto answers = std::make_shared<int>(0);
  const bool handled = dispatch_command({name, std::move(args), [answers](CommandResult) { ++*answers; }},
                                        bodies, runtime.get_executor());
  runtime.run();
  check(handled == is_app_command(name), "handled exactly the app's commands");
  check(*answers == (handled ? 1 : 0), "a handled call is answered exactly once");
  return 0;
}
