/*
 * Tests how a JSON-RPC message finds its method row, gets its params decoded and passes through
 * middleware to a handler, and how calls go out the other way. The first tests call the tables,
 * checkRequest and the row decoders directly. The later ones drive a runningServer, whose
 * in-memory client sends raw lines and reads replies. Such a test calls Start first, adds
 * Handshake where it needs an initialised session, and ends with Finish, which must report no
 * error. Middleware records what it sees in variables shared with the test body, under a mutex.
 */
#include <tavrin/dispatch.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/binding.h>
#include "memtransport.h"
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/server.h>
#include <tavrin/session.h>

namespace tavrin {
namespace {

using testing::runningServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// rpcError reads the code and message of an error response line.
struct rpcError {
  int64_t code = 0;
  std::string message;
};
// Returns a value, so it can't use the fatal ASSERT macros, which need a void function. It records
// a failure and returns an empty rpcError instead, and the calling loop goes on to its next row.
rpcError errorOf(const std::string& line) {
  auto v = json::Parse(line);
  EXPECT_TRUE(v) << line;
  if (!v || !v->is_object() || !v->as_object().contains("error")) {
    ADD_FAILURE() << "not an error response: " << line;
    return {};
  }
  const auto& e = v->as_object().at("error").as_object();
  // The code is read as a double and then cast, which loses nothing: values such as -32600 are
  // exact in a double.
  return {static_cast<int64_t>(e.at("code").to_number<double>()), std::string(e.at("message").as_string())};
}

TEST(MethodTables, Rows) {
  struct row {
    std::string method;
    // Only two bits are compared: 1 marks a notification and 2 marks optional params. So ping is
    // 2, notifications/progress is 1 because it needs params, and notifications/cancelled is 3.
    methodFlags flags;
    bool hasResult;
  };
  const std::vector<row> server = {
      {"completion/complete", 0, true},       {"server/discover", 2, true},
      {"initialize", 0, true},                {"ping", 2, true},
      {"prompts/list", 2, true},              {"prompts/get", 0, true},
      {"tools/list", 2, true},                {"tools/call", 0, true},
      {"resources/list", 2, true},            {"resources/templates/list", 2, true},
      {"resources/read", 0, true},            {"logging/setLevel", 0, true},
      {"resources/subscribe", 0, true},       {"subscriptions/listen", 0, true},
      {"resources/unsubscribe", 0, true},     {"notifications/cancelled", 3, false},
      {"notifications/initialized", 3, false}, {"notifications/roots/list_changed", 3, false},
      {"notifications/progress", 1, false},
  };
  const std::vector<row> client = {
      {"completion/complete", 0, true},
      {"ping", 2, true},
      {"roots/list", 2, true},
      {"sampling/createMessage", 0, true},
      {"elicitation/create", 2, true},
      {"notifications/cancelled", 3, false},
      {"notifications/tools/list_changed", 3, false},
      {"notifications/prompts/list_changed", 3, false},
      {"notifications/resources/list_changed", 3, false},
      {"notifications/resources/updated", 3, false},
      {"notifications/message", 1, false},
      {"notifications/progress", 1, false},
      {"notifications/elicitation/complete", 3, false},
      {"notifications/subscriptions/acknowledged", 3, false},
  };
  for (const auto& [table, rows] : {std::pair{&serverMethodInfos(), &server}, std::pair{&clientMethodInfos(), &client}}) {
    // The size check catches a table row that isn't listed here; the loop below catches a listed
    // row that the table lacks. Adding a method therefore means adding a row to this test.
    EXPECT_EQ(table->size(), rows->size());
    for (const row& r : *rows) {
      SCOPED_TRACE(r.method);
      auto it = table->find(r.method);
      ASSERT_NE(it, table->end());
      // The facts the other flags state are shown by what reads them (the
      // gate, the fast path, the multi-round-trip fallback).
      EXPECT_EQ(it->second.flags & (notificationFlag | paramsOptionalFlag), r.flags);
      // Notifications have no reply to decode, so their newResult is null; a request row must have
      // one.
      EXPECT_EQ(it->second.newResult != nullptr, r.hasResult);
      EXPECT_TRUE(it->second.unmarshalParams);
    }
  }
  // Only the server's rows serve requests.
  for (const auto& [name, info] : serverMethodInfos()) {
    EXPECT_TRUE(info.handleMethod) << name;
    EXPECT_NE(info.newRequest, nullptr) << name;
  }
  // newResult decides which record a reply is decoded into. For sampling/createMessage that is the
  // variant with tools.
  EXPECT_EQ(serverMethodInfos().at("tools/call").newResult()->TypeName(), "*tavrin.CallToolResult");
  EXPECT_EQ(clientMethodInfos().at("sampling/createMessage").newResult()->TypeName(),
            "*tavrin.CreateMessageWithToolsResult");
}

TEST(CheckRequest, Errors) {
  // Turns a literal line into a Request. std::get throws if the line decodes to another kind of
  // message, so a mistyped row can't pass unnoticed.
  auto req = [](std::string_view line) { return std::get<jsonrpc2::Request>(jsonrpc2::DecodeMessage(line).value()); };
  struct row {
    std::string line;
    std::string want;  // "" when the row is found
    bool invalidRequest;
  };
  // checkRequest looks at the method, the id and the presence of params, not at their content.
  // That is why tools/call with "params":null passes here; the null is refused later, by the row's
  // unmarshalParams.
  const std::vector<row> rows = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})", "", false},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", "", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope"})", R"(JSON RPC not handled: "nope" unsupported)", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})",
       R"(invalid request: unexpected id for "notifications/initialized")", true},
      {R"({"jsonrpc":"2.0","method":"ping"})", R"(invalid request: missing id for "ping")", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", R"(invalid request: missing required "params")", true},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", R"(invalid request: missing required "params")", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    auto got = checkRequest(req(r.line), serverMethodInfos());
    if (r.want.empty()) {
      EXPECT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), r.want);
    // Each refusal carries exactly one of the two sentinels: an unknown method is ErrNotHandled,
    // and a known method used wrongly is ErrInvalidRequest.
    EXPECT_EQ(base::Is(got.error(), jsonrpc2::ErrInvalidRequest), r.invalidRequest);
    EXPECT_EQ(base::Is(got.error(), jsonrpc2::ErrNotHandled), !r.invalidRequest);
  }
}

