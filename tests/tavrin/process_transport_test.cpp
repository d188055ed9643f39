#include <tavrin/process_transport.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tavrin/base/format.h>
#include <tavrin/base/task.h>
#include <tavrin/jsonrpc2/conn.h>
#include <tavrin/jsonrpc2/jsonrpc2.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/jsonrpc2/wire.h>

namespace tavrin {

void PrintTo(const ExitStatus& status, std::ostream* os) { *os << base::Sprintf("%v", status); }

namespace {

using jsonrpc2::ID;
using ::testing::HasSubstr;

const base::Context kBg = base::Context::Background();
const std::string kWeather = std::string(WEATHER_BINARY_DIR) + "/src/weather/weather";

// Waits end with a test failure rather than a hung suite; a working child
// never comes near.
constexpr auto kPatience = std::chrono::seconds(20);

ProcessOptions Exe(std::string command) {
  ProcessOptions o;
  o.Command = std::move(command);
  return o;
}

ProcessOptions Sh(std::string script) {
  ProcessOptions o;
  o.Command = "sh";
  o.Args = {"-c", std::move(script)};
  return o;
}

// The entries of a /proc folder: a process's descriptors or threads.
std::set<std::string> ProcEntries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  closedir(d);
  return out;
}

// What a descriptor link of /proc names: "pipe:[1234]", a path.
std::string FdTarget(const std::string& link) {
  char buf[256];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::string Describe(const base::Result<jsonrpc2::Message>& r) {
  if (!r) return base::Is(r.error(), jsonrpc2::ErrEOF) ? "EOF" : "error: " + r.error().Message();
  if (const auto* req = std::get_if<jsonrpc2::Request>(&*r)) {
    if (!req->IsCall()) return "notify " + req->Method + " " + std::string(req->Params.view());
    return base::Sprintf("call %v %s", req->ID, req->Method);
  }
  const auto& resp = std::get<jsonrpc2::Response>(*r);
  return base::Sprintf("response %v %s", resp.ID, resp.Result.view());
}

jsonrpc2::Message Call(int64_t id, std::string method, std::string params) {
  return jsonrpc2::Request{ID::Int64(id), std::move(method), json::RawMessage(std::move(params)), {}};
}
jsonrpc2::Message Notification(std::string method, std::string params) {
  return jsonrpc2::Request{ID(), std::move(method), json::RawMessage(std::move(params)), {}};
}

// Reaped reports whether pid is no child of this process any more.
bool Reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(ProcessTransport, CarriesLinesBothWaysThroughCat) {
  // One message far larger than a pipe holds: it goes out while cat sends
  // the first part back, so neither side may wait for the other to finish.
  ProcessTransport transport(Exe("cat"));
  auto conn = transport.Start(kBg);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(transport.Process(), *conn);
  const std::string big(1 << 20, 'x');

  std::vector<base::Error> write_errs;
  std::thread writer([&] {
    write_errs.push_back((*conn)->Write(kBg, Call(1, "echo", R"({"s":")" + big + R"("})")));
    write_errs.push_back((*conn)->Write(kBg, Notification("notifications/progress", R"({"n":1})")));
    jsonrpc2::Response answer;
    answer.ID = ID::String("s1");
    answer.Result = json::RawMessage("{}");
    write_errs.push_back((*conn)->Write(kBg, answer));
  });
  auto first = (*conn)->Read(kBg);
  std::string second = Describe((*conn)->Read(kBg));
  std::string third = Describe((*conn)->Read(kBg));
  writer.join();

  for (const base::Error& err : write_errs) EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(first) << first.error().Text();
  const auto& req = std::get<jsonrpc2::Request>(*first);
  EXPECT_EQ(req.Method, "echo");
  EXPECT_EQ(req.Params.view(), R"({"s":")" + big + R"("})");
  EXPECT_EQ(second, R"(notify notifications/progress {"n":1})");
  EXPECT_EQ(third, R"(response {s1} {})");

  base::Error closed = (*conn)->Close();
  EXPECT_FALSE(closed) << closed.Text();
  EXPECT_EQ((*conn)->ExitStatus(), ExitStatus{});
}

TEST(ProcessTransport, ServesTheConnectionEngineInBothDirections) {
  // The child first calls us ("ping"), then answers each of our calls; when
  // our answer to its ping comes back it says so with a notification.
  ProcessTransport transport(Sh(R"(printf '%s\n' '{"jsonrpc":"2.0","id":"s1","method":"ping"}'
exec sed -u -n -e 's/^{"jsonrpc":"2.0","id":\([0-9][0-9]*\),"method".*$/{"jsonrpc":"2.0","id":\1,"result":{"echoed":true}}/p' -e '/"id":"s1","result":{}/c\
{"jsonrpc":"2.0","method":"answered"}')"));
  auto conn = transport.Connect(kBg);
  ASSERT_TRUE(conn) << conn.error().Text();

  base::Event answered;
  std::mutex mu;
  std::vector<std::string> seen;
  jsonrpc2::ConnectionConfig cfg;
  cfg.Reader = *conn;
  cfg.Writer = *conn;
  cfg.Closer = *conn;
  cfg.Bind = [&](const std::shared_ptr<jsonrpc2::Connection>&) {
    return std::make_shared<jsonrpc2::HandlerFunc>(
        [&](const base::Context&, const jsonrpc2::Request& req) -> jsonrpc2::Outcome {
          {
            std::lock_guard lock(mu);
            seen.push_back(req.Method);
          }
          if (req.Method == "answered") answered.Raise();
          if (!req.IsCall()) return {};
          return jsonrpc2::Payload::Raw("{}");
        });
  };
  auto engine = jsonrpc2::NewConnection(kBg, std::move(cfg));
  auto [guard, cancel] = base::WithTimeout(kBg, kPatience);
  for (int i = 0; i < 3; ++i) {
    auto call = engine->Call(guard, "tools/list", jsonrpc2::Payload::Raw("{}"));
    ASSERT_FALSE(call->Await(guard)) << call->Await(guard).Text();
    EXPECT_EQ(call->response().Result.view(), R"({"echoed":true})");
  }
  EXPECT_TRUE(answered.Wait(guard));
  cancel();

  base::Error closed = engine->Close();
  EXPECT_FALSE(closed) << closed.Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"ping", "answered"}));
  auto process = transport.Process();
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->ExitStatus(), ExitStatus{});
  EXPECT_TRUE(Reaped(process->Pid()));
}

