// End-to-end tests: the real executable over pipes, and the engine with a
// hidden slow tool run in this process over pipes.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include <tavrin/base/context.h>
#include <tavrin/base/task.h>
#include <tavrin/json/json.h>
#include <tavrin/server.h>
#include <tavrin/transport.h>

#include "weather/process.h"

namespace weather {
namespace {

using e2e::FatalMessage;
using e2e::LineReader;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds no newline; the send helper in the in-process test adds its own. InitializeAnswer expects
// the protocol version asked for here to come back unchanged.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";

// serverProcess is the weather executable, with TAVRINDEBUG set when given.
class serverProcess : public e2e::Process {
 public:
  // Only nullopt leaves the variable out. An empty string still makes an entry for it, so the two
  // are different inputs to the program.
  explicit serverProcess(std::optional<std::string> tavrindebug = std::nullopt)
      : Process({e2e::WeatherBinary()}, tavrindebug ? e2e::Environment{{"TAVRINDEBUG", *tavrindebug}}
                                                    : e2e::Environment{}) {}

  // A program that has already stopped refuses the write; what it wrote
  // tells the test the rest.
  void Send(std::string_view text) { (void)Process::Send(text); }
  void SendLine(std::string_view line) { (void)Process::SendLine(line); }
  // A missing line is a non-fatal failure and yields "", so the optional is not read when empty
  // and the caller's own comparison or parse goes on to report what it wanted.
  std::string RecvLine() {
    auto line = Line();
    EXPECT_TRUE(line) << "no output line";
    return line.value_or("");
  }
  // Gives the output that RecvLine has not taken yet: InitializeAnswer reads two answers first and
  // then expects "" here.
  std::string Stdout() { return Rest(); }
};

TEST(Executable, InitializeAnswer) {
  serverProcess p;
  p.SendLine(kInitialize);
  std::string answer = p.RecvLine();
  auto v = tavrin::json::Parse(answer);
  ASSERT_TRUE(v) << answer;
  const auto& result = v->as_object().at("result").as_object();
  // Comparing the marshalled object as a whole also catches an extra member, which separate checks
  // of name and version would let pass.
  EXPECT_EQ(tavrin::json::Marshal(result.at("serverInfo")).value(), R"({"name":"weather","version":"1.0.0"})");
  EXPECT_EQ(result.at("protocolVersion"), "2025-06-18");
  EXPECT_FALSE(result.contains("instructions"));
  // A notification has no id and gets no answer, so the next line read must already be the ping's.
  p.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  p.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(p.RecvLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The end of input is what lets the program finish, so the wait for its exit status has to come
  // after it.
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stdout(), "");
  EXPECT_EQ(p.Stderr(), "");
}

// Input that ends before any initialize is a normal end, not an error: status 0 and silence on
// both streams.
TEST(Executable, InputClosedAtOnce) {
  serverProcess p;
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stdout(), "");
  EXPECT_EQ(p.Stderr(), "");
}

TEST(Executable, TwoMessagesOnOneLine) {
  // One line may carry one message only. Both a space and nothing at all between two objects must
  // be refused.
  for (std::string sep : {" ", ""}) {
    SCOPED_TRACE("separator '" + sep + "'");
    serverProcess p;
    p.SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + sep + R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    // The program stops by itself here, with its input still open. Not even the first ping, valid
    // on its own, is answered.
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(FatalMessage(p.Stderr()), "invalid trailing data at the end of stream");
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST(Executable, MalformedSwitchesStopBeforeAnyInput) {
  // The first item is well formed, but the trailing comma leaves an empty second one, and that is
  // the "" quoted in the expected message.
  serverProcess p("nowrapinvalidparams=1,");
  // Input stays open: the program must not wait for it, nor answer it.
  p.SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_NE(p.Wait(), 0);
  EXPECT_EQ(FatalMessage(p.Stderr()), R"(TAVRINDEBUG: invalid format: "")");
  EXPECT_EQ(p.Stdout(), "");
}

TEST(Executable, CompatibilitySwitches) {
  // The message is matched with StartsWith, so a row can stop before the part of the text it does
  // not want to pin.
  struct row {
    std::optional<std::string> env;
    std::string request;
    int64_t code;
    std::string message;
  };
  const std::string bad_params = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":5})";
  const std::string unknown = R"({"jsonrpc":"2.0","id":3,"method":"foo/bar"})";
  const std::string discover = R"({"jsonrpc":"2.0","id":3,"method":"server/discover"})";
  // Read in pairs, the rows show how switches are parsed. The value "true" acts like no switch at
  // all (-32602), spaces around name and value do not matter, the unrelated a=1 does no harm, and
  // of a repeated name the last value counts: =1 followed by =0 gives -32601 again. For
  // server/discover the switch changes the text but not the code.
  const std::vector<row> rows = {
      {std::nullopt, bad_params, -32602, R"(handling 'tools/call': invalid params: unmarshaling "5" into a )"},
      {"nowrapinvalidparams=1", bad_params, 0, R"(handling 'tools/call': unmarshaling "5" into a )"},
      {"nowrapinvalidparams=true", bad_params, -32602, R"(handling 'tools/call': invalid params: )"},
      {std::nullopt, unknown, -32601, R"(method not found: "foo/bar")"},
      {" nomethodnotfoundcodeinerror = 1", unknown, 0, R"(JSON RPC not handled: "foo/bar" unsupported)"},
      {"a=1,nomethodnotfoundcodeinerror=1,nomethodnotfoundcodeinerror=0", unknown, -32601, R"(method not found: "foo/bar")"},
      {std::nullopt, discover, -32601, R"(method not found: "server/discover")"},
      {"nomethodnotfoundcodeinerror=1", discover, -32601,
       R"("server/discover" is only supported in protocol version >= 2026-07-28)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.env.value_or("(unset)") + " " + r.request);
    // The switches reach the program through its environment, so each row needs a process of its
    // own.
    serverProcess p(r.env);
    p.SendLine(kInitialize);
    (void)p.RecvLine();
    p.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    p.SendLine(r.request);
    auto v = tavrin::json::Parse(p.RecvLine());
    // Has to be fatal, because the next line dereferences v.
    ASSERT_TRUE(v);
    const auto& e = v->as_object().at("error").as_object();
    // Both sides are compared as doubles, which hold codes of this size exactly.
    EXPECT_EQ(e.at("code").to_number<double>(), static_cast<double>(r.code));
    EXPECT_THAT(std::string(e.at("message").as_string()), StartsWith(r.message));
    p.CloseInput();
    EXPECT_EQ(p.Wait(), 0);
  }
}

TEST(Executable, PipelinedPingsAreAllAnswered) {
  // At 42 to 45 bytes a line this comes to nearly 890,000 bytes, far more than a pipe holds by
  // default on Linux.
  constexpr int kPings = 20000;
  serverProcess p;
  p.SendLine(kInitialize);
  (void)p.RecvLine();
  p.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // A writer task keeps the pipe full while this thread reads.
  tavrin::base::WaitGroup writer;
  writer.Add(1);
  // Writing everything before reading could block both sides for good: the program stuck on its
  // full output pipe, the test on its full input pipe.
  tavrin::base::Go([&] {
    std::string chunk;
    for (int i = 0; i < kPings; ++i) {
      chunk += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 10) + R"(,"method":"ping"})" + "\n";
      // Batches well over a thousand pings into one write. The rest, which never reaches this
      // size, goes out after the loop.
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
    // Static, so the pattern is compiled once and not for each of the 20,000 lines.
    static const std::regex kPong(R"(\{"jsonrpc":"2\.0","id":(\d+),"result":\{\}\})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kPong)) << line;
    ids.insert(std::stoi(m[1]));
  }
  // All answers are in by now, but the task may not have returned from its last Send, so it is
  // joined before the input is closed.
  writer.Wait();
  // The order of the answers is left open. 20,000 distinct ids with 10 as the lowest and 20009 as
  // the highest leave no room for a gap, a duplicate or a stray id.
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
  pipeTransport(int read_fd, int write_fd) : r_(read_fd), w_(write_fd) {}
  tavrin::base::Result<std::shared_ptr<tavrin::TransportConnection>> Connect(const tavrin::base::Context&) override {
    // The reader is told to close its descriptor, while the writer is wrapped so that closing the
    // stream leaves w_ open. That is why the test closes from_server[1] itself but not
    // to_server[0]. Since r_ is handed over, Connect is good for one call per transport.
    auto stream = std::make_unique<tavrin::rwc>(
        std::make_unique<tavrin::FdReader>(r_, "pipe", tavrin::FdReader::OnClose::kClose),
        std::make_unique<tavrin::nopCloserWriter>(std::make_unique<tavrin::FdWriter>(w_, "pipe")));
    return std::shared_ptr<tavrin::TransportConnection>(tavrin::newIOConn(std::move(stream)));
  }

 private:
  int r_, w_;
};

TEST(InProcess, CallInFlightAtEndOfInput) {
  int to_server[2], from_server[2];
  // Index 0 is the read end and 1 the write end. With O_CLOEXEC no program started from this
  // process keeps a copy of a write end, which would hold back the end of file the test relies on.
  ASSERT_EQ(pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_server, O_CLOEXEC), 0);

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
    // The predicate is never true and nothing notifies cv, so only the context can end this wait.
    // Its error is then what the handler returns.
    tavrin::base::Wait(ctx, cv, lock, [] { return false; });
    return tavrin::base::Unexpected(ctx.Err());
  });

  pipeTransport transport(to_server[0], from_server[1]);
  // Written by the task and read by the test only after running.Wait(), which orders the two.
  tavrin::base::Error run_err;
  tavrin::base::WaitGroup running;
  running.Add(1);
  tavrin::base::Go([&] {
    run_err = server.Run(tavrin::base::Context::Background(), transport);
    running.Done();
  });

  // ASSERT inside a lambda leaves only the lambda, so a failed write is recorded but the test
  // carries on.
  auto send = [&](const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(to_server[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  LineReader out(from_server[0]);
  send(kInitialize);
  EXPECT_THAT(out.Next().value_or(""), HasSubstr(R"("serverInfo":{"name":"weather","version":"1.0.0"})"));
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","arguments":{}}})");
  // Without this the ping could be handled before the call had begun, and its coming first would
  // prove nothing.
  started.Wait();
  // A ping behind the slow call is answered first.
  send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
  EXPECT_EQ(out.Next().value_or(""), R"({"jsonrpc":"2.0","id":8,"result":{}})");
  // Closes the only write end, so the server meets the end of input while the slow call is still
  // waiting.
  close(to_server[1]);
  running.Wait();
  EXPECT_EQ(run_err.Text(), "server is closing: EOF");
  // Rest reads up to the end of file, which comes only once this write end is closed. Run must
  // have returned first, as the connection writes to the same descriptor.
  close(from_server[1]);
  // The cancelled call got no answer.
  EXPECT_EQ(out.Rest(), "");
  close(from_server[0]);
}

}  // namespace
}  // namespace weather