TEST(UnmarshalParams, NullAbsentAndBroken) {
  const methodInfo& call = serverMethodInfos().at("tools/call");
  const methodInfo& list = serverMethodInfos().at("tools/list");

  auto p = call.unmarshalParams(R"({"name":"get_forecast","arguments":{"latitude":1}})");
  ASSERT_TRUE(p);
  auto* typed = dynamic_cast<CallToolParamsRaw*>(p->get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Name, "get_forecast");
  // The arguments stay as the raw JSON text instead of being decoded with the rest of the record.
  EXPECT_EQ(typed->Arguments.data, R"({"latitude":1})");

  // Optional params: absent and null both give null params.
  EXPECT_EQ(list.unmarshalParams("").value(), nullptr);
  EXPECT_EQ(list.unmarshalParams("null").value(), nullptr);
  // Required params given as null.
  auto null = call.unmarshalParams("null");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Text(), R"(invalid request: missing required "params")");
  EXPECT_TRUE(base::Is(null.error(), jsonrpc2::ErrInvalidRequest));

  auto bad = call.unmarshalParams("5");
  ASSERT_FALSE(bad);
  // Only the prefix is matched; what follows the last colon is the decoder's own description of
  // the failure.
  EXPECT_THAT(std::string(bad.error().Text()), StartsWith(R"(invalid params: unmarshaling "5" into a *tavrin.CallToolParamsRaw: )"));
  EXPECT_TRUE(base::Is(bad.error(), jsonrpc2::ErrInvalidParams));

  // "initialize" has its own decoder, whose errors carry no code.
  const methodInfo& init = serverMethodInfos().at("initialize");
  auto init_null = init.unmarshalParams("null");
  ASSERT_FALSE(init_null);
  EXPECT_EQ(init_null.error().Text(), R"(missing required "params")");
  // An error without a code becomes wire code 0. The same mistake on tools/call yields an invalid
  // request error instead.
  EXPECT_EQ(jsonrpc2::toWireError(init_null.error())->Code, 0);
  auto init_bad = init.unmarshalParams(R"({"capabilities":7})");
  ASSERT_FALSE(init_bad);
  // The offending input is quoted in the message, so its inner quotes appear escaped.
  EXPECT_THAT(std::string(init_bad.error().Text()), StartsWith(R"(unmarshaling "{\"capabilities\":7}" into a )"));
  EXPECT_EQ(jsonrpc2::toWireError(init_bad.error())->Code, 0);
}

// The dispatch errors as the client sees them, on an initialised session.
TEST(Dispatch, ErrorTable) {
  struct row {
    std::string line;
    int64_t code;
    std::string message;  // a prefix of the message
  };
  // The "handling '...'" prefix shows how far a message got. With params absent, tools/call is
  // refused before its handler is reached and has no prefix. With params null it passes that check
  // and fails while decoding, so the prefix is there. Both end in -32600, while the two initialize
  // rows keep code 0.
  const std::vector<row> rows = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", -32600, R"(invalid request: missing required "params")"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":null})", -32600,
       R"(handling 'tools/call': invalid request: missing required "params")"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":5})", -32602,
       R"(handling 'tools/call': invalid params: unmarshaling "5" into a )"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":7}})", -32602,
       R"(handling 'tools/call': invalid params: unmarshaling "{\"name\":7}" into a *tavrin.CallToolParamsRaw: )"},
      {R"({"jsonrpc":"2.0","id":5,"method":"no/such/method"})", -32601, R"(method not found: "no/such/method")"},
      {R"({"jsonrpc":"2.0","id":6,"method":"notifications/initialized"})", -32600,
       R"(invalid request: unexpected id for "notifications/initialized")"},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":null})", 0, R"(handling 'initialize': missing required "params")"},
      {R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":[]})", 0, R"(handling 'initialize': unmarshaling "[]" into a )"},
      {R"({"jsonrpc":"2.0","id":9,"method":"logging/setLevel"})", -32600, R"(invalid request: missing required "params")"},
  };
  // One session serves all rows, so the test also shows that an error reply leaves the connection
  // usable for the next request.
  runningServer s;
  s.Start();
  s.Handshake();
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    rpcError e = errorOf(s.Roundtrip(r.line));
    EXPECT_EQ(e.code, r.code);
    EXPECT_THAT(e.message, StartsWith(r.message));
  }
  EXPECT_FALSE(s.Finish());
}

