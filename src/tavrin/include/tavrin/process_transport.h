// The process transport: a client's way to a server it starts itself.
//
// ProcessTransport::Connect starts the server executable as a child process
// and speaks with it over the child's standard input and output with the
// framing of the standard-stream transport, from the other end: Write sends
// this side's requests, notifications and answers as one line each to the
// child's standard input, and Read yields the child's responses and
// requests, one JSON text per line of its standard output. The child's
// standard error goes to ours, to a descriptor, or line by line to a
// function.
//
// The child inherits its three standard descriptors and nothing else, and
// starts with no signal blocked and SIGPIPE at its default action (this
// process ignores SIGPIPE from the first connection on, so that a child that
// went away shows as a write error, never as this process killed).
//
// Thread safety: as for every TransportConnection (see transport.h); the
// accessors of ProcessConnection may be called from any thread at any time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include <tavrin/base/format.h>
#include <tavrin/transport.h>

namespace tavrin {

// StderrLines receives the child's standard error one line at a time,
// without its line feed; a line longer than 64 KiB comes in 64 KiB pieces,
// and a last line without a line feed comes when the stream ends. It is
// called from a thread of the connection, one call at a time, from Connect
// until Close returns, and must not call Close.
using StderrLines = std::function<void(std::string_view line)>;

// StderrSink says where the child's standard error goes: std::monostate,
// the default, shares ours; a descriptor number gives the child a copy of
// that descriptor (the caller's own stays with the caller, and only has to
// be open during Connect); StderrLines reads it through a pipe.
using StderrSink = std::variant<std::monostate, int, StderrLines>;

struct ProcessOptions {
  // The executable: a path, or a name without a slash looked up in this
  // process's PATH. It is also the child's argv[0].
  std::string Command;
  // The arguments after argv[0].
  std::vector<std::string> Args;
  // The child's whole environment, "NAME=value" each; unset: ours.
  std::optional<std::vector<std::string>> Env;
  StderrSink Stderr;
  // How long Close waits for the child to exit after closing its input,
  // before it sends SIGTERM; and then how long after SIGTERM before SIGKILL.
  std::chrono::milliseconds CloseGrace{5000};
  std::chrono::milliseconds TerminateGrace{2000};
};

// ExitStatus is how a child ended: exited with Code, or killed by Signal.
struct ExitStatus {
  int Code = 0;    // the exit code; meaningful when Signal is 0
  int Signal = 0;  // the signal that ended the child, or 0
  bool Success() const { return Signal == 0 && Code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// %v of an ExitStatus: "exit status 3", "signal SIGKILL".
void FormatValue(base::Formatter& f, const ExitStatus& status);

// ErrProcessStopped: the child did not exit within CloseGrace of its input
// closing, so Close had to stop it with a signal. Close wraps it as
// "%w: stopped with SIGTERM" (or SIGKILL, when SIGTERM did not do within
// TerminateGrace).
extern const base::Error ErrProcessStopped;  // "process did not exit when its input closed"

// ProcessConnection is the connection to one started child.
//
// Close, called once the caller is done (the JSON-RPC connection calls it
// when it ends, and so does the destructor), closes the child's input and
// waits for the child to exit; one that takes longer than CloseGrace gets
// SIGTERM, and one still there TerminateGrace later SIGKILL. What the child
// still writes to its standard output meanwhile is read and dropped, so it
// never blocks on a full pipe. Close then reaps the child and keeps its
// status, and returns only once nothing of the connection runs any more: no
// thread, no zombie, no descriptor on the child's pipes (the connection's
// own wake-up pipes go with it). It blocks for up to CloseGrace +
// TerminateGrace; a Write blocked on a child that does not read fails at
// once, and a waiting Read returns jsonrpc2::ErrEOF.
//
// How the child ended, whatever the code or signal, is ExitStatus(), never
// an error of Close by itself. Close's error (the same for every call) is
// ErrProcessStopped wrapped as above, a failure to close the pipes, or a
// failure to signal or reap the child (another part of this process reaped
// it first, say: ExitStatus() then stays empty), joined one per line.
class ProcessConnection : public TransportConnection {
 public:
  // The child's process id; it stays the child's until Close reaps it.
  virtual pid_t Pid() const = 0;
  // How the child ended; empty until Close has reaped it.
  virtual std::optional<tavrin::ExitStatus> ExitStatus() const = 0;
};

// ProcessTransport starts a new child, as its options say, on every Connect.
// Connect fails when the child cannot be started (no such file, not
// executable: "start /path/to/server: no such file or directory", with the
// system's error code as an ErrnoError), and otherwise returns a
// ProcessConnection. Connect's context only guards the start: the child
// lives until the connection is closed.
class ProcessTransport final : public Transport {
 public:
  explicit ProcessTransport(ProcessOptions options) : options_(std::move(options)) {}

  base::Result<std::shared_ptr<TransportConnection>> Connect(const base::Context& ctx) override;
  // Start is Connect with the connection's own type.
  base::Result<std::shared_ptr<ProcessConnection>> Start(const base::Context& ctx);
  // Process is the connection of the latest successful Connect or Start
  // (null before), for the exit status of a child that a client session
  // started.
  std::shared_ptr<ProcessConnection> Process() const;

 private:
  ProcessOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<ProcessConnection> last_;  // guarded by mu_
};

}  // namespace tavrin