TEST(ProcessTransport, CloseEndsTheChildAndReportsHow) {
  using ms = std::chrono::milliseconds;
  struct Row {
    std::string name;
    std::string script;
    ms close_grace, term_grace;
    ExitStatus want;
    std::string want_status;
    std::string want_err;  // "" for none
  };
  const std::string stopped = "process did not exit when its input closed: stopped with ";
  const std::vector<Row> rows = {
      {"exits when its input ends", "exec cat", ms(10000), ms(10000), {0, 0}, "exit status 0", ""},
      {"exits at once with 3", "exit 3", ms(10000), ms(10000), {3, 0}, "exit status 3", ""},
      {"takes its time after its input ends", "cat >/dev/null; sleep 0.3; exit 4", ms(10000), ms(10),
       {4, 0}, "exit status 4", ""},
      {"writes on after its input ends", "cat >/dev/null; head -c 300000 /dev/zero && exit 5", ms(10000),
       ms(10), {5, 0}, "exit status 5", ""},
      {"ignores its input ending", "exec sleep 30", ms(50), ms(10000), {0, SIGTERM}, "signal SIGTERM",
       stopped + "SIGTERM"},
      {"exits its own way on SIGTERM", "trap 'exit 7' TERM; while :; do sleep 0.05; done", ms(50),
       ms(10000), {7, 0}, "exit status 7", stopped + "SIGTERM"},
      {"ignores SIGTERM", "trap '' TERM; exec sleep 30", ms(50), ms(50), {0, SIGKILL}, "signal SIGKILL",
       stopped + "SIGKILL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessOptions opts = Sh(row.script);
    opts.CloseGrace = row.close_grace;
    opts.TerminateGrace = row.term_grace;
    ProcessTransport transport(std::move(opts));
    auto conn = transport.Start(kBg);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ((*conn)->ExitStatus(), std::nullopt);

    base::Error err = (*conn)->Close();
    if (row.want_err.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(base::Is(err, ErrProcessStopped));
      EXPECT_EQ(err.Text(), row.want_err);
    }
    EXPECT_EQ((*conn)->Close(), err);
    ASSERT_TRUE((*conn)->ExitStatus());
    EXPECT_EQ(*(*conn)->ExitStatus(), row.want);
    EXPECT_EQ(base::Sprintf("%v", *(*conn)->ExitStatus()), row.want_status);
    EXPECT_TRUE(Reaped((*conn)->Pid()));
  }
}

TEST(ProcessTransport, ConnectFailsWhenTheChildCannotStart) {
  char plain[] = "/tmp/tavrin-not-executable-XXXXXX";
  int fd = mkstemp(plain);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chmod(plain, 0644), 0);
  struct Row {
    std::string name, command;
    int want_code;
    std::string want_err;
  };
  const std::vector<Row> rows = {
      {"no such file", "/nonexistent/server", ENOENT, "start /nonexistent/server: no such file or directory"},
      {"not on PATH", "tavrin-no-such-server", ENOENT, "start tavrin-no-such-server: no such file or directory"},
      {"not executable", plain, EACCES, base::Sprintf("start %s: permission denied", plain)},
  };
  const auto fds_before = ProcEntries("/proc/self/fd");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessOptions opts = Exe(row.command);
    opts.Stderr = [](std::string_view) {};
    ProcessTransport transport(std::move(opts));
    auto conn = transport.Connect(kBg);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), row.want_err);
    const auto* errno_err = base::As<ErrnoError>(conn.error());
    ASSERT_NE(errno_err, nullptr);
    EXPECT_EQ(errno_err->code(), row.want_code);
    EXPECT_EQ(transport.Process(), nullptr);
  }
  EXPECT_EQ(ProcEntries("/proc/self/fd"), fds_before);
  unlink(plain);
}