TEST(Dispatch, DroppedMessagesGetNoReply) {
  runningServer s;
  s.Start();
  s.Handshake();
  for (const char* line : {
           R"({"jsonrpc":"2.0","method":"no/such/method"})",                   // unknown notification
           R"({"jsonrpc":"2.0","method":"ping"})",                             // request without id
           R"({"jsonrpc":"2.0","method":"notifications/progress"})",           // required params missing
           R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",          // accepted, does nothing
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":5})",
           R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})",
       }) {
    s.client().Send(line);
  }
  // Silence has to be measured against something that does arrive. Sync sends a ping of its own,
  // and the empty list it returns means that none of the six lines above produced a message.
  EXPECT_THAT(s.Sync(), ElementsAre());
  EXPECT_FALSE(s.Finish());
}

// Every server row decodes its own params record and hands it on wrapped in
// a ServerRequest of the session.
TEST(Dispatch, EveryRowReachesTheChainWithItsRecord) {
  struct seen {
    std::string method, type;
    bool hasSession;
  };
  // The middleware below captures the mutex and the vector by reference. Both are declared before
  // the server, so they are destroyed after it.
  std::mutex mu;
  std::vector<seen> got;
  runningServer s;
  s.Start();
  s.Handshake();
  // The handshake must be fully processed before the recorder is installed. Otherwise one of its
  // messages could land in got and shift every index compared at the end.
  s.Sync();
  // The next handler is ignored, so no real method runs: the second initialize, for instance, is
  // decoded and recorded but has no effect on the session.
  s.server().AddReceivingMiddleware({[&](MethodHandler) -> MethodHandler {
    return [&](const base::Context&, const std::string& method,
               const std::shared_ptr<Request>& req) -> base::Task<MethodResult> {
      std::lock_guard lock(mu);
      Params* p = req->GetParams();
      // Params can be null, as for tools/list without params, and are then recorded as the word
      // "null" rather than dereferenced.
      got.push_back({method, p ? std::string(p->TypeName()) : "null", req->GetSession() != nullptr});
      // A notification gets a null result because nothing is sent back. Requests get an
      // emptyResult, which is written as {}.
      if (serverMethodInfos().at(method).flags & notificationFlag) co_return std::shared_ptr<Result>();
      co_return std::shared_ptr<Result>(std::make_shared<emptyResult>());
    };
  }});
  struct row {
    std::string method, params, type;
  };
  // An empty params string leaves the member out of the line, while "null" sends an explicit null.
  // Both must arrive as null params, whereas {} must arrive as a real record.
  const std::vector<row> rows = {
      {"completion/complete", R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"a","value":""}})", "*tavrin.CompleteParams"},
      {"server/discover", R"({"_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientCapabilities":{}}})",
       "*tavrin.DiscoverParams"},
      {"initialize", R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{"listChanged":true}}})", "*tavrin.InitializeParams"},
      {"ping", "{}", "*tavrin.PingParams"},
      {"prompts/list", R"({"cursor":"x"})", "*tavrin.ListPromptsParams"},
      {"prompts/get", R"({"name":"p"})", "*tavrin.GetPromptParams"},
      {"tools/list", "", "null"},
      {"tools/call", R"({"name":"t"})", "*tavrin.CallToolParamsRaw"},
      {"resources/list", "null", "null"},
      {"resources/templates/list", "{}", "*tavrin.ListResourceTemplatesParams"},
      {"resources/read", R"({"uri":"file:///a"})", "*tavrin.ReadResourceParams"},
      {"logging/setLevel", R"({"level":"info"})", "*tavrin.SetLoggingLevelParams"},
      {"resources/subscribe", R"({"uri":"file:///a"})", "*tavrin.SubscribeParams"},
      {"subscriptions/listen", R"({"notifications":{}})", "*tavrin.SubscriptionsListenParams"},
      {"resources/unsubscribe", R"({"uri":"file:///a"})", "*tavrin.UnsubscribeParams"},
      {"notifications/cancelled", R"({"requestId":99})", "*tavrin.CancelledParams"},
      {"notifications/initialized", "", "null"},
      {"notifications/roots/list_changed", "{}", "*tavrin.RootsListChangedParams"},
      {"notifications/progress", R"({"progressToken":1,"progress":0.5})", "*tavrin.ProgressNotificationParams"},
  };
  for (const row& r : rows) {
    bool notification = r.method.starts_with("notifications/");
    // For ping this builds {"jsonrpc":"2.0","id":1,"method":"ping","params":{}}. Notifications get
    // no id. Requests can all reuse id 1 because each reply is read before the next line is sent.
    std::string line = std::string(R"({"jsonrpc":"2.0",)") + (notification ? "" : R"("id":1,)") +
                       R"("method":")" + r.method + "\"" + (r.params.empty() ? "" : R"(,"params":)" + r.params) + "}";
    s.client().Send(line);
    // An empty result carries no metadata, not even in the new protocol.
    if (!notification) {
      EXPECT_EQ(s.client().Recv(), R"({"jsonrpc":"2.0","id":1,"result":{}})") << line;
    }
  }
  // The last rows are notifications, which give no reply to wait for. This ping follows them
  // through the chain, so they have been recorded by the time got is read, and it adds the one
  // extra entry counted below.
  s.Sync();
  EXPECT_FALSE(s.Finish());
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), rows.size() + 1);  // and the sync ping
  // Comparing by index relies on messages reaching the chain in the order they were sent,
  // including the run of notifications at the end.
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].method);
    EXPECT_EQ(got[i].method, rows[i].method);
    EXPECT_EQ(got[i].type, rows[i].type);
    EXPECT_TRUE(got[i].hasSession);
  }
}

