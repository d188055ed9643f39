/*
 * Checks the loggers and the functions that end the process with a message. One logger keeps
 * entries in memory for inspection, one writes text lines to a file descriptor and one drops
 * everything; the text logger is tested by writing to a temporary file and reading it back.
 * Threaded tests share one logger among tasks and wait for them all before looking at the result.
 * Timestamp tests switch the process time zone and restore it, and the fatal paths run in child
 * processes because they do not return.
 */
#include <tavrin/base/log.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <tavrin/base/format.h>
#include <tavrin/base/task.h>

namespace tavrin::base {
namespace {

TEST(Log, RecordsLevelMessageAndOrderedAttributes) {
  TestLogger log;
  Error err = New("ping timed out");
  std::string owned = "owned text";
  log.Warning("keepalive ping failed; tolerating below threshold",
              {{"error", err}, {"consecutiveFailures", 1}, {"failureThreshold", 3}});
  log.Info("server session connected", {{"session_id", ""}});
  log.Error("mixed", {{"s", owned}, {"u", uint64_t{7}}, {"d", 0.5}, {"b", true}, {"i", int64_t{-2}}});
  log.Debug("no attributes");

  std::vector<LogEntry> entries = log.Entries();
  // Asserted, not expected, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].level, Level::kWarning);
  EXPECT_EQ(entries[0].msg, "keepalive ping failed; tolerating below threshold");
  ASSERT_EQ(entries[0].attrs.size(), 3u);
  // Attributes are stored as plain values: the error has become its text and the int has been
  // widened to int64_t, so comparisons must use those types.
  EXPECT_EQ(entries[0].attrs[0], (LoggedAttr{"error", std::string("ping timed out")}));
  EXPECT_EQ(entries[0].attrs[1], (LoggedAttr{"consecutiveFailures", int64_t{1}}));
  EXPECT_EQ(entries[0].attrs[2].key, "failureThreshold");
  ASSERT_NE(entries[0].Find("failureThreshold"), nullptr);
  EXPECT_EQ(entries[0].Find("failureThreshold")->Text(), "3");
  EXPECT_EQ(entries[0].Find("missing"), nullptr);

  // Text values are quoted, even an empty one, so session_id="" stays visible; numbers and bools
  // are bare. Attributes keep the order of the call.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "WARN keepalive ping failed; tolerating below threshold "
                             "error=\"ping timed out\" consecutiveFailures=1 failureThreshold=3",
                             "INFO server session connected session_id=\"\"",
                             "ERROR mixed s=\"owned text\" u=7 d=0.5 b=true i=-2",
                             "DEBUG no attributes",
                         }));
  log.Clear();
  EXPECT_TRUE(log.Entries().empty());
}

TEST(Log, AttributeTextIsCopiedDuringTheCall) {
  TestLogger log;
  {
    std::string temp = "short-lived";
    log.Info("m", {{"k", temp}});
    // Changes the string after the call, and the scope then destroys it; an entry that merely
    // referred to it could not still read short-lived.
    temp.assign("overwritten");
  }
  log.Info("m", {{"k", Errorf("made %s", "here")}});
  EXPECT_EQ(log.Entries()[0].attrs[0].Text(), "short-lived");
  EXPECT_EQ(log.Entries()[1].attrs[0].Text(), "made here");
}

TEST(Log, DiscardLoggerDropsEverything) {
  std::shared_ptr<Logger> d = DiscardLogger();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, DiscardLogger()) << "one shared instance";
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarning, Level::kError}) {
    EXPECT_FALSE(d->Enabled(l));
  }
  // Calling it anyway must be harmless, although even the error level reports itself as disabled.
  d->Error("dropped", {{"k", 1}});
}