TEST(ProcessTransport, ChildGetsOnlyItsStandardDescriptorsAndDefaultSignals) {
  // A descriptor opened without close-on-exec, and a blocked signal, must
  // both stay here.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  sigset_t usr1, saved;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &saved), 0);
  const auto fds_before = ProcEntries("/proc/self/fd");
  {
    ProcessTransport transport(Exe("cat"));
    auto conn = transport.Start(kBg);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_TRUE(conn) << conn.error().Text();
    // One round trip: cat is past its start-up, in its reading loop.
    ASSERT_FALSE((*conn)->Write(kBg, Notification("n", "{}")));
    ASSERT_EQ(Describe((*conn)->Read(kBg)), "notify n {}");

    const std::string proc = "/proc/" + std::to_string((*conn)->Pid());
    EXPECT_EQ(ProcEntries(proc + "/fd"), (std::set<std::string>{"0", "1", "2"}));
    const std::set<std::string> child_pipes = {FdTarget(proc + "/fd/0"), FdTarget(proc + "/fd/1")};
    std::ifstream status(proc + "/status");
    std::string line;
    uint64_t ignored = ~0ull, blocked = ~0ull;
    while (std::getline(status, line)) {
      if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
      if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored in the child";
    EXPECT_EQ(blocked, 0u);
    // Here, though, a child that goes away must show as a write error.
    struct sigaction pipe_action {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
    EXPECT_NE(pipe_action.sa_handler, SIG_DFL);

    EXPECT_FALSE((*conn)->Close());
    for (const std::string& fd : ProcEntries("/proc/self/fd")) {
      EXPECT_EQ(child_pipes.count(FdTarget("/proc/self/fd/" + fd)), 0u) << "descriptor " << fd << " left open";
    }
  }
  EXPECT_EQ(ProcEntries("/proc/self/fd"), fds_before);
  close(stray);
}

TEST(ProcessTransport, WritingToAChildThatIsGoneFailsWithoutASignal) {
  ProcessTransport transport(Sh("exit 3"));
  auto conn = transport.Start(kBg);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(Describe((*conn)->Read(kBg)), "EOF");  // its output ended with it
  // The end of its output does not mean that its input is closed as well;
  // once it has exited it is, and it stays unreaped for Close.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>((*conn)->Pid()), &info, WEXITED | WNOWAIT), 0);

  base::Error err = (*conn)->Write(kBg, Call(1, "ping", "{}"));
  const auto* errno_err = base::As<ErrnoError>(err);
  ASSERT_NE(errno_err, nullptr) << err.Text();
  EXPECT_EQ(errno_err->code(), EPIPE);
  EXPECT_EQ(err.Text(), "write sh stdin: broken pipe");
  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ((*conn)->ExitStatus(), (ExitStatus{3, 0}));
}

TEST(ProcessTransport, CloseEndsAWriteAndAReadWaitingOnTheChild) {
  // The child reads nothing and writes nothing: a large write fills the
  // pipe and waits, and so does a read.
  ProcessOptions opts = Sh("exec sleep 30");
  opts.CloseGrace = std::chrono::milliseconds(20);
  ProcessTransport transport(std::move(opts));
  auto conn = transport.Start(kBg);
  ASSERT_TRUE(conn) << conn.error().Text();
  std::atomic<bool> writing{false};
  base::Error write_err;
  std::thread writer([&] {
    writing = true;
    write_err = (*conn)->Write(kBg, Call(1, "echo", R"({"s":")" + std::string(1 << 20, 'x') + R"("})"));
  });
  std::string read;
  std::thread reader([&] { read = Describe((*conn)->Read(kBg)); });
  while (!writing) std::this_thread::yield();

  base::Error closed = (*conn)->Close();
  writer.join();
  reader.join();
  EXPECT_TRUE(base::Is(closed, ErrProcessStopped)) << closed.Text();
  EXPECT_THAT(write_err.Text(), HasSubstr("broken pipe"));
  EXPECT_EQ(read, "EOF");
  EXPECT_EQ((*conn)->ExitStatus(), (ExitStatus{0, SIGTERM}));
}

// CapturedFile is an unnamed temporary file to pass as a descriptor.
struct CapturedFile {
  CapturedFile() {
    char name[] = "/tmp/tavrin-stderr-XXXXXX";
    fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    unlink(name);
  }
  ~CapturedFile() { close(fd); }
  std::string Contents() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fd = -1;
};

TEST(ProcessTransport, StderrGoesWhereTheOptionsSay) {
  const std::string script = R"(printf 'one\ntwo\n' >&2; printf 'last' >&2)";
  {
    SCOPED_TRACE("lines to a function, then no thread left");
    std::vector<std::string> lines;
    std::set<pid_t> readers;  // the threads that handed lines over
    ProcessOptions opts = Sh(script + "; head -c 70000 /dev/zero | tr '\\0' x >&2");
    opts.Stderr = [&](std::string_view line) {
      lines.emplace_back(line);
      readers.insert(gettid());
    };
    ProcessTransport transport(std::move(opts));
    auto conn = transport.Start(kBg);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_FALSE((*conn)->Close());
    const auto threads_after = ProcEntries("/proc/self/task");
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(threads_after.count(std::to_string(*readers.begin())), 0u) << "the reading thread outlived Close";
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "last" + std::string(65536 - 4, 'x'),
                                               std::string(70000 - 65536 + 4, 'x')}));
  }
  {
    SCOPED_TRACE("a descriptor");
    CapturedFile file;
    ProcessOptions opts = Sh(script);
    opts.Stderr = file.fd;
    ProcessTransport transport(std::move(opts));
    auto conn = transport.Start(kBg);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_FALSE((*conn)->Close());
    EXPECT_EQ(file.Contents(), "one\ntwo\nlast");
  }
  {
    SCOPED_TRACE("ours");
    CapturedFile file;
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(file.fd, STDERR_FILENO), STDERR_FILENO);
    base::Error closed;
    {
      ProcessTransport transport(Sh(script));
      auto conn = transport.Start(kBg);
      if (conn) closed = (*conn)->Close();
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_FALSE(closed) << closed.Text();
    EXPECT_EQ(file.Contents(), "one\ntwo\nlast");
  }
}

