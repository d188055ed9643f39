#include <tavrin/process_transport.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace tavrin {

const base::Error ErrProcessStopped = base::New("process did not exit when its input closed");

void FormatValue(base::Formatter& f, const ExitStatus& status) {
  if (status.Signal == 0) {
    f.Write(base::Sprintf("exit status %d", status.Code));
    return;
  }
  const char* abbrev = sigabbrev_np(status.Signal);
  if (abbrev != nullptr) {
    f.Write(base::Sprintf("signal SIG%s", abbrev));
  } else {
    f.Write(base::Sprintf("signal %d", status.Signal));
  }
}

namespace {

using Clock = std::chrono::steady_clock;

base::Error ErrnoErr(std::string_view op, std::string_view name, int code) {
  return base::Error(std::make_shared<ErrnoError>(op, name, code));
}

// ownedFd closes its descriptor when it goes, unless released first.
class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ~ownedFd() { reset(); }
  ownedFd(ownedFd&& o) noexcept : fd_(o.release()) {}
  ownedFd& operator=(ownedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    // Linux releases the descriptor even when close reports EINTR.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// newPipe makes a pipe whose two ends are closed on exec.
base::Error newPipe(std::string_view name, ownedFd& read_end, ownedFd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return ErrnoErr("pipe", name, errno);
  read_end = ownedFd(p[0]);
  write_end = ownedFd(p[1]);
  return {};
}

// aboveStandard moves a descriptor that the child is to get as one of its
// standard three off the numbers 0 to 2 (free in this process when its own
// standard streams are closed), so that setting up one of the three can
// never overwrite another that is still to be placed.
base::Error aboveStandard(std::string_view name, ownedFd& fd) {
  if (fd.get() < 0 || fd.get() > STDERR_FILENO) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return ErrnoErr("dup", name, errno);
  fd = ownedFd(moved);
  return {};
}

// pipeWriter writes to the child's standard input, each Write as a whole.
// The descriptor is non-blocking (the child's end is not), so that Stop can
// fail a Write that waits for a child that does not read, and Close never
// waits behind one.
class pipeWriter final : public WriteCloser {
 public:
  pipeWriter(ownedFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {
    IgnoreSigpipe();
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    // Without a wake-up pipe (no descriptors left) Stop only keeps later
    // writes from waiting.
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_r_ = ownedFd(p[0]);
      wake_w_ = ownedFd(p[1]);
    }
  }

  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fd_.get() < 0) return ErrnoErr("write", name_, EPIPE);
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoErr("write", name_, errno);
      // The pipe is full: wait for room, unless the child is being stopped.
      if (stopping_.load()) return ErrnoErr("write", name_, EPIPE);
      pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {wake_r_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return ErrnoErr("write", name_, errno);
    }
    return {};
  }

  // Stop fails a Write waiting for room, and every later one that would
  // have to wait. Called from any thread.
  void Stop() {
    stopping_.store(true);
    if (wake_w_.get() >= 0) {
      char b = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_w_.get(), &b, 1);
    }
  }

  // Close closes the child's input: it reads end of file.
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (fd_.get() < 0) return {};
    int fd = fd_.release();
    if (::close(fd) != 0 && errno != EINTR) return ErrnoErr("close", name_, errno);
    return {};
  }

 private:
  std::mutex mu_;  // held by Write and Close, so the descriptor never closes under a write
  ownedFd fd_;     // guarded by mu_
  std::string name_;
  ownedFd wake_r_, wake_w_;
  std::atomic<bool> stopping_{false};
};

// Longest piece of a standard-error line handed over at once.
constexpr size_t kMaxStderrLine = 64 * 1024;
// What Close still reads of the child's standard error once the child is
// gone: what the pipe held, up to the largest pipe the system makes by
// default, even while a descendant of the child keeps writing to it.
constexpr size_t kStderrDrainLimit = 1024 * 1024;

// stderrLines reads the child's standard error on its own thread and hands
// it on line by line, until end of file or until Stop; after Stop it reads
// only what is already waiting.
class stderrLines {
 public:
  stderrLines(ownedFd fd, std::string name, StderrLines sink)
      : reader_(fd.release(), std::move(name), FdReader::OnClose::kClose), sink_(std::move(sink)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    thread_ = std::thread([this] { run(); });
  }
  ~stderrLines() { Stop(); }
  stderrLines(const stderrLines&) = delete;
  stderrLines& operator=(const stderrLines&) = delete;

