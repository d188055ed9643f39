// The harness of the end-to-end tests: a program run as a child process with
// its standard input and output on pipes and its standard error in a file,
// as a host runs the server.
//
// Every wait is bounded by kGuard, only a guard against hangs that a working
// server never comes near: when it runs out the test fails and the wait
// returns. A Process is used from one thread, except that one other thread
// may Send while this one reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace weather::e2e {

inline constexpr auto kGuard = std::chrono::seconds(30);

// The weather executable of this build.
std::string WeatherBinary();

// LineReader splits what a descriptor delivers into lines. It does not own
// the descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Next returns the next line without its line feed; nothing at the end of
  // the stream, or with a test failure when kGuard passes first.
  std::optional<std::string> Next();
  // Rest reads to the end of the stream: the whole lines, then a last
  // partial one.
  std::string Rest();

 private:
  int fd_;
  std::string buffer_;
  size_t pos_ = 0;  // start of what Next has not returned
  bool eof_ = false;
};

// Environment is the variables set, or replaced, in the child's environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

class Process {
 public:
  // The child gets this process's environment without TAVRINDEBUG,
  // ALL_PROXY and all_proxy, then `env` over it. A program that cannot be
  // started fails the test. SIGPIPE is ignored from here on, so that a
  // child that stopped reading shows up as a failed Send.
  explicit Process(std::vector<std::string> argv, const Environment& env = {});
  // Kills the child if it is still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Send writes bytes to the child's input; false once the child no longer
  // reads it (it ended, or is ending) or the input is closed. Any other
  // failure to write fails the test.
  bool Send(std::string_view bytes);
  bool SendLine(std::string_view line);

  // Line returns the next line of the child's output (see LineReader::Next).
  std::optional<std::string> Line();
  // Rest returns what is left of the output, to its end.
  std::string Rest();

  void CloseInput();
  // CloseOutput is a host that stops reading: its end of the child's
  // standard output goes away.
  void CloseOutput();

  // Wait waits for the child to exit and returns its exit status. It does
  // not close the input. A death by a signal fails the test and returns 128
  // plus the signal; a child still running after kGuard fails the test and
  // is killed.
  int Wait();

  // Everything the child has written to standard error so far.
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::optional<LineReader> reader_;
  std::string stderr_path_;
};

// FatalMessage returns the message of the one fatal line that the text of
// standard error must hold (a date and time, a space, the message), or a
// description of what it holds instead.
std::string FatalMessage(const std::string& stderr_text);

}  // namespace weather::e2e
