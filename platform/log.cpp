/*
 * Routes each log record from a per-target logger through one shared sink to standard error and to
 * any active captures. A process-wide registry holds the loggers, filter rules and captures under
 * one mutex, and a change to rules or captures recomputes the level of every existing logger. That
 * level is the first gate; the shared sink then checks the rules again for standard error, while
 * captures take whatever reaches it. The registry's mutex is released before the output sinks run,
 * and each of those has its own lock.
 */
#include "platform/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace platform::log {
namespace {

// Writes either the text or the JSON style to stderr; filtering happens in
// the loggers, so this sink only formats.
class StyledSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // mutex_ is the lock base_sink holds around sink_it_, so the style cannot change in the middle
  // of a record.
  void set_json(bool json) {
    std::lock_guard lock(mutex_);
    json_ = json;
  }
  void set_colour(bool colour) {
    std::lock_guard lock(mutex_);
    colour_ = colour;
  }

 protected:
  // Runs with mutex_ already held by base_sink; locking it again here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line;
    const std::string target(msg.logger_name.begin(), msg.logger_name.end());
    const std::string text(msg.payload.begin(), msg.payload.end());
    const auto level = spdlog::level::to_string_view(msg.level);
    const auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                        msg.time.time_since_epoch()).count();
    if (json_) {
      nlohmann::json j = {{"ts_ms", ts},
                          {"level", std::string(level.begin(), level.end())},
                          {"target", target},
                          {"file", msg.source.filename ? msg.source.filename : ""},
                          {"line", msg.source.line},
                          {"message", text}};
      // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw. Line
      // breaks in the message are escaped, so each record stays on one line.
      line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } else {
      const std::string_view lvl(level.data(), level.size());
      // Padding applies to the level name alone, so "info" becomes " info" and the colour bytes do
      // not count towards the width.
      const std::string shown = colour_ ? fmt::format("{}{:>5}\x1b[0m", colour_of(msg.level), lvl)
                                        : fmt::format("{:>5}", lvl);
      line = fmt::format("{} {} {} {}:{}: {}\n", ts, shown, target,
                         msg.source.filename ? msg.source.filename : "?", msg.source.line, text);
    }
    // The line is built in full and written with one call, which keeps its parts together.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  static const char* colour_of(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::trace: return "\x1b[35m";
      case spdlog::level::debug: return "\x1b[34m";
      case spdlog::level::info: return "\x1b[32m";
      case spdlog::level::warn: return "\x1b[33m";
      default: return "\x1b[31m";
    }
  }
  bool json_ = false;
  bool colour_ = false;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy, so a caller can walk the records while other threads go on logging.
  std::vector<Record> snapshot() {
    std::lock_guard lock(mutex_);
    return records;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records.clear();
  }

 private:
  std::vector<Record> records;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Copies every text, because log_msg holds views that need not outlive this call.
    records.push_back(Record{msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                             std::string(msg.payload.begin(), msg.payload.end()),
                             msg.source.filename ? msg.source.filename : "", msg.source.line});
  }
  void flush_() override {}
};

struct Registry {
  // Guards the captures, loggers and levels below. The sink in out locks itself.
  std::mutex mu;
  std::shared_ptr<StyledSink> out = std::make_shared<StyledSink>();
  std::vector<std::shared_ptr<CaptureSink>> captures;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> target_levels;

  // The most specific target=level rule that covers `target`.
  spdlog::level::level_enum level_for(std::string_view target) const {
    auto best = default_level;
    std::size_t best_len = 0;
    bool found = false;
    for (const auto& [t, lvl] : target_levels) {
      // The "::" test stops a rule at a path boundary: a::b covers a::b and a::b::c but not a::bc.
      const bool covers = target == t || (target.size() > t.size() && target.starts_with(t) &&
                                          target.substr(t.size(), 2) == "::");
      // The longest rule wins: for TarnWickV2::session::ipc, a rule on TarnWickV2::session (19
      // characters) beats one on TarnWickV2 (10). found lets a rule with an empty target, of
      // length 0, replace the default.
      if (covers && (!found || t.size() > best_len)) {
        best = lvl;
        best_len = t.size();
        found = true;
      }
    }
    return best;
  }

