/*
 * Drives servers over an in-memory client and checks, largely by exact JSON text, how calls are
 * cancelled, which messages the connection's reader handles itself, how the server's own calls to
 * the client end, and when keep-alive closes a session. A test with a running server sets it up,
 * calls Start, shakes hands where it needs to, exchanges lines, and then takes the run's error
 * from Finish or Wait. Events mark how far a handler or a background call has got, so that the
 * next step comes at a known point. waitForCancel holds calls open for the cancellation and
 * shutdown tests; answerPings plays the client for the keep-alive tests, most of which then
 * compare log lines.
 */
#include <tavrin/binding.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tavrin/json/json.h>
#include "memtransport.h"
#include <tavrin/server.h>
#include <tavrin/session.h>

namespace tavrin {
namespace {

using testing::runningServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// No test cancels this context itself; one that needs a cancellation derives a context from it
// with WithCancel.
const base::Context kBg;

// waitForCancel holds every "tools/call" until its context ends, then runs
// after(ctx, session) and fails with the context's error.
Middleware waitForCancel(base::Event* started,
                         std::function<void(const base::Context&, ServerSession&)> after = nullptr) {
  // The captures are copies, but started is a pointer, so the event must outlive the calls. The
  // inner lambda is a coroutine: its captures stay in the lambda object and its parameters are
  // references, so both must stay alive until a held call ends.
  return [=](MethodHandler next) -> MethodHandler {
    return [=](const base::Context& ctx, const std::string& method,
               const std::shared_ptr<Request>& req) -> base::Task<MethodResult> {
      // Everything but a tool call passes straight on, so the handshake works as usual with this
      // middleware installed.
      if (method != "tools/call") co_return co_await next(ctx, method, req);
      // Raised before the wait, so a test that returns from started.Wait() knows that the call has
      // got here and has not been answered.
      started->Raise();
      (void)co_await base::UntilDone(ctx);
      // after may block (a call of its own to the client, say).
      if (after) co_await base::Blocking([&] { after(ctx, *req->GetSession()->serverSession()); });
      // Read only after the context has ended, when there is an error to give; for a cancelled
      // call this becomes the message "context canceled".
      co_return base::Unexpected(ctx.Err());
    };
  };
}

// No tool called "slow" is registered, and none is needed: waitForCancel holds the call and never
// passes it on. The id 2 is the one the cancellation notices must name.
const std::string kSlowCall = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})";
const std::string kCancelledAnswer = R"({"jsonrpc":"2.0","id":2,"error":{"code":0,"message":"context canceled"}})";

TEST(Canceller, CancelsTheNamedCall) {
  struct row {
    std::string name;
    std::vector<std::string> ignored;  // notices that must cancel nothing
    std::string notice;                // the one that cancels the call
  };
  // Ids match by type as well as by value: 2 and 2.0 both name call 2, while the string "2", the
  // number 3 and true do not. Params that are not an object, or are absent, cancel nothing either.
  const std::vector<row> rows = {
      {"integer id", {}, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"},
      {"a number with a fraction part names the integer id", {},
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2.0,"reason":"bored"}})"},
      {"what does not name the call",
       {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"2"}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":5})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":true}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled"})"},
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    base::Event started;
    runningServer s;
    s.server().AddReceivingMiddleware({waitForCancel(&started)});
    s.Start();
    s.Handshake();
    s.client().Send(kSlowCall);
    // The call must be held already when the notices go out, so that the ones to be ignored are
    // tried against a call they could have cancelled.
    started.Wait();
    for (const std::string& line : r.ignored) s.client().Send(line);
    // An answer to call 2 among these lines would mean that one of the ignored notices had
    // cancelled it.
    EXPECT_THAT(s.Sync(), ElementsAre());
    s.client().Send(r.notice);
    // The cancelled call is still answered, with its context's error.
    EXPECT_EQ(s.client().Recv(), kCancelledAnswer);
    EXPECT_FALSE(s.Finish());
  }
}

