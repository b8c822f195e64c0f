// The desktop program: everything happens in run().
#include "src/lib/lib.h"
#include "src/lib/standin.h"

int main(int argc, char** argv) {
  using namespace vexaloft_host_v2_lib;
  return run(argc, argv, RunOptions{standin::build_config, standin::make_dispatcher, {}});
}
