/*
 * Runs real servers over an in-memory transport, and once over pipes, to pin their life cycle:
 * construction and its checks, the capabilities advertised, how a run ends, and how sessions come
 * and go. Most run tests start the server, shake hands, send requests, end the input or cancel,
 * and then compare the returned error, the messages written and the log lines. Events make a test
 * wait until a call is really in flight before it goes on, so these steps must keep their order.
 * Other tests connect sessions directly and look at the subscription hub or at the saved session
 * state.
 */
#include <tavrin/server.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <tavrin/json/json.h>
#include <tavrin/content.h>
#include <tavrin/transport.h>
#include "memtransport.h"
#include "server_parts.h"

namespace tavrin {
namespace {

using testing::memTransport;
using testing::runningServer;
using testing::testImpl;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The parent context for the whole file; a test that needs cancellation derives its own from it.
const base::Context kBg;

// Reflects the server as it is at the time of the call, so features have to be added first.
std::string capsJSON(const Server& s) { return json::Marshal(*detail::capabilities(s)).value(); }

// slowCalls makes every "tools/call" wait until its context ends, as a
// handler stuck on the network would; started is raised when one waits.
Middleware slowCalls(base::Event* started) {
  // The event is held by pointer and must outlive the server that uses this middleware.
  return [started](MethodHandler next) -> MethodHandler {
    // The handler is a coroutine: its parameters are references and its captures live in the
    // closure, not in the coroutine frame, so both must stay alive while it is suspended.
    return [started, next](const base::Context& ctx, const std::string& method,
                           const std::shared_ptr<Request>& req) -> base::Task<MethodResult> {
      if (method != "tools/call") co_return co_await next(ctx, method, req);
      // Raised before the wait, so a test that has seen it knows the call is in flight and has not
      // been answered.
      started->Raise();
      (void)co_await base::UntilDone(ctx);
      // The ended context's error becomes the outcome of the call, as if the handler itself had
      // given up.
      co_return base::Unexpected(ctx.Err());
    };
  };
}

// EXPECT_DEATH runs each statement in a child process and matches the text it writes to stderr, so
// an abort does not end the test program.
TEST(NewServerDeathTest, MisuseAborts) {
  EXPECT_DEATH(Server(nullptr, nullptr), "nil Implementation");
  ServerOptions negative;
  negative.PageSize = -1;
  EXPECT_DEATH(Server(testImpl(), &negative), "invalid page size -1");
  // The two subscription handlers are valid only as a pair; either one alone aborts the
  // constructor.
  ServerOptions only_subscribe;
  only_subscribe.SubscribeHandler = [](const base::Context&, const ServerRequest<SubscribeParams>&) {
    return base::Error();
  };
  EXPECT_DEATH(Server(testImpl(), &only_subscribe), "SubscribeHandler requires UnsubscribeHandler");
  ServerOptions only_unsubscribe;
  only_unsubscribe.UnsubscribeHandler = [](const base::Context&, const ServerRequest<UnsubscribeParams>&) {
    return base::Error();
  };
  EXPECT_DEATH(Server(testImpl(), &only_unsubscribe), "UnsubscribeHandler requires SubscribeHandler");
  Server s(testImpl(), nullptr);
  EXPECT_DEATH(detail::partsOf(s).sessions.bind(nullptr, nullptr, nullptr, nullptr), "nil connection");
}

TEST(NewServer, DefaultsAndCopiedOptions) {
  ServerOptions opts;
  opts.Instructions = "be nice";
  auto s = NewServer(testImpl(), &opts);
  // The server must work on its own copy of the options, so a change made after construction has
  // no effect on it.
  opts.Instructions = "changed later";
  const detail::serverParts& parts = detail::partsOf(*s);
  EXPECT_EQ(parts.options().Instructions, "be nice");
  // PageSize was not set by this test and must read back as 1000; likewise a logger and a session
  // ID source must be there without being supplied.
  EXPECT_EQ(parts.options().PageSize, 1000);
  ASSERT_TRUE(parts.options().Logger);
  ASSERT_TRUE(parts.options().GetSessionID);
  std::string id = parts.options().GetSessionID();
  // 26 characters from a set of 32 letters and digits, at 5 bits each, give room for 130 bits.
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
  EXPECT_NE(id, parts.options().GetSessionID());
  // Pins the size of the table of methods the server can receive; adding or removing one means
  // changing this number.
  EXPECT_EQ(parts.receivingMethodInfos().size(), 19u);
}

TEST(Capabilities, WhatIsAdvertised) {
  auto sub = [](const base::Context&, const ServerRequest<SubscribeParams>&) { return base::Error(); };
  auto unsub = [](const base::Context&, const ServerRequest<UnsubscribeParams>&) { return base::Error(); };
  // Supplying a base record, even an empty one, replaces the default one, which is why "logging"
  // is missing from the rows that do so.
  auto empty_caps = std::make_shared<ServerCapabilities>();
  auto quiet_tools = std::make_shared<ServerCapabilities>();
  quiet_tools->Tools = ToolCapabilities{.ListChanged = false};
  // Options are held by value, but the base capability records inside them are shared pointers,
  // which the last check of the test relies on.
  struct row {
    std::string name;
    ServerOptions opts;
    bool addTool;
    std::string want;
  };
  std::vector<row> rows;
  rows.push_back({"nothing", {}, false, R"({"logging":{}})"});
  rows.push_back({"one tool", {}, true, R"({"logging":{},"tools":{"listChanged":true}})"});
  {
    ServerOptions o;
    o.Capabilities = empty_caps;
    // Resources are advertised without any being registered. The two handlers add "subscribe":true
    // to them.
    o.HasResources = true;
    o.SubscribeHandler = sub;
    o.UnsubscribeHandler = unsub;
    rows.push_back({"supplied base, resources with subscriptions", o, false,
                    R"({"resources":{"listChanged":true,"subscribe":true}})"});
  }
  {
    ServerOptions o;
    // With no base supplied logging stays, and the two switches and the completion handler each
    // add their entry although the server has no prompt or tool.
    o.HasPrompts = true;
    o.HasTools = true;
    o.CompletionHandler = [](const base::Context&, const ServerRequest<CompleteParams>&) {
      return base::Result<std::shared_ptr<CompleteResult>>(std::make_shared<CompleteResult>());
    };
    rows.push_back({"advertised without features", o, false,
                    R"({"completions":{},"logging":{},"prompts":{"listChanged":true},"tools":{"listChanged":true}})"});
  }
  {
    ServerOptions o;
    // A tool is added in this row, yet listChanged stays false and is omitted: an entry in the
    // supplied base wins over what the server would derive.
    o.Capabilities = quiet_tools;
    rows.push_back({"a supplied entry is kept", o, true, R"({"tools":{}})"});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Server s(testImpl(), &r.opts);
    // Adding the tool before reading the capabilities is what makes "tools" appear in the "one
    // tool" row.
    if (r.addTool) {
      auto t = std::make_shared<Tool>();
      t->Name = "get_forecast";
      t->InputSchema = AnyValue::Raw(R"({"type":"object"})");
      s.AddTool(t, [](const base::Context&, const ServerRequest<CallToolParamsRaw>&) {
        return base::Result<std::shared_ptr<CallToolResult>>(std::make_shared<CallToolResult>());
      });
    }
    EXPECT_EQ(capsJSON(s), r.want);
  }
  // The base record itself is never changed.
  EXPECT_EQ(json::Marshal(*empty_caps).value(), "{}");
}

// The orderly case: the input ends with no call pending, so the run returns no error, the session
// is gone and the connection has been closed exactly once.
TEST(Run, CleanEndOfInput) {
  runningServer s;
  s.Start();
  s.Handshake();
  s.Sync();
  EXPECT_FALSE(s.Finish());
  EXPECT_TRUE(s.server().Sessions().empty());
  EXPECT_EQ(s.client().Closes(), 1);
  std::vector<std::string> lines = s.log().Lines();
  std::vector<std::string> server;
  // Keeps just the lines of the server's own life cycle, so other log output cannot upset the
  // exact sequence compared below.
  for (const std::string& l : lines) {
    if (l.find("server ") != std::string::npos) server.push_back(l);
  }
  EXPECT_THAT(server, ElementsAre("INFO server run start", "INFO server connecting",
                                  R"(INFO server session connected session_id="")",
                                  R"(INFO server session disconnected session_id="")", "INFO server session ended"));
}

TEST(Run, EndOfInputWithACallInFlight) {
  base::Event started;
  runningServer s;
  // No tool named "slow" is registered, and none is needed: the middleware holds each tools/call
  // and does not pass it on.
  s.server().AddReceivingMiddleware({slowCalls(&started)});
  s.Start();
  s.Handshake();
  s.client().Send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"slow"}})");
  // Without this wait the input could end before the call had been taken up, and the run would end
  // cleanly instead.
  started.Wait();
  base::Error err = s.Finish();
  EXPECT_EQ(err.Text(), "server is closing: EOF");
  // The added ": EOF" must not hide the underlying error, so callers can test for it with base::Is
  // and need not compare text.
  EXPECT_TRUE(base::Is(err, jsonrpc2::ErrServerClosing));
  // The cancelled call's response was refused.
  for (const std::string& line : s.client().Output()) EXPECT_THAT(line, ::testing::Not(HasSubstr(R"("id":9)")));
  EXPECT_THAT(s.log().Lines(), Contains(R"(ERROR server session ended with error error="server is closing: EOF")"));
}

// heldTool registers "held", a tool that answers "done" once gate is
// raised (not when its context ends); started is raised when it waits.
void addHeldTool(Server& s, base::Event* started, base::Event* gate, std::atomic<bool>* cancelled) {
  auto t = std::make_shared<Tool>();
  t->Name = "held";
  t->InputSchema = AnyValue::Raw(R"({"type":"object"})");
  // The capture copies the pointers, not what they point to; both events and the flag must outlive
  // the server.
  s.AddTool(t, [=](const base::Context& ctx, const ServerRequest<CallToolParamsRaw>&)
                   -> base::Result<std::shared_ptr<CallToolResult>> {
    started->Raise();
    // Blocks without watching the context, so a test that never raises gate hangs. The flag stored
    // right after tells whether the context had ended in the meantime.
    gate->Wait();
    *cancelled = ctx.Done();
    auto r = std::make_shared<CallToolResult>();
    r->Content = ContentList{std::make_shared<Content>(TextContent("done"))};
    return r;
  });
}

// Scripted use: with FinishCallsAtEndOfInput the call in flight and an open
// listen are answered after the input ended, and the run ends cleanly.
TEST(Run, FinishingCallsAtEndOfInput) {
  // Declared ahead of the server so that they are destroyed after it, since the tool holds
  // pointers to them.
  base::Event started, gate;
  std::atomic<bool> cancelled{false};
  ServerOptions opts;
  opts.FinishCallsAtEndOfInput = true;
  runningServer s(opts);
  addHeldTool(s.server(), &started, &gate, &cancelled);
  s.Start();
  s.Handshake();
  s.client().Send(R"({"jsonrpc":"2.0","id":"l","method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true}}})");
  // Waiting for the acknowledgement ensures that the listen is open before the input ends. Its
  // subscription ID is the ID of the listen request, "l".
  EXPECT_EQ(s.client().Recv(),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.tavrin/subscriptionId":"l"},"notifications":{"toolsListChanged":true}}})");
  s.client().Send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"held"}})");
  // The tool must be running when the input ends, or the test would not cover a call in flight.
  started.Wait();
  s.client().EndInput();
  // The listen ends with the input, the held call when it is let go.
  EXPECT_EQ(s.client().Recv(), R"({"jsonrpc":"2.0","id":"l","result":{"_meta":{"io.tavrin/subscriptionId":"l"}}})");
  // Raised only after the listen's answer has arrived, which fixes the order of the two answers
  // and shows that the listen does not wait for the held call.
  gate.Raise();
  EXPECT_FALSE(s.Wait());
  // The end of the input must not have cancelled the call's context.
  EXPECT_FALSE(cancelled.load());
  // Messages already taken with Recv are not listed again, so the held call's answer is all that
  // remains.
  EXPECT_THAT(s.client().Output(),
              ElementsAre(R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"done"}]}})"));
  EXPECT_THAT(s.log().Lines(), Contains("INFO server session ended"));
}

