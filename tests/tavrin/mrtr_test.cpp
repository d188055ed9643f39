/*
 * Tests tool calls whose handler answers with requests for client input instead of content. Most
 * tests join an askTool, a running server and a scripted client in connected, send one call as a
 * JSON line and compare the reply line. On a classic session the server sends the requests to the
 * client itself and then calls the handler a second time with the answers; a new-protocol call
 * gets the requests back in its result. Classic tests must call Initialize before the tool call,
 * because a session without a stored version counts as supporting the new way. The last tests call
 * the middleware and its helpers directly.
 */
#include <tavrin/mrtr.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tavrin/json/json.h>
#include "memtransport.h"
#include <tavrin/content.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/server.h>
#include <tavrin/session.h>
#include "test_client.h"

namespace tavrin {

namespace {

using testing::newProtocolMeta;
using testing::runningServer;
using testing::testClient;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const base::Context kBg;

// Carries no "_meta", so the protocol is taken from the session. The id 7 returns in the expected
// replies and in the cancel notification.
constexpr std::string_view kClassicCall = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"ask"}})";

// The version and capabilities travel in the call's own "_meta", so these tests need no
// Initialize.
std::string newProtocolCall(std::string_view caps = "{}") {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"ask",)" + newProtocolMeta(caps) + "}}";
}

// askTool is a raw tool "ask" whose handler answers with what the test's
// function makes of the call's params, and counts its calls.
struct askTool {
  // Must be set before the first call. It runs once per round, so it has to tell the rounds apart
  // by the params it gets.
  std::function<std::shared_ptr<CallToolResult>(const CallToolParamsRaw&)> answer;

