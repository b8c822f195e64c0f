/*
 * Checks the arithmetic that puts a notification window in a monitor's bottom right corner, in
 * physical pixels. Tables of inputs and expected results cover ordinary monitors, then the limits
 * of the integer types. The rounding helper and the choice of monitor are tested on their own, so
 * a wrong position can be traced to one step. The tests share no state and can run in any order.
 */
#include "src/window/placement.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vexaloft_host_v2_lib::window {
namespace {

TEST(NotificationsPlacement, BottomRightCornerOfTheMonitorBounds) {
  struct Case {
    MonitorBounds monitor;
    double scale;
    std::uint32_t w, h;
    PhysicalPosition want;
  };
  // x is monitor x + width - w; y is monitor y + height - h - margin, the margin being 48 * scale
  // rounded. At scale 1.5: 2560 - 540 = 2020 and 1440 - 450 - 72 = 918.
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1080}, 1.0, 360, 300, {1560, 732}},
      {{0, 0, 2560, 1440}, 1.5, 540, 450, {2020, 918}},      // bottom margin 72
      {{0, 0, 2560, 1440}, 1.25, 450, 375, {2110, 1005}},    // bottom margin 60
      {{0, 0, 2560, 1440}, 1.75, 630, 525, {1930, 831}},     // bottom margin 84
      {{0, 0, 3840, 2160}, 2.0, 720, 600, {3120, 1464}},     // bottom margin 96
      {{-1920, 0, 1920, 1080}, 1.0, 360, 300, {-360, 732}},  // monitor left of the primary
      {{0, -1080, 1920, 1080}, 1.0, 360, 300, {1560, -348}}, // monitor above the primary
      {{0, 0, 1920, 1080}, 1.0, 360, 0, {1560, 1032}},       // height 0
      {{0, 0, 1920, 1080}, 1.01, 360, 300, {1560, 732}},     // 48.48 rounds to 48
      {{0, 0, 1920, 1080}, 1.0104166666666667, 360, 300, {1560, 731}},  // 48.5 rounds away from zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notifications_position(c.monitor, c.scale, c.w, c.h), c.want)
        << c.monitor.x << "," << c.monitor.y << " " << c.monitor.width << "x" << c.monitor.height << " @" << c.scale;
  }
}

TEST(NotificationsPlacement, ExtremeInputsStayInRange) {
  const MonitorBounds huge{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
                           std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()};
  // Both sums are near 6.4 billion, far past the 32-bit range: they must clamp to the maximum, not
  // wrap to a negative position.
  EXPECT_EQ(notifications_position(huge, 1.0, 0, 0),
            (PhysicalPosition{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()}));
  // With width 0, a window 100 wide would start 100 below the smallest int32, so x clamps at the
  // minimum.
  const MonitorBounds low{std::numeric_limits<std::int32_t>::min(), 0, 0, 0};
  EXPECT_EQ(notifications_position(low, 1.0, 100, 0).x, std::numeric_limits<std::int32_t>::min());
  // A scale factor that is not a number gives no margin.
  EXPECT_EQ(notifications_position({0, 0, 1920, 1080}, std::nan(""), 360, 300), (PhysicalPosition{1560, 780}));
}

TEST(NotificationsPlacement, PhysicalRounding) {
  // Halves go away from zero on both sides: -2.5 gives -3, where rounding to even would give -2.
  // Infinities saturate like 1e300.
  const std::vector<std::pair<double, std::int32_t>> cases = {
      {0.0, 0},   {0.5, 1},       {-0.5, -1}, {2.4999, 2}, {72.0, 72}, {-2.5, -3},
      {1e300, std::numeric_limits<std::int32_t>::max()}, {-1e300, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
      {std::nan(""), 0},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(to_physical(v), want) << v;
}

TEST(NotificationsPlacement, MonitorChoice) {
  // The two differ in x and width, so one field is enough to tell which was chosen.
  const MonitorBounds main{-1920, 0, 1920, 1080}, primary{0, 0, 2560, 1440};
  EXPECT_EQ(choose_monitor(main, primary)->x, -1920);
  EXPECT_EQ(choose_monitor(std::nullopt, primary)->width, 2560u);  // no main window, or no monitor named for it
  EXPECT_EQ(choose_monitor(main, std::nullopt)->x, -1920);
  EXPECT_EQ(choose_monitor(std::nullopt, std::nullopt).error().message, "No monitor available");
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::window