  // The caller must hold mu, since the rules and captures are read here.
  void configure(spdlog::logger& l) {
    // With a capture active every record reaches the sinks; the text sink
    // still applies the filter through its own level.
    l.set_level(captures.empty() ? level_for(l.name()) : spdlog::level::trace);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive statics
  return *r;
}

// Names match exactly, in lower case. set_filter() skips an item whose level gives nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  if (s == "trace") return spdlog::level::trace;
  if (s == "debug") return spdlog::level::debug;
  if (s == "info") return spdlog::level::info;
  if (s == "warn") return spdlog::level::warn;
  if (s == "error") return spdlog::level::err;
  if (s == "off") return spdlog::level::off;
  return std::nullopt;
}

// The one sink of every logger. A logger's sink list is never changed after
// it is made (spdlog reads it unlocked while logging); captures are looked up
// here on each record instead. The text writer applies the filter itself,
// because an active capture lifts every logger to trace.
class FanoutSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    auto& r = registry();
    bool write = false;
    std::vector<std::shared_ptr<CaptureSink>> captures;
    {
      std::lock_guard lock(r.mu);
      write = msg.level >= r.level_for(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
      // Copying the pointers lets the writes happen without r.mu, and keeps a capture's sink alive
      // if its Capture is destroyed meanwhile.
      captures = r.captures;
    }
    if (write) r.out->log(msg);
    for (auto& c : captures) c->log(msg);
  }
  void flush() override { registry().out->flush(); }
  // Patterns and formatters have no effect, because StyledSink builds its lines itself.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

std::shared_ptr<FanoutSink> fanout_sink() {
  static auto s = std::make_shared<FanoutSink>();
  return s;
}

// Expects r.mu to be held already; the mutex is not recursive, so it is not taken here.
void reconfigure_all_locked(Registry& r) {
  for (auto& [_, l] : r.loggers) r.configure(*l);
}

}  // namespace

void set_filter(std::string_view spec) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Each call starts from scratch: rules from an earlier filter do not survive.
  r.default_level = spdlog::level::info;
  r.target_levels.clear();
  std::size_t pos = 0;
  // For "warn,TarnWickV2::session=debug" (30 characters) pos goes 0, 5, 31 and the loop ends. An
  // empty text or a trailing comma gives an empty item, which parses to nothing.
  while (pos <= spec.size()) {
    auto end = spec.find(',', pos);
    if (end == std::string_view::npos) end = spec.size();
    auto item = spec.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Spaces are trimmed only around the whole item, so "a = debug" is skipped. When a target
    // appears twice, the later valid rule wins.
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      if (auto lvl = parse_level(item.substr(eq + 1)))
        r.target_levels[std::string(item.substr(0, eq))] = *lvl;
    } else if (auto lvl = parse_level(item)) {
      r.default_level = *lvl;
    }
    pos = end + 1;
  }
  reconfigure_all_locked(r);
}

void init() {
  const char* filter = std::getenv("QUILLORY_LOG");
  set_filter(filter ? filter : "info");
  // "json": one object a line; "always" / "never": coloured levels on or
  // off; anything else: coloured when standard error is a terminal.
  const std::string_view style = std::getenv("QUILLORY_LOG_STYLE") ? std::getenv("QUILLORY_LOG_STYLE") : "";
  registry().out->set_json(style == "json");
  registry().out->set_colour(style == "always" || (style != "never" && style != "json" && ::isatty(2) == 1));
}

// Concurrent first uses of a target get the same logger, because lookup and insertion share one
// lock. The level is set before the logger is handed out.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), fanout_sink());
  r.configure(*l);
  r.loggers.emplace(std::string(target), l);
  return l;
}

struct Capture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Added before the levels are recomputed, because configure() raises them to trace only when
  // captures is not empty.
  r.captures.push_back(impl_->sink);
  reconfigure_all_locked(r);
}

Capture::~Capture() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Levels return to the filter's only when this was the last capture; otherwise they stay at
  // trace.
  std::erase(r.captures, impl_->sink);
  reconfigure_all_locked(r);
}

std::vector<Record> Capture::records() const {
  return impl_->sink->snapshot();
}

// An empty target selects everything; otherwise the match is exact and, unlike a filter rule,
// leaves out the targets below it.
std::vector<std::string> Capture::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (auto& r : records())
    if (target.empty() || r.target == target) out.push_back(r.message);
  return out;
}

// Compares the whole message, so a mere part of one does not match.
bool Capture::contains(std::string_view message) const {
  for (auto& r : records())
    if (r.message == message) return true;
  return false;
}

// Empties this capture alone; others keep their own records.
void Capture::clear() {
  impl_->sink->clear();
}

}  // namespace platform::log
