// The desktop program: everything happens in run().
#include "src/lib/assets.h"
#include "src/lib/bridge.h"
#include "src/lib/command_bodies.h"
#include "src/lib/lib.h"
#include "src/lib/shell_config.h"
#include "src/lib/tray_shell.h"
#include "src/stronghold/mod.h"

int main(int argc, char** argv) {
  using namespace vexaloft_host_v2_lib;
  RunOptions options;
  // Stores only the recipe: the asset table is fetched and the context built when this is called,
  // on the calling thread.
  options.build_config = [] { return build_shell_config(assets::frontend_assets()); };
  options.wire = [](ShellApp& app) {
    wire_tray(app);
    // The identifier is copied now, so a later token read does not touch `app`.
    app.set_token_reader([identifier = app.identifier()] { return stronghold::read_api_token(identifier); });
  };
  options.dispatcher = [](std::shared_ptr<ShellApp> app) {
    auto bodies = std::make_shared<ShellCommandBodies>(app);
    return app_dispatcher(bodies, app->runtime());
  };
  return run(argc, argv, std::move(options));
}