TEST(Log, ConcurrentLogging) {
  TestLogger log;
  WaitGroup wg;
  constexpr int kTasks = 8;
  constexpr int kEach = 100;
  // The full count is added before any task starts, so Wait cannot see zero while tasks are still
  // to come.
  wg.Add(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    // The loop variable t is captured by value because it changes while tasks run. The rest is
    // captured by reference and stays alive because Wait returns only after the last Done.
    Go([&, t] {
      for (int i = 0; i < kEach; ++i) log.Info("tick", {{"task", t}, {"i", i}});
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(log.Entries().size(), static_cast<size_t>(kTasks * kEach));
}

// loggedText runs write(logger) with a TextLogger writing into a file and
// returns everything it wrote.
template <class Write>
std::string loggedText(Level min_level, Write write) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) {
    // ADD_FAILURE is used because the ASSERT macros return without a value and so do not fit a
    // function that returns a string.
    ADD_FAILURE() << "tmpfile";
    return "";
  }
  {
    // The inner scope destroys the logger before the file is read back.
    TextLogger log(min_level, fileno(file));
    write(log);
  }
  std::string out;
  char buf[4096];
  // Writing has moved the file's own offset to the end, so pread is given its position explicitly,
  // and at advances by the bytes received. The loop ends on 0 at the end of the file or on a
  // negative result.
  for (ssize_t n, at = 0; (n = ::pread(fileno(file), buf, sizeof buf, at)) > 0; at += n) {
    out.append(buf, static_cast<size_t>(n));
  }
  std::fclose(file);
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  // After the loop, start is just past the last line feed. For "a\nb" it is 2 while the size is 3,
  // so an unfinished last line fails here instead of being lost.
  EXPECT_EQ(start, text.size()) << "text after the last line feed";
  return lines;
}

// The local date and time with microseconds, then one space.
const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");

TEST(TextLogger, OneLinePerRecordAtOrAboveTheMinimumLevel) {
  std::string text = loggedText(Level::kInfo, [](Logger& log) {
    log.Debug("not written");
    log.Info("server session connected", {{"session_id", ""}});
    log.Warning("calling x: pipe closed");
    // The line feed and quotes inside the error text must come out escaped, or this record would
    // spread over two lines.
    log.Error("mixed", {{"error", New("two\nlines \"quoted\"")}, {"n", -2}, {"u", uint64_t{7}}, {"d", 0.5},
                        {"b", true}});
  });
  std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  std::vector<std::string> bodies;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kStamp)) << line;
    // Cuts off the stamp, which differs on each run, so the rest can be compared exactly.
    bodies.push_back(line.substr(m.length()));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"(INFO server session connected session_id="")",
                        "WARN calling x: pipe closed",
                        R"(ERROR mixed error="two\nlines \"quoted\"" n=-2 u=7 d=0.5 b=true)",
                    }));
}

TEST(TextLogger, TheMinimumLevelDecidesWhatIsEnabled) {
  struct row {
    Level min;
    std::vector<bool> enabled;  // debug, info, warning, error
  };
  const std::vector<row> rows = {
      {Level::kDebug, {true, true, true, true}},
      {Level::kInfo, {false, true, true, true}},
      {Level::kWarning, {false, false, true, true}},
      {Level::kError, {false, false, false, true}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(LevelName(r.min));
    // Descriptor -1 makes each write fail. Enabled must depend on the level alone, and the Error
    // call below must still return normally.
    TextLogger log(r.min, -1);
    std::vector<bool> got;
    for (Level l : {Level::kDebug, Level::kInfo, Level::kWarning, Level::kError}) got.push_back(log.Enabled(l));
    EXPECT_EQ(got, r.enabled);
    log.Error("a write that fails is dropped");
  }
}

TEST(TextLogger, RecordsOfSeveralThreadsNeverMixWithinALine) {
  constexpr int kTasks = 8;
  constexpr int kEach = 200;
  // Long enough that a line written in pieces would show.
  const std::string filler(300, 'x');
  std::string text = loggedText(Level::kInfo, [&](Logger& log) {
    WaitGroup wg;
    wg.Add(kTasks);
    for (int t = 0; t < kTasks; ++t) {
      Go([&, t] {
        for (int i = 0; i < kEach; ++i) log.Info("tick", {{"task", t}, {"i", i}, {"filler", filler}});
        wg.Done();
      });
    }
    // The wait belongs inside the callback: once it returns, loggedText destroys the logger that
    // the tasks refer to.
    wg.Wait();
  });
  std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kTasks * kEach));
  // The pattern covers the whole line, with one date, one time, one record and exactly 300 filler
  // characters, so pieces of two records on one line cannot match.
  const std::regex whole(R"(^\S+ \S+ INFO tick task=\d+ i=\d+ filler="x{300}"$)");
  for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

