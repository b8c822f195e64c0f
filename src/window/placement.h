#pragma once
// Where the notifications window goes: its right edge on the right edge of a
// monitor's full bounds, its bottom edge 48 logical pixels above the bottom.
// Pure arithmetic in 64-bit integers; the desktop shell supplies the monitor,
// the scale factor and the outer size.
#include <cstdint>
#include <optional>

#include "platform/result.h"

namespace vexaloft_host_v2_lib::window {

inline constexpr double kNotificationsWidth = 360.0;        // logical pixels
inline constexpr double kNotificationsRightMargin = 0.0;    // logical pixels
inline constexpr double kNotificationsBottomMargin = 48.0;  // logical pixels

// A monitor's full bounds (taskbar included) in physical pixels.
struct MonitorBounds {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// `v` rounded to the nearest integer (halves away from zero), clamped to the
// signed 32-bit range; NaN gives 0.
std::int32_t to_physical(double v);

// The monitor to place on: the main window's when the shell names one
// (`main_monitor`, nothing when there is no main window, no monitor or the
// query failed), else the primary. Error "No monitor available".
platform::Result<MonitorBounds> choose_monitor(const std::optional<MonitorBounds>& main_monitor,
                                               const std::optional<MonitorBounds>& primary);

// The window's top-left corner for a window of outer size `width` x `height`
// (physical pixels) with scale factor `scale`. Computed in 64 bits and
// clamped to the signed 32-bit range, so no input overflows.
PhysicalPosition notifications_position(const MonitorBounds& monitor, double scale, std::uint32_t width,
                                        std::uint32_t height);

}  // namespace vexaloft_host_v2_lib::window
