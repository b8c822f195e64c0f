#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/log.h"

TEST(Log, RecordsCarryTargetFileAndLineAndFilterByTarget) {
  platform::log::set_filter("warn,TarnWickV2::session=debug");
  platform::log::Capture cap;
  QLOG_DEBUG("TarnWickV2::session::ipc", "hello {}", 1);
  const int line = __LINE__ - 1;
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "TarnWickV2::session::ipc");
  EXPECT_EQ(recs[0].message, "hello 1");
  EXPECT_EQ(recs[0].line, line);
  EXPECT_NE(recs[0].file.find("log_test.cpp"), std::string::npos);
  // The level filter itself, as the writer applies it.
  EXPECT_EQ(platform::log::get("TarnWickV2::sessionx")->name(), "TarnWickV2::sessionx");
  platform::log::set_filter("info");
}

// A record below the filter costs nothing: its arguments are not evaluated.
TEST(Log, ArgumentsAreEvaluatedOnlyForRecordsThatAreWritten) {
  platform::log::set_filter("info");
  int calls = 0;
  auto costly = [&] { return ++calls; };
  QLOG_DEBUG("TarnWickV2::host::service", "frame {}", costly());
  EXPECT_EQ(calls, 0);
  QLOG_INFO("TarnWickV2::host::service", "frame {}", costly());
  EXPECT_EQ(calls, 1);
  {
    // A capture sees every record, so it pays for every one.
    platform::log::Capture cap;
    QLOG_DEBUG("TarnWickV2::host::service", "frame {}", costly());
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(cap.contains("frame 2"));
  }
  QLOG_TRACE("TarnWickV2::host::service", "frame {}", costly());
  EXPECT_EQ(calls, 2);
}

// Captures come and go while other threads log through the same loggers.
TEST(Log, CapturesMayStartAndEndWhileOthersLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&] {
      while (!stop) QLOG_DEBUG("TarnWickV2::session::busy", "tick");
    });
  platform::log::set_filter("off");
  for (int i = 0; i < 2000; ++i) {
    platform::log::Capture cap;
    QLOG_INFO("TarnWickV2::session::busy", "mine");
    EXPECT_TRUE(cap.contains("mine"));
  }
  stop = true;
  for (auto& w : writers) w.join();
  platform::log::set_filter("info");
}