// Parses the "YYYY/MM/DD HH:MM:SS " prefix as a UTC calendar time.
std::time_t ParseStamp(const std::string& line) {
  std::tm tm{};
  int n = 0;
  // %n stores the number of characters read so far and is not counted in the result, hence 6
  // conversions and n of 20: ten for the date, eight for the time and two spaces.
  EXPECT_EQ(std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d %n", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &n),
            6);
  EXPECT_EQ(n, 20);
  // struct tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return timegm(&tm);
}

// Sets TZ for one scope and then puts back the earlier value, or removes the variable if there was
// none. The old text is copied because setenv may invalidate what getenv returned, and tzset makes
// the C library pick up each change. The setting is process-wide.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimestampedLine, LocalDateTimePrefixAndOneLineFeed) {
  std::string line = TimestampedLine("boom");
  // 20 characters of stamp, 4 of text and the added line feed. One is added only when the text
  // does not already end with one, so the cases below keep "x\n\n" unchanged.
  ASSERT_EQ(line.size(), 25u);
  EXPECT_EQ(line.substr(20), "boom\n");
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line[16], ':');
  EXPECT_EQ(line[19], ' ');

  EXPECT_EQ(TimestampedLine("ends with newline\n").substr(20), "ends with newline\n");
  EXPECT_EQ(TimestampedLine("two\nlines").substr(20), "two\nlines\n");
  EXPECT_EQ(TimestampedLine("").substr(20), "\n");
  EXPECT_EQ(TimestampedLine("x\n\n").substr(20), "x\n\n");
}

TEST(TimestampedLine, UsesTheLocalTimeZone) {
  {
    ScopedTZ tz("UTC0");
    std::time_t stamp = ParseStamp(TimestampedLine("m"));
    EXPECT_LE(std::abs(stamp - std::time(nullptr)), 5);
  }
  {
    // POSIX counts offsets west of UTC as positive, so -5 means east.
    ScopedTZ tz("<+05>-5");  // five hours east of UTC
    std::time_t stamp = ParseStamp(TimestampedLine("m"));
    // ParseStamp reads the local clock as if it were UTC, so the result is 5 * 3600 = 18000
    // seconds ahead of the real time. The 5 seconds allow for a slow run.
    EXPECT_LE(std::abs(stamp - 5 * 3600 - std::time(nullptr)), 5);
  }
}

// The threadsafe style runs the test binary anew for each child. The patterns are anchored at both
// ends, so output from an exit handler after the message would fail the last case.
TEST(FatalLineDeathTest, WritesOneLineAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(FatalLine("server is closing: EOF"), testing::ExitedWithCode(1),
              std::string(kStamp) + "server is closing: EOF\n$");
  EXPECT_EXIT(FatalLine("already ended\n"), testing::ExitedWithCode(1),
              std::string(kStamp) + "already ended\n$");
  // No exit handlers run: the process ends at once.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        FatalLine("fatal");
      },
      testing::ExitedWithCode(1), std::string(kStamp) + "fatal\n$");
}

TEST(AbortDeathTest, WritesTheMessageAsOneLineAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unlike FatalLine, this puts no stamp before the message and ends by SIGABRT, not with an exit
  // status.
  EXPECT_EXIT(Abort("AddTool: nil tool"), testing::KilledBySignal(SIGABRT), "^AddTool: nil tool\n$");
}

}  // namespace
}  // namespace tavrin::base