  void addTo(Server& server) {
    auto tool = std::make_shared<Tool>();
    tool->Name = "ask";
    tool->InputSchema = AnyValue::Raw(R"({"type":"object"})");
    // The handler captures this, so the askTool must outlive the server. The tests ensure that by
    // declaring the tool before connected, which is then destroyed first.
    server.AddTool(tool, [this](const base::Context&, const ServerRequest<CallToolParamsRaw>& req)
                             -> base::Result<std::shared_ptr<CallToolResult>> {
      {
        // The count is raised on the server's side and read by the test, hence the lock. It is
        // released before answer runs, so a slow answer does not block Calls.
        std::lock_guard lock(mu);
        ++calls;
      }
      return answer(*req.Params);
    });
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  int calls = 0;
};

// The map is set even when it is empty. An empty map and an absent one lead to different results,
// and several tests depend on that.
std::shared_ptr<CallToolResult> inputRequired(InputRequestMap requests, std::string state = "") {
  auto r = std::make_shared<CallToolResult>();
  r->InputRequests = std::move(requests);
  r->RequestState = std::move(state);
  return r;
}

std::shared_ptr<CallToolResult> text(std::string t) {
  auto r = std::make_shared<CallToolResult>();
  r->Content.emplace().push_back(std::make_shared<Content>(TextContent(std::move(t))));
  return r;
}

// Sets only the message. The "mode":"form" seen in the expected JSON is added when the params are
// written.
std::shared_ptr<ElicitParams> askName() {
  auto p = std::make_shared<ElicitParams>();
  p->Message = "Your name?";
  return p;
}

// connected is a running server with the "ask" tool and the scripted client.
struct connected {
  explicit connected(askTool& tool, std::shared_ptr<base::TestLogger> log = nullptr)
      : server({}, std::move(log)), client(server) {
    // The tool is registered before the server starts, so it is in place when the first line
    // arrives.
    tool.addTo(server.server());
    server.Start();
  }
  // The order of these two members matters: client is constructed from server, so server has to
  // come first.
  runningServer server;
  testClient client;
};

TEST(MultiRoundTrip, ClassicClientRoundTripRunsOverTheConnection) {
  askTool tool;
  tool.answer = [](const CallToolParamsRaw& p) -> std::shared_ptr<CallToolResult> {
    // No answers yet means this is the first round, so the handler asks. On the retry it falls
    // through to the code that uses the answers.
    if (p.InputResponses.empty()) {
      auto ask = askName();
      ask->RequestedSchema = AnyValue::Raw(
          R"({"type":"object","properties":{"name":{"type":"string"},"greeting":{"type":"string","default":"Hello"}}})");
      auto sample = std::make_shared<CreateMessageParams>();
      sample->MaxTokens = 10;
      auto msg = std::make_shared<SamplingMessage>();
      msg->Role = "user";
      msg->Content = std::make_shared<Content>(TextContent("Weather?"));
      sample->Messages.emplace().push_back(msg);
      // The identifiers are the handler's own choice, and the answers come back under the same
      // ones. "step-1" is returned to the handler in the retry's RequestState and ends up in the
      // final text.
      return inputRequired({{"roots", std::make_shared<ListRootsParams>()}, {"user", ask}, {"forecast", sample}},
                           "step-1");
    }
    // The retry: every answer under the handler's identifier, of its kind.
    auto roots = p.InputResponses.at("roots").As<ListRootsResult>();
    auto user = p.InputResponses.at("user").As<ElicitResult>();
    auto forecast = p.InputResponses.at("forecast").As<CreateMessageWithToolsResult>();
    // As gives null for an answer of another kind, and the size check catches extra entries.
    // Either way the text changes, so the comparison of the reply fails.
    if (!roots || !user || !forecast || p.InputResponses.size() != 3) return text("wrong answers");
    const auto* said = forecast->Content->at(0)->As<TextContent>();
    return text(base::Sprintf("%s %s in %s: %s (%s)", std::string(user->Content->at("greeting").as_string()),
                              std::string(user->Content->at("name").as_string()), roots->Roots->at(0)->URI,
                              said ? said->Text : "?", p.RequestState));
  };
  connected c(tool);
  // The client declares elicitation and sampling but not roots, and the roots request is still
  // sent to it.
  c.client.Initialize("2025-06-18", R"({"elicitation":{},"sampling":{}})");
  // All three requests must be with the client at once to be answered.
  c.client.AnswerTogether(3);

  std::string answer = c.client.Call(kClassicCall);
  // The raw string needs the delimiter x because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(answer,
            R"x({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"Hello Ada in file:///home/user/project: It is sunny. (step-1)"}]}})x");
  // One call that asked and one retry that had the answers.
  EXPECT_EQ(tool.Calls(), 2);
  // The three requests are in flight together, so their order of arrival is not fixed.
  EXPECT_THAT(c.client.SeenMethods(), UnorderedElementsAre("roots/list", "elicitation/create", "sampling/createMessage"));
  EXPECT_EQ(c.client.SeenParams("elicitation/create"),
            R"({"mode":"form","message":"Your name?","requestedSchema":{"type":"object","properties":{"name":{"type":"string"},"greeting":{"type":"string","default":"Hello"}}}})");
  EXPECT_EQ(c.client.SeenParams("sampling/createMessage"),
            R"({"maxTokens":10,"messages":[{"content":{"type":"text","text":"Weather?"},"role":"user"}]})");
}

TEST(MultiRoundTrip, NewProtocolClientGetsTheInputRequests) {
  askTool tool;
  // The identifiers are given in reverse order to show that the reply lists them sorted, a_user
  // before b_roots. The state "s<1>" shows that angle brackets are escaped in the reply.
  tool.answer = [](const CallToolParamsRaw&) {
    return inputRequired({{"b_roots", std::make_shared<ListRootsParams>()}, {"a_user", askName()}}, "s<1>");
  };
  connected c(tool);
  std::string answer = c.client.Call(newProtocolCall());
  EXPECT_THAT(answer,
              HasSubstr(R"("requestState":"s\u003c1\u003e","resultType":"input_required","inputRequests":{"a_user":{"method":"elicitation/create","params":{"mode":"form","message":"Your name?"}},"b_roots":{"method":"roots/list","params":{}}})"));
  EXPECT_THAT(answer, HasSubstr(R"("content":null)"));
  // The server does not retry here; the client is expected to call again with its answers. Nor
  // does the server send any request of its own, as the checks below confirm.
  EXPECT_EQ(tool.Calls(), 1);
  EXPECT_THAT(c.client.SeenMethods(), Not(Contains("roots/list")));
  EXPECT_THAT(c.client.SeenMethods(), Not(Contains("elicitation/create")));
}

TEST(MultiRoundTrip, ResultKindsByProtocol) {
  struct row {
    std::string name;
    bool newProtocol;
    std::function<std::shared_ptr<CallToolResult>()> result;
    std::string want;  // a part of the answer
    bool wantKind;     // whether "resultType" is written
  };
  // The presence of the request map decides the kind, not its size: an empty map still gives
  // "input_required". A classic reply has no "resultType" at all.
  const std::vector<row> rows = {
      {"new protocol, content", true, [] { return text("done"); }, R"("resultType":"complete")", true},
      {"new protocol, empty input-request map", true, [] { return inputRequired({}); },
       R"("resultType":"input_required","inputRequests":{})", true},
      {"classic, content", false, [] { return text("done"); }, R"("content":[{"type":"text","text":"done"}])", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    askTool tool;
    tool.answer = [&](const CallToolParamsRaw&) { return r.result(); };
    connected c(tool);
    if (!r.newProtocol) c.client.Initialize("2025-06-18");
    std::string answer = c.client.Call(r.newProtocol ? newProtocolCall() : std::string(kClassicCall));
    EXPECT_THAT(answer, HasSubstr(r.want));
    EXPECT_EQ(answer.find("resultType") != std::string::npos, r.wantKind) << answer;
  }
}

// A result must not have both content and input requests. Both protocols answer with the same
// internal error, and the details go to the server's log.
TEST(MultiRoundTrip, ContentWithInputRequestsIsAServerBug) {
  for (bool new_protocol : {false, true}) {
    SCOPED_TRACE(new_protocol ? "new protocol" : "classic");
    askTool tool;
    tool.answer = [](const CallToolParamsRaw&) {
      auto r = text("too much");
      r->InputRequests.emplace()["roots"] = std::make_shared<ListRootsParams>();
      return r;
    };
    auto log = std::make_shared<base::TestLogger>();
    connected c(tool, log);
    if (!new_protocol) c.client.Initialize("2025-06-18");
    std::string answer = c.client.Call(new_protocol ? newProtocolCall() : std::string(kClassicCall));
    EXPECT_EQ(answer,
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"server bug: result has both content and inputRequests"}})");
    EXPECT_THAT(log->Lines(), Contains(HasSubstr("handler returned both content and inputRequests")));
    // The result is refused before any of its requests is sent to the client.
    EXPECT_THAT(c.client.SeenMethods(), Not(Contains("roots/list")));
  }
}