TEST(ProcessTransport, CloseDoesNotWaitForADescendantHoldingStderr) {
  // The child leaves a background process behind that keeps the error pipe
  // open; Close delivers what came and returns while that one still runs.
  std::vector<std::string> lines;
  ProcessOptions opts = Sh(R"(printf 'early\n' >&2
sleep 30 >/dev/null &
printf '{"jsonrpc":"2.0","method":"left","params":{"pid":%d}}\n' $!)");
  opts.Stderr = [&](std::string_view line) { lines.emplace_back(line); };
  ProcessTransport transport(std::move(opts));
  auto conn = transport.Start(kBg);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto left = (*conn)->Read(kBg);
  ASSERT_TRUE(left) << left.error().Text();
  const std::string params(std::get<jsonrpc2::Request>(*left).Params.view());
  const pid_t descendant = std::atoi(params.c_str() + params.find(':') + 1);
  ASSERT_GT(descendant, 0) << params;

  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ(kill(descendant, 0), 0) << "the descendant is gone: Close waited for it";
  kill(descendant, SIGKILL);
  EXPECT_EQ(lines, (std::vector<std::string>{"early"}));
  EXPECT_EQ((*conn)->ExitStatus(), ExitStatus{});
}

TEST(ProcessTransport, DrivesTheWeatherServerThroughItsHandshake) {
  ASSERT_EQ(access(kWeather.c_str(), X_OK), 0) << kWeather << " is not built";
  std::mutex mu;
  std::vector<std::string> stderr_lines;
  if (::access(kWeather.c_str(), X_OK) != 0) GTEST_SKIP() << "the weather executable is not built";
  ProcessOptions opts = Exe(kWeather);
  opts.Stderr = [&](std::string_view line) {
    std::lock_guard lock(mu);
    stderr_lines.emplace_back(line);
  };
  ProcessTransport transport(std::move(opts));
  auto conn = transport.Connect(kBg);
  ASSERT_TRUE(conn) << conn.error().Text();

  jsonrpc2::ConnectionConfig cfg;
  cfg.Reader = *conn;
  cfg.Writer = *conn;
  cfg.Closer = *conn;
  auto engine = jsonrpc2::NewConnection(kBg, std::move(cfg));
  auto [guard, cancel] = base::WithTimeout(kBg, kPatience);
  auto init = engine->Call(guard, "initialize",
                           jsonrpc2::Payload::Raw(R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                                                  R"("clientInfo":{"name":"process-test","version":"1"}})"));
  ASSERT_FALSE(init->Await(guard)) << init->Await(guard).Text();
  const std::string init_result(init->response().Result.view());
  EXPECT_THAT(init_result, HasSubstr(R"("protocolVersion":"2025-06-18")"));
  EXPECT_THAT(init_result, HasSubstr(R"("serverInfo":{"name":"weather")"));
  ASSERT_FALSE(engine->Notify(guard, "notifications/initialized", jsonrpc2::Payload::Raw("{}")));
  auto tools = engine->Call(guard, "tools/list", jsonrpc2::Payload::Raw("{}"));
  ASSERT_FALSE(tools->Await(guard)) << tools->Await(guard).Text();
  const std::string tools_result(tools->response().Result.view());
  EXPECT_THAT(tools_result, HasSubstr(R"("name":"get_forecast")"));
  EXPECT_THAT(tools_result, HasSubstr(R"("name":"get_alerts")"));
  cancel();

  base::Error closed = engine->Close();
  EXPECT_FALSE(closed) << closed.Text();
  auto process = transport.Process();
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->ExitStatus(), ExitStatus{});
  EXPECT_TRUE(Reaped(process->Pid()));
  std::lock_guard lock(mu);
  EXPECT_EQ(stderr_lines, std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin
