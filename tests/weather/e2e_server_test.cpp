// End-to-end tests: the real executable over pipes, and the engine with a
// hidden slow tool run in this process over pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/task.h>
#include <tavrin/json/json.h>
#include <tavrin/server.h>
#include <tavrin/transport.h>

extern char** environ;

namespace weather {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kPatience = std::chrono::seconds(20);
const std::string kBinary = std::string(WEATHER_BINARY_DIR) + "/src/weather/weather";

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";

// lineReader splits what a descriptor delivers into lines.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  // Next returns the next line without its line feed, or nullopt at end
  // of stream or when nothing came in time.
  std::optional<std::string> Next() {
    auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  // Rest reads everything up to the end of the stream.
  std::string Rest() {
    std::string all;
    while (auto line = Next()) all += *line + "\n";
    all += buf_;
    buf_.clear();
    return all;
  }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// serverProcess is the weather executable with its three standard streams
// on pipes.
class serverProcess {
 public:
  explicit serverProcess(std::optional<std::string> tavrindebug = std::nullopt) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TAVRINDEBUG=", 12) != 0) env.emplace_back(*e);
    }
    if (tavrindebug) env.push_back("TAVRINDEBUG=" + *tavrindebug);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = kBinary;
    char* argv[] = {path.data(), nullptr};
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start " << path << " (build the weather target): " << std::strerror(rc);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = std::make_unique<lineReader>(out[0]);
    err_ = std::make_unique<lineReader>(err[0]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) pid_ = -1;
  }
  ~serverProcess() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)Wait();
    }
    close(outFd_);
    close(errFd_);
  }

  void Send(const std::string& text) {
    ASSERT_GE(in_, 0);
    // A program that has already stopped shows up as EPIPE, not a signal;
    // what it wrote tells the test the rest.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EPIPE) return;
      ASSERT_GT(n, 0) << std::strerror(errno);
      done += static_cast<size_t>(n);
    }
  }
  void SendLine(const std::string& line) { Send(line + "\n"); }
  std::string RecvLine() {
    auto line = out_->Next();
    EXPECT_TRUE(line) << "no output line";
    return line.value_or("");
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Wait returns the exit status (-1 for a signal).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Stdout() { return out_->Rest(); }
  std::string Stderr() { return err_->Rest(); }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::unique_ptr<lineReader> out_, err_;
};

const std::regex kFatalLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

std::string fatalMessage(const std::string& stderrText) {
  std::smatch m;
  if (!std::regex_match(stderrText, m, kFatalLine)) return "not one fatal line: " + stderrText;
  return m[1];
}

TEST(Executable, InitializeAnswer) {
  serverProcess p;
  p.SendLine(kInitialize);
  std::string answer = p.RecvLine();
  auto v = tavrin::json::Parse(answer);
  ASSERT_TRUE(v) << answer;
  const auto& result = v->as_object().at("result").as_object();
  EXPECT_EQ(tavrin::json::Marshal(result.at("serverInfo")).value(), R"({"name":"weather","version":"1.0.0"})");
  EXPECT_EQ(result.at("protocolVersion"), "2025-06-18");
  EXPECT_FALSE(result.contains("instructions"));
  p.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  p.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(p.RecvLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stdout(), "");
  EXPECT_EQ(p.Stderr(), "");
}

TEST(Executable, InputClosedAtOnce) {
  serverProcess p;
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stdout(), "");
  EXPECT_EQ(p.Stderr(), "");
}