TEST(MultiRoundTrip, ClassicClientFailures) {
  struct row {
    std::string name;
    std::string caps;
    std::function<InputRequestMap()> requests;
    std::function<void(testClient&)> script;
    std::string wantMessage;
    // Errors that do not come from the client are expected with code 0. A client's error keeps its
    // own code, here -32000, inside the longer message.
    int64_t wantCode = 0;  // that of the client's error, when it is wrapped
  };
  // The messages are compared inside a JSON line, so the raw strings hold the quotes already
  // escaped as \". An empty map leaves nothing to ask and so nothing to retry with, which gives
  // the "busy" error. A null entry fails under its own identifier.
  const std::vector<row> rows = {
      {"empty input-request map", "{}", [] { return InputRequestMap(); }, [](testClient&) {},
       "the server is busy, retry later"},
      // The elicitation fails at once; the roots request, never answered,
      // must be given up rather than waited for.
      {"client without elicitation", "{}",
       [] { return InputRequestMap{{"roots", std::make_shared<ListRootsParams>()}, {"user", askName()}}; },
       [](testClient& client) { client.Hold("roots/list"); },
       R"(multi-round-trip: fulfilling input request \"user\": client does not support elicitation)"},
      {"client error reply", R"({"elicitation":{}})", [] { return InputRequestMap{{"user", askName()}}; },
       [](testClient& client) { client.AnswerError("elicitation/create", -32000, "user went away"); },
       R"(multi-round-trip: fulfilling input request \"user\": calling \"elicitation/create\": user went away)",
       -32000},
      {"null entry", "{}", [] { return InputRequestMap{{"gap", InputRequest()}}; }, [](testClient&) {},
       R"(multi-round-trip: fulfilling input request \"gap\": unknown input request type: <nil>)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    askTool tool;
    tool.answer = [&](const CallToolParamsRaw&) { return inputRequired(r.requests()); };
    connected c(tool);
    c.client.Initialize("2025-06-18", r.caps);
    // The script has to be in place before the call, since the server's requests go out while Call
    // is waiting for the reply.
    r.script(c.client);
    std::string answer = c.client.Call(kClassicCall);
    EXPECT_EQ(answer, base::Sprintf(R"({"jsonrpc":"2.0","id":7,"error":{"code":%d,"message":"%s"}})", r.wantCode,
                                    r.wantMessage));
    EXPECT_EQ(tool.Calls(), 1) << "no retry after a failure";
  }
}

TEST(MultiRoundTrip, NoThirdRound) {
  askTool tool;
  // Asks again on each call, even when it has been given the answers.
  tool.answer = [](const CallToolParamsRaw&) {
    return inputRequired({{"roots", std::make_shared<ListRootsParams>()}}, "again");
  };
  connected c(tool);
  c.client.Initialize("2025-06-18");
  std::string answer = c.client.Call(kClassicCall);
  // After the single retry the second result is passed on as it is, so even a classic client sees
  // "inputRequests". Compared with a new-protocol reply, "content" is an empty array instead of
  // null and "resultType" is missing.
  EXPECT_EQ(answer,
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"requestState":"again","inputRequests":{"roots":{"method":"roots/list","params":{}}}}})");
  EXPECT_EQ(tool.Calls(), 2);
  EXPECT_THAT(c.client.SeenMethods(), ::testing::ElementsAre("roots/list"));
}

