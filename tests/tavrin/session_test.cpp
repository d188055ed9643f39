/*
 * Drives a server with raw JSON-RPC lines over an in-memory connection and checks how a session
 * treats them by protocol version and handshake state. A server test builds a fresh runningServer,
 * calls Start, sends lines, reads replies and ends with Finish. Middleware and options are in
 * place before Start, so the first message already meets them. Effects that no reply shows are
 * read from the session object, from the versions the client end recorded, or from the log. The
 * last two suites call their functions directly, without a server.
 */
#include <tavrin/session.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <tavrin/json/json.h>
#include "memtransport.h"
#include <tavrin/protocol_tools.h>
#include <tavrin/server.h>

namespace tavrin {
namespace {

using testing::runningServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A bare object member without outer braces, to be spliced in between the braces of "params". The
// empty capabilities object has to be there: with the version alone a request is refused with
// -32602, as a row of Transcripts shows.
const std::string kNewMeta =
    R"("_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientCapabilities":{}})";
// A classic ping is answered before any handshake too, so it can also close a transcript that
// never initialised. No transcript line uses the id "last", so the pong can't be mistaken for an
// earlier reply.
const std::string kLastPing = R"({"jsonrpc":"2.0","id":"last","method":"ping"})";
const std::string kLastPong = R"({"jsonrpc":"2.0","id":"last","result":{}})";

// A transcript step: a line the client sends ("" for none), and the next
// line it must get back ("" for none: notifications, and requests the
// engine drops).
struct step {
  std::string send;
  std::string want;
};

// Both arguments are pasted in unescaped. The id is raw JSON, so "1" becomes the number 1 and a
// string id would have to bring its own quotes; the version lands between quotes.
std::string initializeLine(std::string_view id, std::string_view version) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
         R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
}

// The whole reply line, compared as text, so member order counts as much as the values. The id
// must be spelled as it was in the request.
std::string initializeAnswer(std::string_view id, std::string_view version) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"result":{"capabilities":{"logging":{}},"protocolVersion":")" + std::string(version) +
         R"(","serverInfo":{"name":"weather","version":"1.0.0"}}})";
}

// A stand-in for the tools/list handler, so that the gate's treatment of a
// complete result shows.
Middleware fakeToolsList() {
  return [](MethodHandler next) -> MethodHandler {
    return [next](const base::Context& ctx, const std::string& method, const std::shared_ptr<Request>& req)
               -> base::Task<MethodResult> {
      // Other methods go on to the next handler, so ping, initialize and server/discover keep
      // their own answers while this middleware is in place.
      if (method != "tools/list") co_return co_await next(ctx, method, req);
      auto result = std::make_shared<ListToolsResult>();
      // An engaged but empty list, which the transcripts expect as "tools":[]. The ttlMs of 0 they
      // also expect is not set here.
      result->Tools.emplace();
      result->CacheScope = "public";
      co_return result;
    };
  };
}