// Scripted use end to end: a script piped into a server over the stream
// transport, its input closed before the server even starts. Every call is
// answered and the run ends without error (the
// program's status 0).
TEST(Run, AScriptPipedIntoAServerIsAnsweredWhole) {
  ServerOptions opts;
  opts.FinishCallsAtEndOfInput = true;
  Server s(testImpl(), &opts);
  auto slow = std::make_shared<Tool>();
  slow->Name = "slow";
  slow->InputSchema = AnyValue::Raw(R"({"type":"object"})");
  s.AddTool(slow, [](const base::Context& ctx, const ServerRequest<CallToolParamsRaw>&)
                      -> base::Result<std::shared_ptr<CallToolResult>> {
    // Were the calls cancelled at the end of the input, Sleep would return early with an error and
    // the "slept" text expected below would be missing.
    if (base::Error err = base::Sleep(ctx, std::chrono::milliseconds(50))) return base::Unexpected(err);
    auto r = std::make_shared<CallToolResult>();
    r->Content = ContentList{std::make_shared<Content>(TextContent("slept"))};
    return r;
  });

  // Five messages, but the notification has no id and gets no answer, so four lines must come
  // back.
  const std::string script =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"script","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"slow"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
      "\n";
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // The script is small enough for the pipe to take it whole without a reader. Closing the write
  // end right after lets the server meet the end of the input behind the last message.
  ASSERT_EQ(::write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(in[1]);

  // Joins the two descriptors into one stream connection. The reader closes its descriptor, so the
  // test does not close in[0]; the writer is wrapped so that closing the connection leaves out[1]
  // open, and the test closes that itself.
  class pipeTransport final : public Transport {
   public:
    pipeTransport(int in, int out) : in_(in), out_(out) {}
    base::Result<std::shared_ptr<tavrin::TransportConnection>> Connect(const base::Context&) override {
      return std::shared_ptr<tavrin::TransportConnection>(newIOConn(std::make_unique<rwc>(
          std::make_unique<FdReader>(in_, "script", FdReader::OnClose::kClose),
          std::make_unique<nopCloserWriter>(std::make_unique<FdWriter>(out_, "answers")))));
    }

   private:
    int in_, out_;
  } transport(in[0], out[1]);
  // Run returns after all answers are written and before anything reads them, which works because
  // they fit in the pipe's buffer.
  EXPECT_FALSE(s.Run(kBg, transport));
  ::close(out[1]);

  std::string written;
  char buf[4096];
  // read returns 0 only once every write end is closed, so out[1] has to be closed before this
  // loop or it would block forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  std::vector<std::string> lines;
  // Splits at newlines; text behind the last newline is not counted as a line, but it appears in
  // the failure message, which prints everything written.
  for (size_t start = 0, nl; (nl = written.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(written.substr(start, nl - start));
  }
  const std::string slept = R"(,"result":{"content":[{"type":"text","text":"slept"}]}})";
  ASSERT_EQ(lines.size(), 4u) << written;
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":)"));
  // The two calls and the ping may finish in any order, so only the initialize answer has a fixed
  // place.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ::testing::UnorderedElementsAre(R"({"jsonrpc":"2.0","id":2)" + slept,
                                              R"({"jsonrpc":"2.0","id":3)" + slept,
                                              R"({"jsonrpc":"2.0","id":4,"result":{}})"));
}

