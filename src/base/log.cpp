#include <tavrin/base/log.h>

#include <unistd.h>

#include <cerrno>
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
  return "UNKNOWN";
}

std::shared_ptr<Logger> DiscardLogger() {
  // Never destroyed: loggers may still be called while the process exits.
  static auto* discard = new std::shared_ptr<Logger>(std::make_shared<Discard>());
  return *discard;
}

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
  return entries_;
}

std::vector<std::string> TestLogger::Lines() const {
  std::vector<std::string> lines;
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
  size_t n = 20;
  if (localtime_r(&now, &local) != nullptr) {
    n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::string line(stamp, n);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

namespace {

// One write for the whole line; more only if the kernel takes part of it.
void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

void FatalLine(std::string_view message) {
  WriteStderr(TimestampedLine(message));
  ::_exit(1);
}

void Abort(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  WriteStderr(line);
  std::abort();
}

}  // namespace tavrin::base