TEST(Gate, Transcripts) {
  const std::string code_zero_init =
      R"({"jsonrpc":"2.0","id":2,"error":{"code":0,"message":"method \"tools/list\" is invalid during session initialization"}})";
  struct row {
    std::string name;
    std::vector<step> steps;
  };
  // A want is the next line to arrive, not necessarily the answer to the send beside it. In the
  // row with a request right behind initialize, step one sends and reads nothing, step two sends
  // the list but reads the answer to initialize, and step three sends nothing and reads the list's
  // answer. The version in _meta picks the rules: 2026-07-28 admits a list on a fresh session,
  // 2025-06-18 leaves it to the classic gate and code 0, and 2027-01-01 is refused with -32022.
  const std::vector<row> rows = {
      {"ping before initialize", {{R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"}}},
      {"a list before initialize is refused with code 0",
       {{R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", code_zero_init}}},
      {"an unknown method before initialize meets the initialisation error first",
       {{R"({"jsonrpc":"2.0","id":3,"method":"no/such"})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":0,"message":"method \"no/such\" is invalid during session initialization"}})"}}},
      {"a refused notification gets no reply", {{R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})", ""}}},
      {"server/discover in the classic protocol",
       {{R"({"jsonrpc":"2.0","id":4,"method":"server/discover"})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: \"server/discover\""}})"}}},
      {"initialized before initialize is ignored", {{R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""}}},
      {"classic handshake, then a list is admitted",
       {{initializeLine("1", "2025-06-18"), initializeAnswer("1", "2025-06-18")},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
         R"({"jsonrpc":"2.0","id":2,"result":{"ttlMs":0,"cacheScope":"public","tools":[]}})"}}},
      {"a request right behind initialize is admitted without waiting for its answer",
       {{initializeLine("1", "2025-03-26"), ""},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", initializeAnswer("1", "2025-03-26")},
        {"", R"({"jsonrpc":"2.0","id":2,"result":{"ttlMs":0,"cacheScope":"public","tools":[]}})"}}},
      {"duplicate initialize",
       {{initializeLine("1", "2025-06-18"), initializeAnswer("1", "2025-06-18")},
        {initializeLine("2", "2024-11-05"),
         R"({"jsonrpc":"2.0","id":2,"error":{"code":0,"message":"duplicate \"initialize\" received"}})"}}},
      {"duplicate initialized is ignored",
       {{initializeLine("1", "2025-06-18"), initializeAnswer("1", "2025-06-18")},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""}}},
      {"logging/setLevel accepts any level",
       {{R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"verbose"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{}})"}}},
      {"a new-protocol request initialises a fresh session",
       {{R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + kNewMeta + "}}",
         R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","_meta":{"io.tavrin/serverInfo":{"name":"weather","version":"1.0.0"}},"ttlMs":0,"cacheScope":"public","tools":[]}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
         R"({"jsonrpc":"2.0","id":2,"result":{"ttlMs":0,"cacheScope":"public","tools":[]}})"}}},
      {"a new-protocol version the server does not know",
       {{R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.tavrin/protocolVersion":"2027-01-01","io.tavrin/clientCapabilities":{}}}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"unsupported protocol version","data":{"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"2027-01-01"}}})"}}},
      {"ping is gone in the new protocol",
       {{R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + kNewMeta + "}}",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: \"ping\""}})"}}},
      {"new protocol: missing capabilities",
       {{R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.tavrin/protocolVersion":"2026-07-28"}}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing or invalid _meta field \"io.tavrin/clientCapabilities\""}})"}}},
      {"new protocol: null client identity",
       {{R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientCapabilities":{},"io.tavrin/clientInfo":null}}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid _meta field \"io.tavrin/clientInfo\""}})"}}},
      {"an older version in _meta is a classic request",
       {{R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.tavrin/protocolVersion":"2025-06-18"}}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":0,"message":"method \"tools/list\" is invalid during session initialization"}})"}}},
      {"server/discover in the new protocol",
       {{R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + kNewMeta + "}}",
         R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","_meta":{"io.tavrin/serverInfo":{"name":"weather","version":"1.0.0"}},"ttlMs":0,"cacheScope":"public","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"capabilities":{"logging":{}}}})"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A session remembers its handshake, so each row needs a server of its own; otherwise the
    // first initialize would turn the next row's into a duplicate.
    runningServer s;
    s.server().AddReceivingMiddleware({fakeToolsList()});
    s.Start();
    for (const step& st : r.steps) {
      if (!st.send.empty()) s.client().Send(st.send);
      // An empty want is not checked here, since waiting for silence would need a timeout. A reply
      // that should not have come stays queued and is caught by the next Recv, at the latest by
      // the ping below.
      if (!st.want.empty()) {
        EXPECT_EQ(s.client().Recv(), st.want) << "after sending " << st.send;
      }
    }
    // Catches stray replies: had the refused notification been answered, that answer would be read
    // here in place of the pong. It also shows that the session still works after the errors.
    EXPECT_EQ(s.Roundtrip(kLastPing), kLastPong);
    EXPECT_FALSE(s.Finish());
  }
}

TEST(Gate, VersionNegotiation) {
  struct row {
    std::string asked, answered;
  };
  // The four classic versions are echoed; other strings, the empty one included, get 2025-11-25.
  // That holds for 2026-07-28 as well: the server knows it, but it is entered through _meta and
  // not through initialize.
  const std::vector<row> rows = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2026-07-28", "2025-11-25"}, {"", "2025-11-25"},
      {"2099-01-01", "2025-11-25"}, {"1.0", "2025-11-25"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.asked);
    runningServer s;
    s.Start();
    EXPECT_EQ(s.Roundtrip(initializeLine("1", r.asked)), initializeAnswer("1", r.answered));
    // The session keeps the version asked for; the transport hears of it.
    auto ss = s.server().Sessions().at(0);
    // Reply and stored params may differ: for "2099-01-01" the client is told 2025-11-25, while
    // the session and the transport both hold "2099-01-01".
    EXPECT_EQ(ss->InitializeParams()->ProtocolVersion, r.asked);
    // ElementsAre also fixes the count, so the transport must be told exactly once for one
    // initialize.
    EXPECT_THAT(s.client().Versions(), ElementsAre(r.asked));
    EXPECT_FALSE(s.Finish());
  }
}

TEST(Gate, LogLines) {
  struct row {
    std::string name;
    std::vector<std::string> send;
    std::vector<std::string> want;  // log lines of level error, in order
  };
  // In the last row the first initialize and the first initialized are in order and log no error,
  // so four sent lines give two error lines.
  const std::vector<row> rows = {
      {"removed method", {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + kNewMeta + "}}"},
       {R"(ERROR method removed in the new protocol method="ping")"}},
      {"initialisation gate", {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})"},
       {R"(ERROR method invalid during initialization method="tools/call")"}},
      {"initialized too early", {R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
       {"ERROR initialized before initialize"}},
      {"duplicates",
       {initializeLine("1", "2025-06-18"), initializeLine("2", "2025-06-18"),
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
       {"ERROR duplicate initialize request", "ERROR duplicate initialized notification"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    runningServer s;
    s.Start();
    // The replies are left unread, because this test judges the log alone.
    for (const std::string& line : r.send) s.client().Send(line);
    s.Sync();
    EXPECT_FALSE(s.Finish());
    std::vector<std::string> errors;
    for (const std::string& line : s.log().Lines()) {
      // Lines of other levels, such as the INFO line for a new log level, are dropped, so the rows
      // need not list them.
      if (line.starts_with("ERROR")) errors.push_back(line);
    }
    // Comparing whole vectors fails on an extra error or a changed order, not just on a missing
    // line.
    EXPECT_EQ(errors, r.want);
  }
}

TEST(Gate, EveryMethodMeetsItsProtocolAndHandshakeRules) {
  // For every method a server receives: whether a classic message for it
  // passes a fresh session's initialisation gate, and whether the new
  // protocol has dropped it. Both show in the log, for notifications too.
  struct row {
    std::string method;
    // True when a classic message for the method may come before initialize; the flag plays no
    // part in the new-protocol pass.
    bool handshake;
    bool removed;
  };
  const std::vector<row> rows = {
      {"completion/complete", false, false},
      {"server/discover", true, false},
      {"initialize", true, true},
      {"ping", true, true},
      {"prompts/list", false, false},
      {"prompts/get", false, false},
      {"tools/list", false, false},
      {"tools/call", false, false},
      {"resources/list", false, false},
      {"resources/templates/list", false, false},
      {"resources/read", false, false},
      {"logging/setLevel", true, true},
      {"resources/subscribe", true, true},
      {"subscriptions/listen", false, false},
      {"resources/unsubscribe", true, true},
      {"notifications/cancelled", false, false},
      {"notifications/initialized", true, true},
      {"notifications/roots/list_changed", true, true},
      {"notifications/progress", false, false},
  };
  // Makes a newly added method fail here until it gets a row. It compares counts only, so swapping
  // one method for another would not be noticed at this line.
  ASSERT_EQ(rows.size(), serverMethodInfos().size());
  for (const row& r : rows) {
    for (const bool new_protocol : {false, true}) {
      SCOPED_TRACE(r.method + (new_protocol ? " (new protocol)" : " (classic)"));
      // A notification must carry no id, so the prefix decides whether one is written below.
      const bool notification = r.method.starts_with("notifications/");
      runningServer s;
      s.Start();
      // The first literal is wrapped in std::string because two char pointers can't be added with
      // +. The params hold nothing a method may need, so a call can still fail after the gate; the
      // checks below look only for the two log messages.
      s.client().Send(std::string(R"({"jsonrpc":"2.0",)") + (notification ? "" : R"("id":1,)") + R"("method":")" +
                      r.method + R"(","params":{)" + (new_protocol ? kNewMeta : "") + "}}");
      s.Sync();
      (void)s.Finish();  // a listen call may still be open
      const std::vector<std::string> lines = s.log().Lines();
      // Looks for one complete line, for example: ERROR method removed in the new protocol
      // method="ping". A method whose name merely contains r.method does not match, as the closing
      // quote and the line's end count too.
      auto logged = [&](std::string_view what) {
        return std::find(lines.begin(), lines.end(), "ERROR " + std::string(what) + " method=\"" + r.method + "\"") !=
               lines.end();
      };
      // Both checks also demand silence. For tools/list (false, false) the classic pass must log
      // the gate error and the new-protocol pass neither message; for ping (true, true) the
      // classic pass logs neither and the new-protocol pass logs the removal.
      EXPECT_EQ(logged("method invalid during initialization"), !new_protocol && !r.handshake);
      EXPECT_EQ(logged("method removed in the new protocol"), new_protocol && r.removed);
    }
  }
}

TEST(Gate, NewProtocolSetsTheLogLevelOnEveryRequest) {
  runningServer s;
  s.server().AddReceivingMiddleware({fakeToolsList()});
  s.Start();
  s.client().Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientCapabilities":{},"io.tavrin/logLevel":"debug","io.tavrin/clientInfo":{"name":"n","version":"2"}}}})");
  // Reading the answer first makes sure the request has been handled before the session's state is
  // looked at.
  EXPECT_THAT(s.client().Recv(), HasSubstr(R"("resultType":"complete")"));
  auto ss = s.server().Sessions().at(0);
  // A copy taken now: it keeps "debug" after the second request, which is why the later check
  // calls State() again.
  ServerSessionState st = ss->State();
  EXPECT_EQ(st.LogLevel, "debug");
  ASSERT_TRUE(st.InitializeParams);
  EXPECT_EQ(st.InitializeParams->ProtocolVersion, "2026-07-28");
  ASSERT_TRUE(st.InitializeParams->ClientInfo);
  EXPECT_EQ(st.InitializeParams->ClientInfo->Name, "n");
  // The request fills in the initialize params by itself, but it does not count as the client's
  // initialized notification, so this part stays unset.
  EXPECT_FALSE(st.InitializedParams);

  // A later new-protocol request without a level clears it.
  s.client().Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{)" + kNewMeta + "}}");
  // Waits for the second answer, whatever it says, so that the level is read after that request
  // took effect.
  EXPECT_NE(s.client().Recv(), "");
  EXPECT_EQ(ss->State().LogLevel, "");
  EXPECT_FALSE(s.Finish());
  EXPECT_THAT(s.log().Lines(), ::testing::Contains(R"(INFO client log level set level="debug")"));
}

TEST(Gate, InitializedHandlerRunsOnce) {
  // Changed by the handler without a lock, so it is compared only after Finish.
  int calls = 0;
  ServerOptions opts;
  opts.InitializedHandler = [&](const base::Context&, const ServerRequest<InitializedParams>& req) {
    ++calls;
    EXPECT_TRUE(req.Session);
    EXPECT_TRUE(req.Params);
  };
  runningServer s(opts);
  s.Start();
  s.Handshake();
  // Comes after the handshake and so counts as a repeat; the handler must not run for it, which
  // keeps calls at 1.
  s.client().Send(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(s.Roundtrip(kLastPing), kLastPong);
  EXPECT_FALSE(s.Finish());
  EXPECT_EQ(calls, 1);
}

TEST(Gate, DuplicateInitializeKeepsTheFirstParams) {
  runningServer s;
  s.Start();
  EXPECT_EQ(s.Roundtrip(initializeLine("1", "2025-06-18")), initializeAnswer("1", "2025-06-18"));
  EXPECT_THAT(s.Roundtrip(initializeLine("2", "2024-11-05")), HasSubstr("duplicate"));
  auto ss = s.server().Sessions().at(0);
  EXPECT_EQ(ss->InitializeParams()->ProtocolVersion, "2025-06-18");
  // The transport hears of a version twice, but the second time it is the kept 2025-06-18 and not
  // the refused request's 2024-11-05.
  EXPECT_THAT(s.client().Versions(), ElementsAre("2025-06-18", "2025-06-18"));
  EXPECT_FALSE(s.Finish());
}

TEST(Gate, DiscoverReplacesTheInitializeParams) {
  runningServer s;
  s.Start();
  EXPECT_EQ(s.Roundtrip(initializeLine("1", "2025-06-18")), initializeAnswer("1", "2025-06-18"));
  // Comes after a completed classic initialize, and its _meta still takes over: version and
  // capabilities below are those of this request. The roots capability is sent because
  // initializeLine leaves capabilities empty, so the two sources can be told apart.
  EXPECT_THAT(s.Roundtrip(R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{"_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientCapabilities":{"roots":{"listChanged":true}}}}})"),
              HasSubstr(R"("supportedVersions")"));
  auto params = s.server().Sessions().at(0)->InitializeParams();
  EXPECT_EQ(params->ProtocolVersion, "2026-07-28");
  // Must stop the test when unset, as the next line dereferences it.
  ASSERT_TRUE(params->Capabilities);
  EXPECT_TRUE(params->Capabilities->Roots.ListChanged);
  EXPECT_FALSE(s.Finish());
}