TEST(Run, ReadFailureEndsTheRun) {
  runningServer s;
  s.Start();
  // The reader's error must come back from the run unchanged, even though no handshake took place.
  EXPECT_EQ(s.Finish(base::New("invalid trailing data at the end of stream")).Text(),
            "invalid trailing data at the end of stream");
}

TEST(Run, CancellingTheContextClosesTheSession) {
  auto [ctx, cancel] = base::WithCancel(kBg);
  runningServer s;
  s.Start(ctx);
  s.Handshake();
  s.Sync();
  cancel();
  // Wait, not Finish: the input stays open, so the cancellation alone has to end the run and close
  // the session.
  base::Error err = s.Wait();
  EXPECT_EQ(err, base::ErrCanceled);
  EXPECT_TRUE(s.server().Sessions().empty());
  EXPECT_THAT(s.log().Lines(), Contains(R"(ERROR server run cancelled error="context canceled")"));
}

TEST(Run, ConnectFailure) {
  auto log = std::make_shared<base::TestLogger>();
  ServerOptions opts;
  opts.Logger = log;
  Server s(testImpl(), &opts);
  memTransport t;
  t.connectErr = base::New("no stream");
  // Run hands back the transport's own error. It is logged twice, at the connect step and by the
  // run, and no line about a session may appear.
  EXPECT_EQ(s.Run(kBg, t), t.connectErr);
  EXPECT_THAT(log->Lines(), ElementsAre("INFO server run start", "INFO server connecting",
                                        R"(ERROR server connect error error="no stream")",
                                        R"(ERROR server connect failed error="no stream")"));
}