  // Stop ends the thread once it has read what was waiting, and joins it.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    char buf[16 * 1024];
    for (;;) {
      auto n = reader_.Read(ctx_, buf);
      if (!n && ctx_.Err()) {
        size_t drained = 0;
        while (drained < kStderrDrainLimit && reader_.Ready()) {
          n = reader_.Read(base::Context::Background(), buf);
          if (!n || *n == 0) break;
          feed(std::string_view(buf, *n));
          drained += *n;
        }
        break;
      }
      if (!n || *n == 0) break;
      feed(std::string_view(buf, *n));
    }
    if (!line_.empty()) sink_(line_);
    (void)reader_.Close();
  }

  void feed(std::string_view data) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      size_t take = nl == std::string_view::npos ? data.size() : nl;
      take = std::min(take, kMaxStderrLine - line_.size());
      line_.append(data.substr(0, take));
      data.remove_prefix(take);
      const bool ended = !data.empty() && data.front() == '\n';
      if (ended) data.remove_prefix(1);
      if (ended || line_.size() == kMaxStderrLine) {
        sink_(line_);
        line_.clear();
      }
    }
  }

  FdReader reader_;  // used by the thread only
  StderrLines sink_;
  std::string line_;  // the line read so far; thread only
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

class processConn final : public ProcessConnection {
 public:
  struct parts {
    pid_t pid = -1;
    ownedFd pidfd;       // -1 when the system has no process descriptors
    ownedFd drain;       // another descriptor of the child's standard output
    std::unique_ptr<rwc> stream;
    pipeWriter* input = nullptr;  // inside stream
    std::unique_ptr<stderrLines> stderr_lines;
  };

  processConn(parts p, std::chrono::milliseconds close_grace, std::chrono::milliseconds term_grace)
      : pid_(p.pid),
        pidfd_(std::move(p.pidfd)),
        drain_(std::move(p.drain)),
        input_(p.input),
        stderr_(std::move(p.stderr_lines)),
        closeGrace_(close_grace),
        termGrace_(term_grace),
        conn_(newIOConn(std::move(p.stream))) {}
  ~processConn() override { Close(); }
  processConn(const processConn&) = delete;
  processConn& operator=(const processConn&) = delete;

  base::Result<jsonrpc2::Message> Read(const base::Context& ctx) override { return conn_->Read(ctx); }
  base::Error Write(const base::Context& ctx, const jsonrpc2::Message& msg) override {
    return conn_->Write(ctx, msg);
  }
  base::Error Close() override {
    std::call_once(closeOnce_, [this] { closeErr_ = shutdown(); });
    return closeErr_;
  }
  std::string SessionID() const override { return ""; }
  pid_t Pid() const override { return pid_; }
  std::optional<tavrin::ExitStatus> ExitStatus() const override {
    std::lock_guard lock(statusMu_);
    return status_;
  }

 private:
  // The wait for the child: its status, nothing when it is still running
  // at the deadline, or the error of waiting for it.
  using waitResult = base::Result<std::optional<int>>;

  base::Error shutdown() {
    // A Write stuck on a full pipe gives up first, so that the stream can
    // close; closing it ends a waiting Read and closes the child's input.
    input_->Stop();
    base::Error stream_err = conn_->Close();

    std::vector<base::Error> errs{stream_err};
    waitResult waited = waitFor(Clock::now() + closeGrace_);
    int sent = 0;
    for (int sig : {SIGTERM, SIGKILL}) {
      if (!waited || *waited) break;
      if (::kill(pid_, sig) != 0) {
        waited = base::Unexpected(ErrnoErr("kill", base::Sprintf("process %d", pid_), errno));
        break;
      }
      sent = sig;
      waited = waitFor(sig == SIGTERM ? std::optional(Clock::now() + termGrace_) : std::nullopt);
    }
    if (!waited) {
      errs.push_back(waited.error());
    } else {
      if (sent != 0) {
        errs.push_back(base::Errorf("%w: stopped with SIG%s", ErrProcessStopped, sigabbrev_np(sent)));
      }
      tavrin::ExitStatus status;
      if (WIFSIGNALED(**waited)) {
        status.Signal = WTERMSIG(**waited);
      } else {
        status.Code = WEXITSTATUS(**waited);
      }
      std::lock_guard lock(statusMu_);
      status_ = status;
    }

    if (stderr_) stderr_->Stop();
    drain_.reset();
    pidfd_.reset();
    return base::Join(std::move(errs));
  }

  // waitFor waits for the child to end, until the deadline (none: as long
  // as it takes), reading and dropping what it writes to its standard
  // output meanwhile.
  waitResult waitFor(std::optional<Clock::time_point> deadline) {
    char scratch[16 * 1024];
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) return std::optional<int>(status);
      if (r < 0 && errno != EINTR) {
        return base::Unexpected(ErrnoErr("wait", base::Sprintf("process %d", pid_), errno));
      }
      int timeout_ms = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return std::optional<int>();
        timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      // Without a process descriptor nothing tells when the child ends:
      // look again every few milliseconds.
      if (pidfd_.get() < 0 && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;
      pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {drain_.get(), POLLIN, 0}};
      if (::poll(fds, 2, timeout_ms) > 0 && fds[1].revents != 0) {
        ssize_t n = ::read(drain_.get(), scratch, sizeof scratch);
        // At end of file (or failing) it has nothing more to say.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) drain_.reset();
      }
    }
  }

  const pid_t pid_;
  ownedFd pidfd_;
  ownedFd drain_;
  pipeWriter* const input_;  // owned by conn_'s stream
  std::unique_ptr<stderrLines> stderr_;
  const std::chrono::milliseconds closeGrace_;
  const std::chrono::milliseconds termGrace_;
  std::shared_ptr<ioConn> conn_;

  std::once_flag closeOnce_;
  base::Error closeErr_;
  mutable std::mutex statusMu_;
  std::optional<tavrin::ExitStatus> status_;  // guarded by statusMu_
};