// The notice names an id whose answer has already gone out. It must find nothing to cancel, and
// must not be remembered against a later call that uses the same id.
TEST(Canceller, AnsweredCallsAreLeftAlone) {
  runningServer s;
  s.Start();
  EXPECT_EQ(s.Roundtrip(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  s.client().Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
  // The id is free again: a new call with it runs normally.
  EXPECT_EQ(s.Roundtrip(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_FALSE(s.Finish());
}

// chainOf stands for a server whose receiving chain is plain or not.
class chainOf final : public binder {
 public:
  explicit chainOf(bool plain) : plain_(plain) {}
  // The test binds no session, so a null one is enough; the answer of plainChain is all it varies.
  std::shared_ptr<ServerSession> bind(std::shared_ptr<tavrin::TransportConnection>, std::shared_ptr<jsonrpc2::Connection>,
                                      const ServerSessionState*, std::function<void()>) override {
    return nullptr;
  }
  void disconnect(const std::shared_ptr<ServerSession>&) override {}
  bool plainChain() const override { return plain_; }

 private:
  bool plain_;
};

// A nonzero tag from onReader means that the reader handles the message itself; fixedAnswer then
// tells whether a ready result exists. A bare ping gets both, while a ping with empty params gets
// a tag but no ready result.
TEST(ReaderPath, DecidesFromTheRowAndTheChain) {
  // Differs from plain_options only in having this handler set, which is enough to take
  // "notifications/initialized" off the reader.
  ServerOptions hooked;
  hooked.InitializedHandler = [](const base::Context&, const ServerRequest<InitializedParams>&) {};
  const ServerOptions plain_options;
  struct row {
    std::string name;
    std::string line;
    bool plain_chain;
    const ServerOptions* options;
    bool on_reader;
    std::string fixed;  // "" for none
  };
  // Several rows differ from a neighbour in one thing only: the params, the id, the chain or the
  // options. The misspelt name in the last row has the length, the first and the last letters of
  // the real one, so comparing just those would wrongly accept it.
  const std::vector<row> rows = {
      {"a classic ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, &plain_options, true, "{}"},
      {"a ping with params goes through the gate",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})", true, &plain_options, true, ""},
      {"a ping without an id is refused by the gate", R"({"jsonrpc":"2.0","method":"ping"})", true, &plain_options,
       true, ""},
      {"middleware may wait", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false, &plain_options, false, ""},
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", true, &plain_options, true, ""},
      {"initialized without a handler of the application's",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true, &plain_options, true, ""},
      {"initialized with one", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true, &hooked, false, ""},
      {"tools/list", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true, &plain_options, false, ""},
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", true, &plain_options, false, ""},
      {"an unknown method", R"({"jsonrpc":"2.0","id":1,"method":"pong"})", true, &plain_options, false, ""},
      {"a name that differs inside only", R"({"jsonrpc":"2.0","method":"notificatiOns/initialized"})", true,
       &plain_options, false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    chainOf chain(r.plain_chain);
    readerPath path(serverMethodInfos(), chain, r.options);
    // Notifications decode to the same Request type as calls, only without an id, so std::get
    // holds for every row; it would throw for a response.
    auto req = std::get<jsonrpc2::Request>(jsonrpc2::DecodeMessage(r.line).value());
    const unsigned tag = path.onReader(req);
    EXPECT_EQ(tag != 0, r.on_reader);
    // The tag comes from onReader for the same request, so that call has to be first. A tag of 0
    // is passed on too and must give no fixed answer.
    const jsonrpc2::Payload* fixed = path.fixedAnswer(req, tag);
    EXPECT_EQ(fixed ? fixed->Encode().value() : "", r.fixed);
  }
}

TEST(ReaderPath, FixedAnswersAreWhatTheGateAndTheHandlerGive) {
  // Every fixed result against the ordinary way (a middleware that passes
  // everything on keeps the chain from being plain), on a fresh session and
  // on an initialised one.
  const Middleware pass = [](MethodHandler next) { return next; };
  // Counted so that the test fails, instead of passing without a single comparison, if no method
  // has a fixed result.
  int fixed_rows = 0;
  for (const auto& [method, info] : serverMethodInfos()) {
    if (!info.fixedResult) continue;
    ++fixed_rows;
    // Sent without params on purpose: a ping that has them gets no fixed answer, and both runs
    // would then take the ordinary way.
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"("})";
    for (const bool initialised : {false, true}) {
      SCOPED_TRACE(method + (initialised ? " (initialised)" : " (fresh)"));
      // Index 0 holds the answer from the plain chain, index 1 the one from the chain with
      // middleware.
      std::string answers[2];
      for (const bool plain : {true, false}) {
        runningServer s;
        if (!plain) s.server().AddReceivingMiddleware({pass});
        s.Start();
        if (initialised) s.Handshake();
        answers[plain ? 0 : 1] = s.Roundtrip(line);
        EXPECT_FALSE(s.Finish());
      }
      // Two runs that both gave no answer would also compare equal; this rules that out.
      EXPECT_NE(answers[0], "");
      EXPECT_EQ(answers[0], answers[1]);
    }
  }
  EXPECT_GT(fixed_rows, 0);
}

TEST(Call, CancelledWhileWaiting) {
  runningServer s;
  s.Start();
  // The session exists once Start returns, before any handshake; at() would throw if it did not.
  auto ss = s.server().Sessions().at(0);
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Error err;
  base::Event done;
  // Ping blocks until it is answered or its context ends, so it runs on its own task while the
  // test plays the client. err and done are captured by reference, which holds because the test
  // waits for done before they go out of scope.
  base::Go([&, c = ctx] {
    err = ss->Ping(c, nullptr);
    done.Raise();
  });
  // Cancelling only after the ping has arrived makes sure that the request is out, so the client
  // has to be told of the cancellation.
  EXPECT_EQ(s.client().Recv(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  cancel();
  EXPECT_EQ(s.client().Recv(),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"context canceled","requestId":1}})");
  done.Wait();
  // The context's error comes back as it is, without the "calling" prefix that an error sent by
  // the peer gets.
  EXPECT_EQ(err.Text(), "context canceled");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  // A late answer is dropped.
  s.client().Send(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_THAT(s.Sync(), ElementsAre());
  EXPECT_FALSE(s.Finish());
}

TEST(Call, PeerErrorsAndUndecodableResults) {
  runningServer s;
  s.Start();
  auto ss = s.server().Sessions().at(0);
  struct row {
    std::string method;
    std::string reply;  // with %ID% for the call's id
    std::string want;
  };
  // The second reply is a valid response, but 5 is no list of roots, so decoding the result fails.
  // Its expected text stops at the prefix, since the rest is the decoder's own wording.
  const std::vector<row> rows = {
      {"ping", R"({"jsonrpc":"2.0","id":%ID%,"error":{"code":-32000,"message":"boom"}})", R"(calling "ping": boom)"},
      {"roots/list", R"({"jsonrpc":"2.0","id":%ID%,"result":{"roots":5}})", R"(calling "roots/list": )"},
  };
  // The session numbers its calls from 1, so the ping has id 1 and "roots/list" id 2; a new row
  // must make exactly one call to keep this in step.
  int id = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.method);
    ++id;
    base::Error err;
    base::Event done;
    base::Go([&] {
      if (r.method == "ping") {
        err = ss->Ping(kBg, nullptr);
      } else {
        auto res = handleSend<ListRootsResult>(kBg, r.method, std::make_shared<ServerRequest<ListRootsParams>>(ss, nullptr));
        if (!res) err = res.error();
      }
      done.Raise();
    });
    EXPECT_THAT(s.client().Recv(), HasSubstr(R"("method":")" + r.method + "\""));
    std::string reply = r.reply;
    // The 4 is the length of %ID%. Each reply must contain that mark, because replace throws when
    // find returns npos.
    reply.replace(reply.find("%ID%"), 4, std::to_string(id));
    s.client().Send(reply);
    done.Wait();
    EXPECT_THAT(std::string(err.Text()), ::testing::StartsWith(r.want));
  }
  EXPECT_FALSE(s.Finish());
}

// Ending the input cancels the held call, whose middleware then tries a ping of its own. That ping
// must fail with the closed connection's error instead of waiting for an answer that cannot come.
TEST(Call, DuringShutdown) {
  base::Event started;
  base::Error ping_err;
  runningServer s;
  s.server().AddReceivingMiddleware({waitForCancel(&started, [&](const base::Context&, ServerSession& ss) {
    // Uses kBg because the handler's own context has already ended by now, and its error would
    // hide the one from the closing connection.
    ping_err = ss.Ping(kBg, nullptr);
  })});
  s.Start();
  s.Handshake();
  s.client().Send(kSlowCall);
  started.Wait();
  // The run ends with an error because a call was still waiting at the end of the input; with
  // nothing waiting, Finish gives none.
  EXPECT_EQ(s.Finish().Text(), "server is closing: EOF");
  EXPECT_EQ(ping_err.Text(), R"(connection closed: calling "ping": client is closing: EOF)");
  EXPECT_TRUE(base::Is(ping_err, ErrConnectionClosed));
}

// ---- keep-alive ----

// keepalivePeer answers the server's pings from a script: "ok", "fail"
// (an error reply), "unknown" (method not found) or "silent" (no reply).
// It returns every line it saw that was not a ping.
std::vector<std::string> answerPings(runningServer& s, const std::vector<std::string>& script) {
  std::vector<std::string> others;
  // Moves on only when a ping arrives, so other lines use up no step of the script. The loop ends
  // right after the last step, which leaves later lines for the caller to receive.
  size_t next = 0;
  while (next < script.size()) {
    std::string line = s.client().Recv();
    // An empty line means that nothing came in time. Leaving the loop makes the test fail instead
    // of asking for pings forever.
    if (line.empty()) {
      ADD_FAILURE() << "no ping came";
      break;
    }
    auto v = json::Parse(line).value();
    const auto& o = v.as_object();
    if (!o.contains("method") || o.at("method") != "ping") {
      others.push_back(line);
      continue;
    }
    // Turned back into JSON text, so the reply repeats the id in the form it came in, with quotes
    // if it is a string.
    std::string id = json::Marshal(o.at("id")).value();
    // "silent" matches no branch below: the step is used up and nothing is sent.
    const std::string& what = script[next++];
    if (what == "ok") {
      s.client().Send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
    } else if (what == "fail") {
      s.client().Send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":"nope"}})");
    } else if (what == "unknown") {
      s.client().Send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"method not found"}})");
    }
  }
  return others;
}