TEST(MultiRoundTrip, CancelledCallAbandonsTheClientRequests) {
  askTool tool;
  tool.answer = [](const CallToolParamsRaw&) {
    return inputRequired({{"roots", std::make_shared<ListRootsParams>()}});
  };
  connected c(tool);
  c.client.Initialize("2025-06-18");
  // Keeps the server's request unanswered, so that the tool call is still pending when the
  // cancellation arrives.
  c.client.Hold("roots/list");
  // Sent as a bare line because the test has to act while the call is still running.
  c.server.client().Send(std::string(kClassicCall));
  // Wait until the server's request reached the client, then cancel the call.
  for (std::string line = c.server.client().Recv(); line.find("roots/list") == std::string::npos;
       line = c.server.client().Recv()) {
    // Recv returns an empty string when it times out, so this check also stops the loop from
    // waiting forever.
    ASSERT_NE(line, "") << "the server never asked for the roots";
  }
  // Id 7 is the client's tool call. The notice read next goes the other way, from server to
  // client, and concerns the server's own roots request.
  c.server.client().Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  // The server gives up its own request and tells the client so.
  std::string notice = c.server.client().Recv();
  EXPECT_THAT(notice, HasSubstr(R"("method":"notifications/cancelled")"));
  EXPECT_THAT(notice, HasSubstr(R"("reason":"context canceled")"));
  EXPECT_EQ(tool.Calls(), 1);
}

