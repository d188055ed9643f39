/*
 * Turns log records into single text lines for a file descriptor, or copies them into memory for
 * later inspection. Logger::Emit asks Enabled first and then calls Log. Both recording loggers
 * build their line or entry before taking their mutex, so the lock covers only the write or the
 * append. The fatal and abort paths share the write loop but take none of these locks, so a thread
 * stuck in a logger cannot hold them up.
 */
#include <tavrin/base/log.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <tavrin/base/format.h>

namespace tavrin::base {
namespace {

class Discard final : public Logger {
 public:
  void Log(Level, std::string_view, std::span<const LogAttr>) override {}
  bool Enabled(Level) const override { return false; }
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarning: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only when level holds a value outside the four enumerators, for example through a
  // cast.
  return "UNKNOWN";
}

std::shared_ptr<Logger> DiscardLogger() {
  // Never destroyed: loggers may still be called while the process exits.
  static auto* discard = new std::shared_ptr<Logger>(std::make_shared<Discard>());
  // The copy shares ownership with the leaked pointer, so the count never drops to zero.
  return *discard;
}

namespace {

// appendAttr writes one attribute as ` key=value`, strings quoted.
void appendAttr(std::string& out, std::string_view key, const LogValue& value) {
  out += ' ';
  out += key;
  out += '=';
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Text may hold spaces or line feeds, so it is quoted: key k with text a b gives ` k="a
        // b"`, while the integer 3 gives ` k=3`.
        if constexpr (std::is_same_v<T, std::string_view>) {
          out += Quote(v);
        } else {
          out += Sprintf("%v", v);
        }
      },
      value);
}

// writeAll writes the whole line, in one write unless the kernel takes only
// part of it.
void writeAll(int fd, std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      // The signal came before any byte was taken, so the same range is retried; any other error
      // drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

void TextLogger::Log(Level level, std::string_view msg, std::span<const LogAttr> attrs) {
  // Repeats the check in Emit because Log is public and may be called directly.
  if (!Enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Keeps only the part below one second: 5123456 microseconds since the epoch leave 123456,
  // printed as ".123456 ".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm local{};
  // The zero stamp stays in place when localtime_r fails, so the record is still written.
  char stamp[40] = "0000/00/00 00:00:00";
  if (localtime_r(&secs, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lld ", static_cast<long long>(micros));
  std::string line = std::string(stamp) + fraction;
  line += LevelName(level);
  line += ' ';
  line += msg;
  for (const LogAttr& a : attrs) appendAttr(line, a.key, a.value);
  line += '\n';
  // One write per line, one line at a time: a long line that the kernel
  // takes in parts still never interleaves with another thread's.
  std::lock_guard lock(mu_);
  writeAll(fd_, line);
}

std::shared_ptr<Logger> NewTextLogger(Level min_level) { return std::make_shared<TextLogger>(min_level); }

std::string LoggedAttr::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return Sprintf("%v", v);
        }
      },
      value);
}

const LoggedAttr* LogEntry::Find(std::string_view key) const {
  for (const LoggedAttr& a : attrs) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

std::string LogEntry::String() const {
  std::string out(LevelName(level));
  out += ' ';
  out += msg;
  for (const LoggedAttr& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      out += Quote(*s);
    } else {
      out += a.Text();
    }
  }
  return out;
}

void TestLogger::Log(Level level, std::string_view msg, std::span<const LogAttr> attrs) {
  LogEntry e;
  e.level = level;
  e.msg = std::string(msg);
  e.attrs.reserve(attrs.size());
  for (const LogAttr& a : attrs) {
    LoggedAttr owned;
    owned.key = std::string(a.key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The view is valid only during this call, so its text is copied; the other alternatives
          // have the same type in both variants.
          if constexpr (std::is_same_v<T, std::string_view>) {
            owned.value = std::string(v);
          } else {
            owned.value = v;
          }
        },
        a.value);
    e.attrs.push_back(std::move(owned));
  }
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

std::vector<LogEntry> TestLogger::Entries() const {
  std::lock_guard lock(mu_);
  // The copy is made before the guard releases the mutex.
  return entries_;
}

std::vector<std::string> TestLogger::Lines() const {
  std::vector<std::string> lines;
  // Entries takes the non-recursive mutex itself, so it must not be held here; formatting then
  // works on the snapshot, unlocked.
  for (const LogEntry& e : Entries()) lines.push_back(e.String());
  return lines;
}

void TestLogger::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::string TimestampedLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "0000/00/00 00:00:00 ";
  // Length of the fallback stamp, its trailing space included.
  size_t n = 20;
  if (localtime_r(&now, &local) != nullptr) {
    n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::string line(stamp, n);
  line += message;
  // The empty test comes first because back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void FatalLine(std::string_view message) {
  // The temporary string lives until the call returns, so the view passed stays valid.
  writeAll(STDERR_FILENO, TimestampedLine(message));
  ::_exit(1);
}

void Abort(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
  std::abort();
}

}  // namespace tavrin::base
