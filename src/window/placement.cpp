/*
 * Computes where the notifications window goes from plain numbers, without calling the shell. The
 * caller first gets bounds from choose_monitor and passes them to notifications_position, which
 * converts the logical margins with to_physical and narrows the final coordinates.
 */
#include "src/window/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexaloft_host_v2_lib::window {
namespace {
constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
std::int32_t clamp32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, kMin, kMax)); }
}  // namespace

std::int32_t to_physical(double v) {
  // NaN would fail both range tests below and reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r <= static_cast<double>(kMin)) return static_cast<std::int32_t>(kMin);
  if (r >= static_cast<double>(kMax)) return static_cast<std::int32_t>(kMax);
  return static_cast<std::int32_t>(r);
}

platform::Result<MonitorBounds> choose_monitor(const std::optional<MonitorBounds>& main_monitor,
                                               const std::optional<MonitorBounds>& primary) {
  if (main_monitor) return *main_monitor;
  if (primary) return *primary;
  return platform::fail("No monitor available");
}

PhysicalPosition notifications_position(const MonitorBounds& m, double scale, std::uint32_t width,
                                        std::uint32_t height) {
  const std::int64_t right = to_physical(kNotificationsRightMargin * scale);
  const std::int64_t bottom = to_physical(kNotificationsBottomMargin * scale);
  // Example: a 1920x1080 monitor at (0, 0), scale 1.5 and a 540x300 window give margins 0 and 72,
  // so x = 1920 - 540 = 1380 and y = 1080 - 372 = 708.
  const std::int64_t x = std::int64_t{m.x} + std::int64_t{m.width} - (std::int64_t{width} + right);
  const std::int64_t y = std::int64_t{m.y} + std::int64_t{m.height} - (std::int64_t{height} + bottom);
  return {clamp32(x), clamp32(y)};
}

}  // namespace vexaloft_host_v2_lib::window