TEST(Gate, HandlerSeesTheRequestID) {
  // Declared before the server, as is the mutex, so both outlive the middleware that refers to
  // them.
  std::vector<std::string> seen;
  std::mutex mu;
  runningServer s;
  s.server().AddReceivingMiddleware({[&](MethodHandler next) -> MethodHandler {
    // next is copied because it is a parameter of the outer lambda and gone once that returns;
    // seen and mu belong to the test and can be held by reference.
    return [&, next](const base::Context& ctx, const std::string& method, const std::shared_ptr<Request>& req) {
      const jsonrpc2::ID* id = ctx.Value(idContextKey);
      // This lambda is not a coroutine, so the lock ends when the task is returned and is not held
      // across a suspension of the handler.
      std::lock_guard lock(mu);
      seen.push_back(id ? base::Sprintf("%v", *id) : "none");
      return next(ctx, method, req);  // its task, handed on
    };
  }});
  s.Start();
  EXPECT_EQ(s.Roundtrip(R"({"jsonrpc":"2.0","id":"abc","method":"ping"})"), R"({"jsonrpc":"2.0","id":"abc","result":{}})");
  EXPECT_EQ(s.Roundtrip(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_FALSE(s.Finish());
  // Formatting with %v puts braces around an id and no quotes, so the string "abc" shows as {abc}
  // and the number 7 as {7}.
  EXPECT_THAT(seen, ElementsAre("{abc}", "{7}"));
}

TEST(AnnotateServerInfo, KeepsAnIdentityAlreadyThere) {
  auto impl = testing::testImpl();
  ListToolsResult fresh;
  // The result has no metadata yet, so the call has to create the map before it can add the
  // identity.
  annotateServerInfo(&fresh, impl);
  ASSERT_TRUE(fresh.Meta);
  EXPECT_EQ(json::Marshal(fresh.Meta->at(std::string(kMetaServerInfo))).value(), R"({"name":"weather","version":"1.0.0"})");

  ListToolsResult given;
  given.Meta.emplace();
  (*given.Meta)[std::string(kMetaServerInfo)] = "mine";
  annotateServerInfo(&given, impl);
  EXPECT_EQ(given.Meta->at(std::string(kMetaServerInfo)), json::Value("mine"));

  emptyResult empty;  // has no metadata at all: must be skipped, not touched
  annotateServerInfo(&empty, impl);
  // A null result and a null identity are both allowed. No check follows, as the calls merely have
  // to return.
  annotateServerInfo(nullptr, impl);
  annotateServerInfo(&fresh, nullptr);
}

// A transport that also answers version queries, so that filterSupportedVersions has something to
// ask. Connect exists to complete the interface and yields an error, since the test never
// connects.
class versionFilter final : public Transport, public ProtocolVersionSupporter {
 public:
  base::Result<std::shared_ptr<tavrin::TransportConnection>> Connect(const base::Context&) override {
    return base::Unexpected(base::New("unused"));
  }
  // Dates written year first sort as text in the order of time. The bound is exclusive: 2025-11-25
  // itself and 2026-07-28 are rejected, while 2025-06-18 passes.
  bool SupportsProtocolVersion(std::string_view v) const override { return v < "2025-11-25"; }
};

TEST(FilterSupportedVersions, AsksTheTransportWhenItCan) {
  testing::memTransport plain;
  EXPECT_EQ(filterSupportedVersions(plain), supportedProtocolVersions);
  versionFilter picky;
  // The three remaining versions keep their order, newest first.
  EXPECT_THAT(filterSupportedVersions(picky), ElementsAre("2025-06-18", "2025-03-26", "2024-11-05"));
}

}  // namespace
}  // namespace tavrin
