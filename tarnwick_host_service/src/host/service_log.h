#pragma once
// The log target of the backend link (handle, connection task, join, sync and
// command loop).
namespace TarnWickV2::host {
inline constexpr const char* kLogTarget = "TarnWickV2::host::service";
}  // namespace TarnWickV2::host
