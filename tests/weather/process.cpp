/*
 * Runs a program as a child with its input and output on pipes and its standard error in a
 * temporary file, and lets a test talk to it line by line. The Process constructor makes the file
 * and pipes, builds the environment and spawns the child. Send then writes to one pipe while Line
 * and Rest read the other through a LineReader, which buffers raw chunks and cuts them at line
 * feeds. Wait reaps the child and clears pid_, which tells the destructor that nothing is left to
 * kill. Stderr and FatalMessage serve checks on what the child reported.
 */
#include "weather/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

extern char** environ;

namespace weather::e2e {

std::string WeatherBinary() { return std::string(WEATHER_BINARY_DIR) + "/src/weather/weather"; }

// ---- LineReader ----

std::optional<std::string> LineReader::Next() {
  // The deadline is set anew for each call, so the bound is per line: Rest, which loops over Next,
  // may take longer in all.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  for (;;) {
    if (size_t nl = buffer_.find('\n', pos_); nl != std::string::npos) {
      std::string line = buffer_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      // Lines are handed out from an offset so that a long run of them
      // costs no copying; the consumed front goes once it is large.
      if (pos_ > (1 << 20)) {
        buffer_.erase(0, pos_);
        pos_ = 0;
      }
      return line;
    }
    // Tested only after the buffer search, so lines that arrived before the end are still handed
    // out. An unterminated tail stays in buffer_ for Rest.
    if (eof_) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no output line within " << kGuard.count() << " s";
      return std::nullopt;
    }
    pollfd p{fd_, POLLIN, 0};
    // Zero is a timeout and a negative value an error such as an interrupting signal; both go
    // round again and let the deadline check decide.
    if (int rc = poll(&p, 1, static_cast<int>(left.count())); rc <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::string LineReader::Rest() {
  std::string all;
  while (auto line = Next()) all += *line + "\n";
  // For output "a\nb" the loop yields "a\n" and this adds the "b" that Next left behind.
  all += buffer_.substr(pos_);
  buffer_.clear();
  pos_ = 0;
  return all;
}

// ---- Process ----

Process::Process(std::vector<std::string> argv, const Environment& env) {
  signal(SIGPIPE, SIG_IGN);
  if (argv.empty()) {
    ADD_FAILURE() << "no program to start";
    return;
  }
  char err_template[] = "/tmp/weather-e2e-stderr-XXXXXX";
  const int err_fd = mkstemp(err_template);
  if (err_fd < 0) {
    ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
    return;
  }
  close(err_fd);
  // Stored before the pipes are made, so the destructor removes the file even when the constructor
  // returns early below.
  stderr_path_ = err_template;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return;
  }

  // A map keeps one value per name, so later assignments replace inherited ones. The split is at
  // the first equals sign: "A=b=c" gives name A and value "b=c".
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (size_t eq = kv.find('='); eq != std::string_view::npos) {
      vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
    }
  }
  // Erased before env is laid over, so a test can still set these names itself.
  for (const char* name : {"TAVRINDEBUG", "ALL_PROXY", "all_proxy"}) vars.erase(name);
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> storage;
  for (const auto& [k, v] : vars) storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once storage is complete, since a growing vector moves its strings and
  // would leave earlier pointers dangling.
  for (std::string& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose close-on-exec while the pipe originals keep it, so the child
  // holds just the ends it needs.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: with out[1] still open here, reading would never reach
  // the end of the stream.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  reader_.emplace(out_);
  if (rc != 0) {
    ADD_FAILURE() << "starting " << argv[0] << " (is it built?): " << std::strerror(rc);
    // Every later kill or wait is guarded by a positive pid_; kill with -1 would signal every
    // process this one may signal.
    pid_ = -1;
  }
}

Process::~Process() {
  CloseInput();
  CloseOutput();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

bool Process::Send(std::string_view bytes) {
  // A pipe may take only part of the bytes, so the loop drops what was written and goes on with
  // the remainder.
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    const ssize_t n = write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EPIPE: the child has let go of its input. Anything else is a fault
      // of the test.
      if (n == 0 || errno != EPIPE) ADD_FAILURE() << "writing to the child: " << std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Process::SendLine(std::string_view line) { return Send(std::string(line) + "\n"); }

std::optional<std::string> Process::Line() {
  if (!reader_) return std::nullopt;
  return reader_->Next();
}

std::string Process::Rest() { return reader_ ? reader_->Rest() : ""; }

void Process::CloseInput() {
  if (in_ >= 0) close(in_);
  // Makes a second call harmless; the number may by then belong to another descriptor.
  in_ = -1;
}

void Process::CloseOutput() {
  // The reader goes with the descriptor it borrows, along with any buffered output. Line then
  // returns nothing and Rest an empty string.
  reader_.reset();
  if (out_ >= 0) close(out_);
  out_ = -1;
}

int Process::Wait() {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the child did not exit within " << kGuard.count() << " s";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The child is reaped, so its id may be reused; clearing it keeps the destructor from killing a
  // stranger and makes a second Wait return -1.
  pid_ = -1;
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the child was killed by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status))
                  << ")";
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

std::string Process::Stderr() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string FatalMessage(const std::string& stderr_text) {
  static const std::regex kFatalLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::smatch m;
  // The whole text must match and the dot stops at a line feed, so a second line or a missing
  // final line feed is rejected. "2024/01/02 03:04:05 boom\n" gives "boom".
  if (!std::regex_match(stderr_text, m, kFatalLine)) return "not one fatal line: " + stderr_text;
  return m[1];
}

}  // namespace weather::e2e