std::vector<std::string> keepaliveLines(base::TestLogger& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.Lines()) {
    if (l.find("keepalive") != std::string::npos) out.push_back(l);
  }
  return out;
}

ServerOptions keepalive(int64_t threshold) {
  ServerOptions opts;
  // Long enough that a loaded or sanitized build answers each ping within
  // its limit of half an interval.
  opts.KeepAlive = std::chrono::milliseconds(300);
  // Passed on as given, even 0; the server itself is expected to treat that as 1.
  opts.KeepAliveFailureThreshold = threshold;
  return opts;
}

// A whole log line is one of the first two texts, then the error, then the two counters. kWarn
// goes with a failure below the threshold and kGiveUp with the one that reaches it; kNope is the
// error that a "fail" reply causes, quoted and escaped as the log writes it.
const std::string kWarn = "WARN keepalive ping failed; tolerating below threshold";
const std::string kGiveUp = "ERROR keepalive ping failed; closing session";
const std::string kNope = R"(error="calling \"ping\": nope")";

TEST(Keepalive, ClosesTheSessionAfterTheThreshold) {
  runningServer s(keepalive(3));
  s.Start();
  // The first two failures are tolerated and the third closes the session. The client never ends
  // its input, so the Wait below returns only because the server ends the run.
  answerPings(s, {"fail", "fail", "fail"});
  // The session is closed by keep-alive, which is no failure of the run.
  EXPECT_FALSE(s.Wait());
  EXPECT_TRUE(s.server().Sessions().empty());
  EXPECT_THAT(keepaliveLines(s.log()),
              ElementsAre(kWarn + " " + kNope + " consecutiveFailures=1 failureThreshold=3",
                          kWarn + " " + kNope + " consecutiveFailures=2 failureThreshold=3",
                          kGiveUp + " " + kNope + " consecutiveFailures=3 failureThreshold=3"));
}