TEST(HandleMultiRoundTripResult, KindsAndTheContentCheck) {
  struct row {
    std::string name;
    bool content;
    // Optional, to keep "no map" apart from "empty map". The first gives "complete", the second
    // "input_required", and even an empty map clashes with content.
    std::optional<InputRequestMap> requests;
    std::string wantKind;
    bool wantErr;
  };
  const std::vector<row> rows = {
      {"content", true, std::nullopt, "complete", false},
      {"nothing at all", false, std::nullopt, "complete", false},
      {"input requests", false, InputRequestMap{{"r", std::make_shared<ListRootsParams>()}}, "input_required", false},
      {"empty input requests", false, InputRequestMap{}, "input_required", false},
      {"both", true, InputRequestMap{}, "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    CallToolResult result;
    if (r.content) result.Content.emplace().push_back(std::make_shared<Content>(TextContent("x")));
    result.InputRequests = r.requests;
    auto log = std::make_shared<base::TestLogger>();
    // Without a session (or initialize params) the new protocol is assumed.
    base::Error err = handleMultiRoundTripResult(nullptr, log, result);
    // On failure the kind stays empty, so a refused result is not labelled.
    EXPECT_EQ(result.ResultType(), r.wantKind);
    if (r.wantErr) {
      const auto* wire = base::As<jsonrpc2::WireError>(err);
      ASSERT_NE(wire, nullptr);
      EXPECT_EQ(wire->Code, -32603);
      EXPECT_EQ(wire->Message, "server bug: result has both content and inputRequests");
      // The mistake is logged exactly once, while the valid rows must log nothing.
      EXPECT_EQ(log->Entries().size(), 1u);
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(log->Entries().empty());
    }
  }

  // Structured content alone counts as content.
  CallToolResult structured;
  structured.StructuredContent = AnyValue::Raw("{}");
  structured.InputRequests.emplace();
  // The failing path also has to work without a logger.
  EXPECT_TRUE(handleMultiRoundTripResult(nullptr, nullptr, structured));
}

TEST(MultiRoundTrip, FallbackServesTheMethodsWhoseHandlersMayAskForInput) {
  // Every method answered with an empty input-request map on a classic
  // session: the fallback takes up exactly the methods that may answer with
  // input requests (and refuses the empty map); every other result passes.
  runningServer s;
  s.Start();
  // The handshake stores version 2025-06-18, which makes the session classic. Without it the
  // fallback would not step in.
  s.Handshake();
  auto session = s.server().Sessions().at(0);
  const MethodHandler fallback = serverMultiRoundTripMiddleware(
      [](const base::Context&, const std::string&, const std::shared_ptr<Request>&) -> base::Task<MethodResult> {
        auto r = std::make_shared<CallToolResult>();
        r->InputRequests.emplace();
        co_return std::shared_ptr<Result>(r);
      });
  // Must match the methods the middleware handles. The loop below runs over the server's own
  // method table, so each method not named here is checked to pass through.
  const std::vector<std::string> taken_up = {"prompts/get", "resources/read", "tools/call"};
  // One request serves for all methods, whatever their real params type, because the method name
  // alone is varied.
  const auto req = std::make_shared<ServerRequest<CallToolParamsRaw>>(session, std::make_shared<CallToolParamsRaw>());
  for (const auto& [method, info] : serverMethodInfos()) {
    SCOPED_TRACE(method);
    MethodResult res = base::SyncWait(fallback(kBg, method, req));
    if (std::find(taken_up.begin(), taken_up.end(), method) != taken_up.end()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), "the server is busy, retry later");
    } else {
      EXPECT_TRUE(res);
    }
  }
  EXPECT_FALSE(s.Finish());
}

TEST(MultiRoundTrip, ClientSupportByStoredVersion) {
  // An empty version means that Initialize is skipped, so the session has no stored version.
  for (std::string version : {"", "2024-11-05", "2025-11-25", "2026-07-28"}) {
    SCOPED_TRACE(version);
    runningServer server;
    testClient client(server);
    server.Start();
    if (!version.empty()) client.Initialize(version);
    auto session = server.server().Sessions().at(0);
    // Support is assumed when the version is unknown. "2025-11-25" is still classic and
    // "2026-07-28" is the new protocol.
    EXPECT_EQ(clientSupportsMultiRoundTrip(*session), version.empty() || version == "2026-07-28");
  }
}

TEST(SetMultiRoundTripRetryParams, FillsTheRetryableParams) {
  // Builds a new map for each use, so the checks do not share one.
  auto answers = [] {
    InputResponseMap m;
    m["r"] = std::make_shared<ListRootsResult>();
    return m;
  };
  auto check = [&](auto params) {
    SCOPED_TRACE(std::string(params->TypeName()));
    // The params type is taken from the shared pointer, so one generic lambda covers all four
    // types. No session is needed to fill in the fields.
    ServerRequest<typename decltype(params)::element_type> req(nullptr, params);
    setMultiRoundTripRetryParams(req, answers(), "state");
    EXPECT_EQ(params->InputResponses.size(), 1u);
    EXPECT_EQ(params->RequestState, "state");
  };
  check(std::make_shared<CallToolParamsRaw>());
  check(std::make_shared<CallToolParams>());
  check(std::make_shared<GetPromptParams>());
  check(std::make_shared<ReadResourceParams>());

  // Other params and absent params are left alone.
  auto other = std::make_shared<ListToolsParams>();
  other->Cursor = "c";
  ServerRequest<ListToolsParams> list_req(nullptr, other);
  setMultiRoundTripRetryParams(list_req, answers(), "state");
  EXPECT_EQ(other->Cursor, "c");
  ServerRequest<CallToolParamsRaw> none(nullptr, nullptr);
  // Has nothing to compare: the test passes if the call returns without touching the null params.
  setMultiRoundTripRetryParams(none, answers(), "state");
}

}  // namespace
}  // namespace tavrin
