// Asset serving: a window's request path against the test table.
#include "fuzz/fuzz_check.h"
#include "src/lib/assets.h"

namespace vexaloft_host_v2_lib::assets {
// Declared by hand, so signature and namespace must match the definition that gets linked in.
const AssetTable& fixture_assets();
}

using namespace vexaloft_host_v2_lib::assets;
using quillory::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto& table = fixture_assets();
  auto served = serve_asset(table, quillory::fuzz::as_text(data, size));
  check(served.has_value(), "a table with /index.html serves every path");
  // From here on served is dereferenced freely, because the check above aborts when it holds no
  // value; the same goes for entry below.
  const auto* entry = table.find(served->key);
  check(entry != nullptr, "only the table's own entries are served");
  check(served->bytes.size() == entry->plain_size, "served bytes are the whole entry");
  check(!served->content_type.empty(), "a content type");
  return 0;
}
