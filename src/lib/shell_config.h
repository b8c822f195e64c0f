#pragma once
// The shell's view of the built-in configuration: windows, plug-in sections,
// icon, asset serving and the permission check, made from build_context.
#include "platform/result.h"
#include "src/lib/app.h"
#include "src/lib/assets.h"
#include "src/lib/config.h"

namespace vexaloft_host_v2_lib {

// The window as the shell creates it. Properties Linux has no equivalent for
// (shadow, contentProtected, windowEffects such as mica) are not applied.
platform::desktop::WindowSpec window_spec(const config::WindowSettings& settings);

// Builds the context and the shell's view of it; runs on the configuration
// thread. In builds with the test hooks, $QUILLORY_TEST_DROP_PLUGIN names a
// plug-in section to leave out (tests of the set-up step's refusal).
platform::Result<ShellConfig> build_shell_config(const assets::AssetTable& assets);

}  // namespace vexaloft_host_v2_lib