TEST(Connect, SessionsAndTheirEnd) {
  Server s(testImpl(), nullptr);
  memTransport a, b;
  int closed = 0;
  ServerSessionOptions with_callback;
  with_callback.OnClose = [&] { ++closed; };
  auto first = s.Connect(kBg, a, &with_callback);
  auto second = s.Connect(kBg, b);
  ASSERT_TRUE(first && second);
  // Sessions are listed in the order in which they connected.
  EXPECT_THAT(s.Sessions(), ElementsAre(*first, *second));

  // Subscriptions are dropped with the session; empty per-URI maps stay.
  detail::subscriptionHub& hub = detail::partsOf(s).subscriptions;
  NotificationSubscriptions tools_and_prompts;
  tools_and_prompts.ToolsListChanged = tools_and_prompts.PromptsListChanged = true;
  NotificationSubscriptions resources;
  resources.ResourcesListChanged = true;
  // The first session listens for tools and prompts, the second for resources, and both subscribe
  // to the same URI, so closing one shows whether the other's entries survive.
  hub.listen(tools_and_prompts, *first, jsonrpc2::ID::Int64(1));
  hub.listen(resources, *second, jsonrpc2::ID::Int64(2));
  hub.recordResourceSubscription("file:///a", *first, jsonrpc2::ID::String("s"));
  hub.recordResourceSubscription("file:///a", *second, jsonrpc2::ID::String("t"));
  EXPECT_FALSE((*first)->Close());
  // A second Close is harmless: it returns no error and does not run the callback again, so the
  // count stays at 1.
  EXPECT_FALSE((*first)->Close());
  EXPECT_EQ(closed, 1);
  EXPECT_THAT(s.Sessions(), ElementsAre(*second));
  EXPECT_TRUE(hub.changeListeners("notifications/tools/list_changed").empty());
  EXPECT_TRUE(hub.changeListeners("notifications/prompts/list_changed").empty());
  EXPECT_EQ(hub.changeListeners("notifications/resources/list_changed").size(), 1u);
  EXPECT_EQ(hub.resourceSubscriptions().at("file:///a").size(), 1u);
  // With its last subscriber gone, the URI is no longer reported by resourceSubscriptions().
  EXPECT_FALSE((*second)->Close());
  EXPECT_TRUE(s.Sessions().empty());
  EXPECT_EQ(hub.resourceSubscriptions().count("file:///a"), 0u);
  // A session that has gone is not recorded again.
  hub.recordResourceSubscription("file:///b", *second, jsonrpc2::ID::Int64(3));
  // Otherwise a subscription recorded late would leave an entry that no later Close would remove.
  EXPECT_EQ(hub.resourceSubscriptions().count("file:///b"), 0u);
}

TEST(Connect, HandedOverState) {
  auto state = std::make_shared<ServerSessionState>();
  state->InitializeParams = std::make_shared<InitializeParams>();
  state->InitializeParams->ProtocolVersion = "2025-06-18";
  state->LogLevel = "info";
  Server s(testImpl(), nullptr);
  memTransport t;
  ServerSessionOptions opts;
  // Stands in for the handshake: this connection never carries an initialize request, yet the
  // saved log level is in force.
  opts.State = state;
  auto ss = s.Connect(kBg, t, &opts);
  ASSERT_TRUE(ss);
  // The session starts initialising, and the transport knows the version.
  EXPECT_EQ((*ss)->State().LogLevel, "info");
  // The protocol version from the saved parameters is passed to the connection during Connect,
  // before any message is sent.
  EXPECT_THAT(t.conn->Versions(), ElementsAre("2025-06-18"));
  // Answered with a result, not an error, although no initialize came first on this connection.
  t.conn->Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_THAT(t.conn->Recv(), ::testing::StartsWith(R"({"jsonrpc":"2.0","id":1,"result":)"));
  EXPECT_FALSE((*ss)->Close());
}

// The state has to survive being saved as text and read back. A step that has not happened is a
// null pointer, written as null and not left out, and it reads back as a null pointer.
TEST(ServerSessionState, JSONForm) {
  ServerSessionState st;
  st.InitializeParams = std::make_shared<InitializeParams>();
  st.InitializeParams->ProtocolVersion = "2025-06-18";
  st.LogLevel = "debug";
  std::string text = json::Marshal(st).value();
  EXPECT_EQ(text,
            R"({"initializeParams":{"capabilities":null,"clientInfo":null,"protocolVersion":"2025-06-18"},"initializedParams":null,"logLevel":"debug"})");
  ServerSessionState back;
  ASSERT_FALSE(json::Unmarshal(text, back));
  ASSERT_TRUE(back.InitializeParams);
  EXPECT_EQ(back.InitializeParams->ProtocolVersion, "2025-06-18");
  EXPECT_FALSE(back.InitializedParams);
}

}  // namespace
}  // namespace tavrin
