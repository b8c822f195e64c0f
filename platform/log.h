#pragma once
// The logging facade. One logger per target, the target being the module path
// of the emitting code ("TarnWickV2::session::ipc"); every record carries level,
// target, source file and line.
//
// Configuration comes from two environment variables, read by init():
//   QUILLORY_LOG        level filter: "info", or "warn,TarnWickV2::session=debug"
//                       (a default level and/or target=level pairs; a target
//                       also matches the targets below it). Default "info".
//   QUILLORY_LOG_STYLE  "always" / "never": coloured levels on / off; "json":
//                       one JSON object a line; anything else or unset: text,
//                       coloured when standard error is a terminal.
// Tokens and TURN credentials are never passed to these macros.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

// Installs the writer (stderr) and applies the environment's filter. Safe to
// call more than once; loggers made before init() are reconfigured.
void init();

// Re-applies a filter text of the QUILLORY_LOG form (used by init and tests).
void set_filter(std::string_view spec);

// The logger of `target`, created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// A record as tests see it.
struct Record {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
  std::string file;
  int line = 0;
};

// Collects every record (whatever the filter says about output) while alive;
// for tests that check exact log texts.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  std::vector<std::string> messages(std::string_view target = {}) const;
  bool contains(std::string_view message) const;
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::log

// The arguments are evaluated only when the record will be written (a debug
// record of a large frame must cost nothing at level info).
#define QLOG_AT(target, lvl, ...)                                                                 \
  do {                                                                                            \
    if (auto qlog_logger_ = ::platform::log::get(target); qlog_logger_->should_log(lvl))          \
      qlog_logger_->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, lvl, __VA_ARGS__); \
  } while (false)
#define QLOG_TRACE(target, ...) QLOG_AT(target, spdlog::level::trace, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG_AT(target, spdlog::level::debug, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG_AT(target, spdlog::level::info, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG_AT(target, spdlog::level::warn, __VA_ARGS__)
#define QLOG_ERROR(target, ...) QLOG_AT(target, spdlog::level::err, __VA_ARGS__)