TEST(Keepalive, ASuccessResetsTheCount) {
  runningServer s(keepalive(3));
  s.Start();
  // The count goes 1, 2, back to 0, 1, 2, back to 0. Four failures in all exceed the threshold of
  // 3, but there are never three in a row, so the session stays open.
  answerPings(s, {"fail", "fail", "ok", "fail", "fail", "ok", "ok"});
  EXPECT_FALSE(s.Finish());
  std::vector<std::string> lines = keepaliveLines(s.log());
  // A ping still out when the input ends may fail on top of these.
  ASSERT_GE(lines.size(), 4u);
  lines.resize(4);
  EXPECT_THAT(lines, ElementsAre(kWarn + " " + kNope + " consecutiveFailures=1 failureThreshold=3",
                                 kWarn + " " + kNope + " consecutiveFailures=2 failureThreshold=3",
                                 kWarn + " " + kNope + " consecutiveFailures=1 failureThreshold=3",
                                 kWarn + " " + kNope + " consecutiveFailures=2 failureThreshold=3"));
}

TEST(Keepalive, ThresholdBelowOneActsAsOne) {
  runningServer s(keepalive(0));
  s.Start();
  // One failure is enough, and the log must show the threshold in use, 1, and not the 0 that was
  // set.
  answerPings(s, {"fail"});
  EXPECT_FALSE(s.Wait());
  EXPECT_THAT(keepaliveLines(s.log()), ElementsAre(kGiveUp + " " + kNope + " consecutiveFailures=1 failureThreshold=1"));
}