// spawnSettings holds posix_spawn's attributes and file actions.
struct spawnSettings {
  spawnSettings() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~spawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawnSettings(const spawnSettings&) = delete;
  spawnSettings& operator=(const spawnSettings&) = delete;

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

base::Result<std::shared_ptr<ProcessConnection>> startProcess(const base::Context& ctx,
                                                              const ProcessOptions& opts) {
  if (base::Error err = ctx.Err()) return base::Unexpected(err);
  IgnoreSigpipe();

  const std::string in_name = opts.Command + " stdin";
  const std::string out_name = opts.Command + " stdout";
  const std::string err_name = opts.Command + " stderr";
  ownedFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (base::Error err = newPipe(in_name, in_r, in_w)) return base::Unexpected(err);
  if (base::Error err = newPipe(out_name, out_r, out_w)) return base::Unexpected(err);
  if (const int* fd = std::get_if<int>(&opts.Stderr)) {
    int copy = ::fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy < 0) return base::Unexpected(ErrnoErr("dup", base::Sprintf("descriptor %d", *fd), errno));
    err_w = ownedFd(copy);
  } else if (std::holds_alternative<StderrLines>(opts.Stderr)) {
    if (base::Error err = newPipe(err_name, err_r, err_w)) return base::Unexpected(err);
  }
  for (ownedFd* fd : {&in_r, &out_w, &err_w}) {
    if (base::Error err = aboveStandard(opts.Command, *fd)) return base::Unexpected(err);
  }

  spawnSettings s;
  // The child's ends become its standard descriptors (dup2 drops
  // close-on-exec); everything else this process has open, whoever opened
  // it and however, is closed in the child.
  posix_spawn_file_actions_adddup2(&s.actions, in_r.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&s.actions, out_w.get(), STDOUT_FILENO);
  if (err_w.get() >= 0) posix_spawn_file_actions_adddup2(&s.actions, err_w.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  // Neither this thread's signal mask nor this process's ignoring of
  // SIGPIPE is the child's business.
  sigset_t none, sigpipe;
  sigemptyset(&none);
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &sigpipe);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args;
  args.reserve(opts.Args.size() + 1);
  args.push_back(opts.Command);
  args.insert(args.end(), opts.Args.begin(), opts.Args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** env = environ;
  if (opts.Env) {
    env_copy = *opts.Env;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // posix_spawnp reports a failed exec (ENOENT, EACCES, ENOEXEC...) itself.
  int rc = ::posix_spawnp(&pid, opts.Command.c_str(), &s.actions, &s.attr, argv.data(), env);
  if (rc != 0) return base::Unexpected(ErrnoErr("start", opts.Command, rc));
  in_r.reset();
  out_w.reset();
  err_w.reset();

  processConn::parts p;
  p.pid = pid;
  // The child is not reaped before Close, so its id cannot name another
  // process meanwhile.
  // (The system call itself: the C library's declaration of its wrapper
  // misses C linkage in some versions.)
  p.pidfd = ownedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int drain = ::fcntl(out_r.get(), F_DUPFD_CLOEXEC, 0);
  p.drain = ownedFd(drain);
  auto input = std::make_unique<pipeWriter>(std::move(in_w), in_name);
  p.input = input.get();
  p.stream = std::make_unique<rwc>(
      std::make_unique<FdReader>(out_r.release(), out_name, FdReader::OnClose::kClose),
      std::move(input));
  if (const auto* sink = std::get_if<StderrLines>(&opts.Stderr)) {
    p.stderr_lines = std::make_unique<stderrLines>(std::move(err_r), err_name, *sink);
  }
  return std::shared_ptr<ProcessConnection>(
      std::make_shared<processConn>(std::move(p), opts.CloseGrace, opts.TerminateGrace));
}

}  // namespace

base::Result<std::shared_ptr<ProcessConnection>> ProcessTransport::Start(const base::Context& ctx) {
  auto conn = startProcess(ctx, options_);
  if (!conn) return conn;
  std::lock_guard lock(mu_);
  last_ = *conn;
  return conn;
}

base::Result<std::shared_ptr<TransportConnection>> ProcessTransport::Connect(const base::Context& ctx) {
  auto conn = Start(ctx);
  if (!conn) return base::Unexpected(conn.error());
  return std::shared_ptr<TransportConnection>(*conn);
}

std::shared_ptr<ProcessConnection> ProcessTransport::Process() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace tavrin
