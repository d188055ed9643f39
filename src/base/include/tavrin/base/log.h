// Levelled structured logging, and the process's fatal line.
//
// A record is a level, a message and ordered key-value attributes. Low
// layers never log on their own; the engine logs through the Logger it was
// given, and the default Logger discards everything, so nothing reaches
// standard output.
//
//   logger->Warning("keepalive ping failed; tolerating below threshold",
//                   {{"error", err}, {"consecutiveFailures", n}, {"failureThreshold", max}});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <tavrin/base/error.h>

namespace tavrin::base {

enum class Level { kDebug, kInfo, kWarning, kError };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

// A borrowed attribute value: text stays owned by the caller and is valid
// for the duration of the Log call only. An Error is recorded as its text.
using LogValue = std::variant<std::string_view, int64_t, uint64_t, double, bool>;

struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(std::string_view(v ? v : "")) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  LogAttr(std::string_view k, const Error& err) : key(k), value(err.Text()) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v) {}
  LogAttr(std::string_view k, double v) : key(k), value(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  LogAttr(std::string_view k, T v) : key(k) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }

  std::string_view key;
  LogValue value;
};

// Logger receives records. Log may be called from any thread at any time,
// concurrently; msg and attrs are valid only during the call (copy what is
// kept). Implementations must not throw and must not block for long.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(Level level, std::string_view msg, std::span<const LogAttr> attrs) = 0;
  // Enabled lets callers skip building records nobody reads.
  virtual bool Enabled(Level /*level*/) const { return true; }

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Emit(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Emit(Level::kInfo, msg, attrs);
  }
  void Warning(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Emit(Level::kWarning, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Emit(Level::kError, msg, attrs);
  }
  void Emit(Level level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
    if (Enabled(level)) Log(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
  }
};

// DiscardLogger returns the shared logger that drops every record.
std::shared_ptr<Logger> DiscardLogger();

// TextLogger writes each record of at least its minimum level as one line
// of text to a file descriptor (standard error by default), in one write:
//
//   2026/01/02 15:04:05.123456 WARN calling notifications/tools/list_changed: broken pipe
//   2026/01/02 15:04:05.123789 INFO server session connected session_id=""
//
// the local date and time with microseconds, the level, the message and
// the attributes in order as key=value, string values quoted as %q does
// (so a line never holds a line feed of a value). Records from several
// threads never mix within a line. A failed write is dropped: logging never
// fails the code that logs. The descriptor is not owned.
class TextLogger final : public Logger {
 public:
  explicit TextLogger(Level min_level = Level::kInfo, int fd = 2) : min_(min_level), fd_(fd) {}
  void Log(Level level, std::string_view msg, std::span<const LogAttr> attrs) override;
  bool Enabled(Level level) const override { return level >= min_; }

 private:
  const Level min_;
  const int fd_;
  std::mutex mu_;  // one line at a time
};

// NewTextLogger makes a TextLogger on standard error with that minimum
// level, for ServerOptions::Logger.
std::shared_ptr<Logger> NewTextLogger(Level min_level = Level::kInfo);

// An owned copy of an attribute, as kept by TestLogger.
struct LoggedAttr {
  std::string key;
  std::variant<std::string, int64_t, uint64_t, double, bool> value;

  // The value in text form: strings as they are, numbers as %v prints them.
  std::string Text() const;
  friend bool operator==(const LoggedAttr&, const LoggedAttr&) = default;
};

struct LogEntry {
  Level level = Level::kInfo;
  std::string msg;
  std::vector<LoggedAttr> attrs;

  // The first attribute with this key, or null.
  const LoggedAttr* Find(std::string_view key) const;
  // One line: level, message and the attributes in order, as in
  // `WARN keepalive ping failed error="boom" consecutiveFailures=1`
  // (string values quoted as %q does).
  std::string String() const;
};

// TestLogger records every entry, for tests of code that logs.
class TestLogger : public Logger {
 public:
  void Log(Level level, std::string_view msg, std::span<const LogAttr> attrs) override;

  std::vector<LogEntry> Entries() const;
  // Entries() as String() lines.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

// TimestampedLine is message prefixed with the local date and time as
// "YYYY/MM/DD HH:MM:SS " and ended by one line feed (none is added when the
// message already ends with one).
std::string TimestampedLine(std::string_view message);

// FatalLine writes TimestampedLine(message) to standard error in one write
// and ends the process at once with status 1. Nothing else is flushed and no
// static destructors run, since other threads may still be using them.
[[noreturn]] void FatalLine(std::string_view message);

// Abort writes message and a line feed to standard error in one write and
// aborts the process. It is for programming errors only (the engine misused,
// an invariant broken), never for anything a peer sends.
[[noreturn]] void Abort(std::string_view message);

}  // namespace tavrin::base