TEST(Middleware, OrderOfOneCallAndOfLaterCalls) {
  std::mutex mu;
  std::vector<std::string> trace;
  // Builds a middleware that logs "name>" on the way in and "<name" on the way out. The name and
  // next are captured by value, because the returned handlers run long after these calls have
  // returned.
  auto tracer = [&](std::string name) -> Middleware {
    return [&, name](MethodHandler next) -> MethodHandler {
      return [&, name, next](const base::Context& ctx, const std::string& method,
                             const std::shared_ptr<Request>& req) -> base::Task<MethodResult> {
        {
          // The lock must end before the co_await below. The next tracer takes the same mutex, so
          // holding it across the call would deadlock, and a suspended coroutine might resume on a
          // different thread.
          std::lock_guard lock(mu);
          trace.push_back(name + ">");
        }
        MethodResult res = co_await next(ctx, method, req);
        // Taken again only once the inner handler has finished, which is what puts the exit
        // entries in reverse order.
        std::lock_guard lock(mu);
        trace.push_back("<" + name);
        co_return res;
      };
    };
  };
  MethodHandler h = [&](const base::Context&, const std::string&,
                        const std::shared_ptr<Request>&) -> base::Task<MethodResult> {
    std::lock_guard lock(mu);
    trace.push_back("handler");
    co_return std::shared_ptr<Result>();
  };
  // Within one call the first middleware is the outermost, so h becomes A(B(handler)). A later
  // call wraps what is already there, giving C(A(B(handler))).
  addMiddleware(h, {tracer("A"), tracer("B")});
  addMiddleware(h, {tracer("C")});
  (void)base::SyncWait(h(base::Context::Background(), "ping", nullptr));
  EXPECT_THAT(trace, ElementsAre("C>", "A>", "B>", "handler", "<B", "<A", "<C"));

  // On a server, application middleware runs outside the built-in chain
  // and reaches the method's handler.
  trace.clear();
  runningServer s;
  // Installed before Start, so the session has both tracers from its first message. Ping is then
  // answered without a handshake.
  s.server().AddReceivingMiddleware({tracer("A"), tracer("B")});
  s.Start();
  EXPECT_EQ(s.Roundtrip(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_FALSE(s.Finish());
  // There is no "handler" entry, since the local handler above isn't part of the server. The {}
  // reply shows that the built-in one ran.
  EXPECT_THAT(trace, ElementsAre("A>", "B>", "<B", "<A"));
}

TEST(DefaultReceivingMethodHandler, UnknownMethod) {
  runningServer s;
  s.Start();
  // Start alone is enough to create the session; no handshake is needed to find it here.
  auto ss = s.server().Sessions().at(0);
  // The same request object serves both calls below. The row is chosen by the method string, so
  // "no/such" fails although the record is a valid ping.
  auto req = std::make_shared<ServerRequest<PingParams>>(ss, nullptr);
  auto res = base::SyncWait(defaultReceivingMethodHandler(base::Context::Background(), "no/such", req));
  ASSERT_FALSE(res);
  // The error is compared directly with the sentinel, so at this level it comes back without any
  // added context.
  EXPECT_EQ(res.error(), jsonrpc2::ErrNotHandled);
  auto pong = base::SyncWait(defaultReceivingMethodHandler(base::Context::Background(), "ping", req));
  ASSERT_TRUE(pong);
  EXPECT_NE(dynamic_cast<emptyResult*>(pong->get()), nullptr);
  EXPECT_FALSE(s.Finish());
}

TEST(DefaultSendingMethodHandler, NotificationsRequestsAndUnknownMethods) {
  runningServer s;
  s.Start();
  auto ss = s.server().Sessions().at(0);
  const base::Context bg;

  auto progress = std::make_shared<ProgressNotificationParams>();
  progress->ProgressToken = "t";
  progress->Progress = 1;
  // handleNotify returns an error value, so false means the notification was sent. It has no id
  // and waits for no reply.
  EXPECT_FALSE(handleNotify(bg, "notifications/progress",
                            std::make_shared<ServerRequest<ProgressNotificationParams>>(ss, progress)));
  EXPECT_EQ(s.client().Recv(),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":1}})");

  // A method the client does not handle is never sent.
  auto unknown = handleNotify(bg, "notifications/unknown", std::make_shared<ServerRequest<PingParams>>(ss, nullptr));
  // The refusal happens before anything is written. The next line the client reads must be the
  // roots/list request checked below, which would fail if this notification had gone out.
  EXPECT_EQ(unknown, jsonrpc2::ErrNotHandled);

  // A request waits for the reply and decodes it into the row's record.
  base::Event replied;
  std::string sent;
  // handleSend blocks this thread until a reply comes, so the client's side has to run
  // concurrently. It reads the request first and then answers it.
  base::Go([&] {
    sent = s.client().Recv();
    // The reply's id must match the request's or handleSend would not be answered. This is the
    // first request the server sends on the session, so its id is 1; the notification before it
    // used none.
    s.client().Send(R"({"jsonrpc":"2.0","id":1,"result":{"roots":[{"uri":"file:///r","name":"r"}]}})");
    replied.Raise();
  });
  auto roots = handleSend<ListRootsResult>(bg, "roots/list", std::make_shared<ServerRequest<ListRootsParams>>(ss, nullptr));
  // Must come before sent is read. handleSend can return as soon as the reply arrives, while the
  // other task is still finishing and using these local variables by reference.
  replied.Wait();
  // Null params leave the "params" member out altogether instead of writing null.
  EXPECT_EQ(sent, R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})");
  ASSERT_TRUE(roots) << roots.error().Text();
  // Roots can be unset even in a decoded result, so its presence is asserted before it is
  // dereferenced.
  ASSERT_TRUE((*roots)->Roots);
  ASSERT_EQ((*roots)->Roots->size(), 1u);
  EXPECT_EQ((*roots)->Roots->at(0)->URI, "file:///r");
  EXPECT_FALSE(s.Finish());
}

TEST(ResultPayload, EscapesOnlyRecordsWithAnEncoderOfTheirOwn) {
  auto tool = std::make_shared<Tool>();
  tool->Name = "a<b";
  tool->InputSchema = AnyValue::Raw(R"({"type":"object"})");
  auto list = std::make_shared<ListToolsResult>();
  // The list is unset until emplace creates it; push_back then works on the new, empty list.
  list->Tools.emplace().push_back(tool);
  auto raw = jsonrpc2::marshalToRaw(toPayload(list));
  ASSERT_TRUE(raw);
  // The "<" in a tool name goes out unchanged, because the tool list uses the plain encoding.
  EXPECT_THAT(raw->data, HasSubstr(R"("name":"a<b")"));

  auto call = std::make_shared<CallToolResult>();
  call->Content.emplace().push_back(std::make_shared<Content>(TextContent("x<y&z")));
  raw = jsonrpc2::marshalToRaw(toPayload(call));
  ASSERT_TRUE(raw);
  // Content blocks bring their own encoder, which escapes "<" and "&" even inside a result.
  // Routing both results through one encoder would change the bytes of one of them.
  EXPECT_THAT(raw->data, HasSubstr(R"(x\u003cy\u0026z)"));

  // A null result gives no payload at all, which differs from the {} written for an emptyResult.
  EXPECT_FALSE(toPayload(nullptr).has_value());
}

}  // namespace
}  // namespace tavrin