TEST(Keepalive, ASilentPeerIsToldThePingWasCancelled) {
  runningServer s(keepalive(1));
  s.Start();
  // Returns as soon as the ping has come, leaving the cancellation notice for the Recv below. The
  // notice names request 1 because this ping is the session's first call.
  std::vector<std::string> others = answerPings(s, {"silent"});
  // The ping runs out of time after half the interval.
  EXPECT_EQ(s.client().Recv(),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"context deadline exceeded","requestId":1}})");
  EXPECT_FALSE(s.Wait());
  EXPECT_THAT(others, ElementsAre());
  EXPECT_THAT(keepaliveLines(s.log()),
              ElementsAre(kGiveUp + R"( error="context deadline exceeded" consecutiveFailures=1 failureThreshold=1)"));
}

TEST(Keepalive, APeerWithoutPingEndsItQuietly) {
  runningServer s(keepalive(1));
  s.Start();
  // "Method not found" is not counted as a failure: even with a threshold of 1 the session stays
  // open and nothing is logged, but the pings stop.
  answerPings(s, {"unknown"});
  // Three intervals without another ping.
  EXPECT_EQ(s.client().Recv(std::chrono::milliseconds(900)), "");
  EXPECT_EQ(s.Roundtrip(R"({"jsonrpc":"2.0","id":"x","method":"ping"})"), R"({"jsonrpc":"2.0","id":"x","result":{}})");
  EXPECT_FALSE(s.Finish());
  EXPECT_THAT(keepaliveLines(s.log()), ElementsAre());
}

TEST(Keepalive, StopsWithTheSession) {
  runningServer s(keepalive(3));
  s.Start();
  // One answered ping proves that keep-alive was running before the session ends.
  answerPings(s, {"ok"});
  EXPECT_FALSE(s.Finish());
  // Destroying the server waits for the keep-alive task, which ends with
  // the session (a hang here is the failure).
}

}  // namespace
}  // namespace tavrin
