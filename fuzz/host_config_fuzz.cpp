// The host configuration file: parse_yaml_config on any text.
#include "fuzz/fuzz_check.h"
#include "src/service/host_config.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto r = vexaloft_host_v2_lib::service::parse_yaml_config(quillory::fuzz::as_text(data, size));
  if (!r) quillory::fuzz::check(!r.error().message.empty(), "an error has a message");
  return 0;
}