TEST(Executable, TwoMessagesOnOneLine) {
  for (std::string sep : {" ", ""}) {
    SCOPED_TRACE("separator '" + sep + "'");
    serverProcess p;
    p.SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + sep + R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(fatalMessage(p.Stderr()), "invalid trailing data at the end of stream");
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST(Executable, MalformedSwitchesStopBeforeAnyInput) {
  serverProcess p("nowrapinvalidparams=1,");
  // Input stays open: the program must not wait for it, nor answer it.
  p.SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_NE(p.Wait(), 0);
  EXPECT_EQ(fatalMessage(p.Stderr()), R"(TAVRINDEBUG: invalid format: "")");
  EXPECT_EQ(p.Stdout(), "");
}

TEST(Executable, CompatibilitySwitches) {
  struct row {
    std::optional<std::string> env;
    std::string request;
    int64_t code;
    std::string message;
  };
  const std::string badParams = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":5})";
  const std::string unknown = R"({"jsonrpc":"2.0","id":3,"method":"foo/bar"})";
  const std::string discover = R"({"jsonrpc":"2.0","id":3,"method":"server/discover"})";
  const std::vector<row> rows = {
      {std::nullopt, badParams, -32602, R"(handling 'tools/call': invalid params: unmarshaling "5" into a )"},
      {"nowrapinvalidparams=1", badParams, 0, R"(handling 'tools/call': unmarshaling "5" into a )"},
      {"nowrapinvalidparams=true", badParams, -32602, R"(handling 'tools/call': invalid params: )"},
      {std::nullopt, unknown, -32601, R"(method not found: "foo/bar")"},
      {" nomethodnotfoundcodeinerror = 1", unknown, 0, R"(JSON RPC not handled: "foo/bar" unsupported)"},
      {"a=1,nomethodnotfoundcodeinerror=1,nomethodnotfoundcodeinerror=0", unknown, -32601, R"(method not found: "foo/bar")"},
      {std::nullopt, discover, -32601, R"(method not found: "server/discover")"},
      {"nomethodnotfoundcodeinerror=1", discover, -32601,
       R"("server/discover" is only supported in protocol version >= 2026-07-28)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.env.value_or("(unset)") + " " + r.request);
    serverProcess p(r.env);
    p.SendLine(kInitialize);
    (void)p.RecvLine();
    p.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    p.SendLine(r.request);
    auto v = tavrin::json::Parse(p.RecvLine());
    ASSERT_TRUE(v);
    const auto& e = v->as_object().at("error").as_object();
    EXPECT_EQ(e.at("code").to_number<double>(), static_cast<double>(r.code));
    EXPECT_THAT(std::string(e.at("message").as_string()), StartsWith(r.message));
    p.CloseInput();
    EXPECT_EQ(p.Wait(), 0);
  }
}

TEST(Executable, PipelinedPingsAreAllAnswered) {
  constexpr int kPings = 20000;
  serverProcess p;
  p.SendLine(kInitialize);
  (void)p.RecvLine();
  p.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // A writer task keeps the pipe full while this thread reads.
  tavrin::base::WaitGroup writer;
  writer.Add(1);
  tavrin::base::Go([&] {
    std::string chunk;
    for (int i = 0; i < kPings; ++i) {
      chunk += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 10) + R"(,"method":"ping"})" + "\n";
      if (chunk.size() > 60000) {
        p.Send(chunk);
        chunk.clear();
      }
    }
    p.Send(chunk);
    writer.Done();
  });
  std::set<int> ids;
  for (int i = 0; i < kPings; ++i) {
    std::string line = p.RecvLine();
    static const std::regex kPong(R"(\{"jsonrpc":"2\.0","id":(\d+),"result":\{\}\})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kPong)) << line;
    ids.insert(std::stoi(m[1]));
  }
  writer.Wait();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kPings));
  EXPECT_EQ(*ids.begin(), 10);
  EXPECT_EQ(*ids.rbegin(), kPings + 9);
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
}

// ---- the engine in this process, over pipes ----

// pipeTransport is the standard-stream connection over two pipes.
class pipeTransport final : public tavrin::Transport {
 public:
  pipeTransport(int readFd, int writeFd) : r_(readFd), w_(writeFd) {}
  tavrin::base::Result<std::shared_ptr<tavrin::Connection>> Connect(const tavrin::base::Context&) override {
    auto stream = std::make_unique<tavrin::rwc>(
        std::make_unique<tavrin::FdReader>(r_, "pipe", tavrin::FdReader::OnClose::kClose),
        std::make_unique<tavrin::nopCloserWriter>(std::make_unique<tavrin::FdWriter>(w_, "pipe")));
    return std::shared_ptr<tavrin::Connection>(tavrin::newIOConn(std::move(stream)));
  }

 private:
  int r_, w_;
};

TEST(InProcess, CallInFlightAtEndOfInput) {
  int toServer[2], fromServer[2];
  ASSERT_EQ(pipe2(toServer, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromServer, O_CLOEXEC), 0);

  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = "weather";
  impl->Version = "1.0.0";
  tavrin::Server server(impl, nullptr);
  // A hidden tool that runs until its call is cancelled.
  auto slow = std::make_shared<tavrin::Tool>();
  slow->Name = "slow";
  slow->InputSchema = tavrin::AnyValue::Raw(R"({"type":"object"})");
  tavrin::base::Event started;
  server.AddTool(slow, [&](const tavrin::base::Context& ctx, const tavrin::ServerRequest<tavrin::CallToolParamsRaw>&)
                           -> tavrin::base::Result<std::shared_ptr<tavrin::CallToolResult>> {
    started.Raise();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    tavrin::base::Wait(ctx, cv, lock, [] { return false; });
    return tavrin::base::Unexpected(ctx.Err());
  });

  pipeTransport transport(toServer[0], fromServer[1]);
  tavrin::base::Error runErr;
  tavrin::base::WaitGroup running;
  running.Add(1);
  tavrin::base::Go([&] {
    runErr = server.Run(tavrin::base::Context::Background(), transport);
    running.Done();
  });

  auto send = [&](const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(toServer[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  lineReader out(fromServer[0]);
  send(kInitialize);
  EXPECT_THAT(out.Next().value_or(""), HasSubstr(R"("serverInfo":{"name":"weather","version":"1.0.0"})"));
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","arguments":{}}})");
  started.Wait();
  // A ping behind the slow call is answered first.
  send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
  EXPECT_EQ(out.Next().value_or(""), R"({"jsonrpc":"2.0","id":8,"result":{}})");
  close(toServer[1]);
  running.Wait();
  EXPECT_EQ(runErr.Text(), "server is closing: EOF");
  close(fromServer[1]);
  // The cancelled call got no answer.
  EXPECT_EQ(out.Rest(), "");
  close(fromServer[0]);
}

}  // namespace
}  // namespace weather
