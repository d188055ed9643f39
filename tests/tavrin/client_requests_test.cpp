/*
 * Checks the requests a server session sends to its client (roots, sampling, elicitation, ping)
 * and two notifications that go the other way. Most tests build a connected fixture, script the
 * client's replies and run the session's call inside client.Serve, then compare both the returned
 * value and what the client saw on the wire. A table that needs a connection makes a new one for
 * each row, so nothing seen in one row shows in the next. The schema tests need no session and
 * call validateElicitSchema directly.
 */
#include <tavrin/client_requests.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/jsonschema/schema.h>
#include "memtransport.h"
#include <tavrin/protocol_features.h>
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
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const base::Context kBg;

// connected is a running server with one session and the scripted client
// on its other end. An empty version leaves the session uninitialised; the
// new protocol's version initialises it with a new-protocol request.
struct connected {
  // The client is built from the server, so server must stay declared before client: members are
  // initialised in the order of their declaration, not of this list.
  explicit connected(std::string_view version, std::string_view caps = "{}", ServerOptions opts = {})
      : server(std::move(opts)), client(server) {
    server.Start();
    if (version == "2026-07-28") {
      std::string answer =
          client.Call(R"({"jsonrpc":"2.0","id":"first","method":"tools/list","params":{)" + newProtocolMeta(caps) + "}}");
      EXPECT_THAT(answer, Not(HasSubstr("\"error\""))) << answer;
    } else if (!version.empty()) {
      client.Initialize(version, caps);
    }
    // Taken after the handshake, so a test finds the version and capabilities already settled;
    // with an empty version nothing has been settled yet.
    session = server.server().Sessions().at(0);
  }

  runningServer server;
  testClient client;
  std::shared_ptr<ServerSession> session;
};

// No error gives an empty string, so a table can write "" for success and compare without a
// branch.
std::string errText(const base::Error& err) { return err ? std::string(err.Message()) : std::string(); }

template <class T>
std::string errText(const base::Result<T>& res) {
  return res ? std::string() : std::string(res.error().Message());
}

// Drops the value and keeps the error, so that calls with different result types fit one
// std::function signature.
template <class T>
base::Error errOf(const base::Result<T>& res) {
  return res ? base::Error() : res.error();
}

// Only Message is set; mode, URL and schema are left for the tests to fill in. Each call makes a
// new record.
std::shared_ptr<ElicitParams> formElicitation() {
  auto p = std::make_shared<ElicitParams>();
  p->Message = "Your name?";
  return p;
}

// A classic session sends these requests; a session on protocol 2026-07-28 refuses them before
// anything goes out. Ping is outside the rule and passes in both.
TEST(ServerInitiatedRequests, NewProtocolForbidsAllButPing) {
  struct op {
    std::string method;
    std::function<base::Error(ServerSession&)> send;
  };
  // Null params are good enough for the first two: the classic protocol still sends them. Elicit
  // gets a real record, because null params are an error of their own there, as
  // NilParamsAreInvalid shows.
  const std::vector<op> ops = {
      {"roots/list", [](ServerSession& s) { return errOf(s.ListRoots(kBg, nullptr)); }},
      {"sampling/createMessage",
       [](ServerSession& s) { return errOf(s.CreateMessageWithTools(kBg, nullptr)); }},
      {"elicitation/create",
       [](ServerSession& s) { return errOf(s.Elicit(kBg, formElicitation())); }},
  };
  struct row {
    std::string name;
    std::string version;
    bool allowed;
  };
  for (const row& r : std::vector<row>{{"classic", "2025-06-18", true}, {"new protocol", "2026-07-28", false}}) {
    SCOPED_TRACE(r.name);
    // The elicitation capability is declared in both rows, so a refused elicitation/create can
    // only come from the protocol version, not from the capability check.
    connected c(r.version, R"({"elicitation":{}})");
    for (const op& o : ops) {
      SCOPED_TRACE(o.method);
      base::Error err = c.client.Serve([&] { return o.send(*c.session); });
      if (r.allowed) {
        EXPECT_FALSE(err) << err.Message();
        // The methods seen pile up over the calls of a row. Each op has its own method name, so a
        // match can't come from an earlier op.
        EXPECT_THAT(c.client.SeenMethods(), Contains(o.method));
      } else {
        EXPECT_EQ(errText(err), "\"" + o.method +
                                    "\" cannot be sent while serving a request on protocol version 2026-07-28: "
                                    "return an InputRequests map instead (multi round-trip requests, SEP-2322)");
        EXPECT_THAT(c.client.SeenMethods(), Not(Contains(o.method)));
      }
    }
    base::Error ping = c.client.Serve([&] { return c.session->Ping(kBg, nullptr); });
    EXPECT_FALSE(ping) << ping.Message();
    EXPECT_THAT(c.client.SeenMethods(), Contains("ping"));
  }
}

// With no version agreed, the new protocol's ban doesn't apply and roots/list goes out. Elicit
// still fails, as the client has declared no capability for it.
TEST(ServerInitiatedRequests, UninitialisedSessionPassesTheProtocolCheck) {
  connected c("");
  auto roots = c.client.Serve([&] { return c.session->ListRoots(kBg, std::make_shared<ListRootsParams>()); });
  ASSERT_TRUE(roots) << errText(roots);
  ASSERT_TRUE((*roots)->Roots);
  ASSERT_EQ((*roots)->Roots->size(), 1u);
  EXPECT_EQ((*roots)->Roots->at(0)->URI, "file:///home/user/project");
  EXPECT_EQ((*roots)->Roots->at(0)->Name, "project");
  EXPECT_EQ(c.client.SeenParams("roots/list"), "{}");

  auto elicit = c.client.Serve([&] { return c.session->Elicit(kBg, formElicitation()); });
  EXPECT_EQ(errText(elicit), "client does not support elicitation");
  EXPECT_THAT(c.client.SeenMethods(), Not(Contains("elicitation/create")));
}

// The client's message comes back with the method put in front, and the error received stays
// reachable inside the returned one.
TEST(ServerInitiatedRequests, ClientErrorReplyIsReturned) {
  connected c("2025-06-18");
  c.client.AnswerError("roots/list", -32603, "no roots today");
  auto roots = c.client.Serve([&] { return c.session->ListRoots(kBg, nullptr); });
  ASSERT_FALSE(roots);
  EXPECT_EQ(errText(roots), "calling \"roots/list\": no roots today");
  // As looks beneath the added prefix, so a caller can branch on the code instead of the text.
  const auto* wire = base::As<jsonrpc2::WireError>(roots.error());
  ASSERT_NE(wire, nullptr);
  EXPECT_EQ(wire->Code, -32603);
}

// The request must carry a messages array even when the caller gave none, whether by null params
// or by a record whose Messages is absent.
TEST(CreateMessageWithTools, MessagesAreAlwaysAnArray) {
  connected c("2025-06-18");
  c.client.Answer("sampling/createMessage",
                  R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"model":"m","role":"assistant"})");

  auto none = c.client.Serve([&] { return c.session->CreateMessageWithTools(kBg, nullptr); });
  ASSERT_TRUE(none) << errText(none);
  // Null params act as a default record: maxTokens is written as 0, messages as [], and the empty
  // system prompt is left out.
  EXPECT_EQ(c.client.SeenParams("sampling/createMessage"), R"({"maxTokens":0,"messages":[]})");
  ASSERT_TRUE((*none)->Content);
  EXPECT_EQ((*none)->Content->size(), 2u);
  EXPECT_EQ((*none)->Model, "m");

  // Messages is left absent here. The sent text must have it as [], yet the caller's record must
  // keep it absent, so the array can't be filled in there.
  auto mine = std::make_shared<CreateMessageWithToolsParams>();
  mine->MaxTokens = 5;
  mine->SystemPrompt = "be brief";
  auto res = c.client.Serve([&] { return c.session->CreateMessageWithTools(kBg, mine); });
  ASSERT_TRUE(res) << errText(res);
  EXPECT_FALSE(mine->Messages) << "the caller's record was changed";
  // Read from the end of the log, because the same method was already sent once above.
  EXPECT_EQ(c.client.Seen().back().params, R"({"maxTokens":5,"messages":[],"systemPrompt":"be brief"})");
}

// An elicitation goes out only if the client declared its mode. An empty elicitation object counts
// as form alone, an empty Mode is worked out from the URL, and a mode other than form or url is
// passed on unchecked.
TEST(Elicit, CapabilityAndModeChecks) {
  struct row {
    std::string name;
    std::string caps;
    std::string mode;
    std::string url;
    std::string wantErr;   // "" when the request is sent
    std::string wantMode;  // the mode sent
  };
  // Two rows worked through: Mode "" with a URL, against a client with url, is sent as "url". The
  // same request against a client with form only is also inferred as url, and is then refused for
  // that mode.
  const std::vector<row> rows = {
      {"no elicitation capability", "{}", "form", "", "client does not support elicitation", ""},
      {"form against {}", R"({"elicitation":{}})", "form", "", "", "form"},
      {"form against url only", R"({"elicitation":{"url":{}}})", "form", "",
       "client does not support \"form\" elicitation", ""},
      {"form against form and url", R"({"elicitation":{"form":{},"url":{}}})", "form", "", "", "form"},
      {"url against {}", R"({"elicitation":{}})", "url", "https://example.com/form",
       "client does not support \"url\" elicitation", ""},
      {"url inferred from the URL", R"({"elicitation":{"url":{}}})", "", "https://example.com/form", "", "url"},
      {"form inferred", R"({"elicitation":{"form":{}}})", "", "", "", "form"},
      {"inferred url against form only", R"({"elicitation":{"form":{}}})", "", "https://example.com/form",
       "client does not support \"url\" elicitation", ""},
      {"other modes are not checked", R"({"elicitation":{"url":{}}})", "voice", "", "", "voice"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    connected c("2025-06-18", r.caps);
    auto params = formElicitation();
    params->Mode = r.mode;
    params->URL = r.url;
    auto res = c.client.Serve([&] { return c.session->Elicit(kBg, params); });
    // An inferred mode goes on the wire only: where the row's mode is "", the caller's Mode is
    // still "" afterwards.
    EXPECT_EQ(params->Mode, r.mode) << "the caller's record was changed";
    if (!r.wantErr.empty()) {
      EXPECT_EQ(errText(res), r.wantErr);
      EXPECT_THAT(c.client.SeenMethods(), Not(Contains("elicitation/create")));
      continue;
    }
    ASSERT_TRUE(res) << errText(res);
    EXPECT_EQ((*res)->Action, "accept");
    auto sent = json::Parse(c.client.SeenParams("elicitation/create"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->as_object().at("mode").as_string(), r.wantMode);
  }
}

TEST(Elicit, NilParamsAreInvalid) {
  connected c("2025-06-18", R"({"elicitation":{}})");
  // Called without Serve: the error is found before anything is sent, so no reply from the client
  // is needed.
  auto res = c.session->Elicit(kBg, nullptr);
  EXPECT_EQ(errText(res), "invalid params: params cannot be nil");
  EXPECT_TRUE(base::Is(res.error(), jsonrpc2::ErrInvalidParams));
}

// Once the client has accepted, its content is validated against the requested schema and defaults
// are filled in. A declined answer, an accepted one without content and a request without a schema
// skip this.
TEST(Elicit, AcceptedContentIsCheckedAndDefaulted) {
  const std::string schema =
      R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer","default":30}},"required":["name"]})";
  struct row {
    std::string name;
    std::string schema;  // "" for none
    std::string answer;
    std::string wantErr;      // a prefix; "" for success
    std::string wantContent;  // the returned content, "" when absent
  };
  // In the first row the answer holds only name and the schema gives age a default of 30, so the
  // caller gets both members. In the second the given 41 wins over the default.
  const std::vector<row> rows = {
      {"defaults filled in", schema, R"({"action":"accept","content":{"name":"Ada"}})", "",
       R"({"age":30,"name":"Ada"})"},
      {"given values kept", schema, R"({"action":"accept","content":{"name":"Ada","age":41}})", "",
       R"({"age":41,"name":"Ada"})"},
      {"content of the wrong type", schema, R"({"action":"accept","content":{"name":5}})",
       "elicitation result content does not match requested schema: validating root: validating /properties/name: type:",
       ""},
      {"missing required member", schema, R"({"action":"accept","content":{"age":2}})",
       R"(elicitation result content does not match requested schema: validating root: required: missing properties: ["name"])",
       ""},
      {"declined: no checks", schema, R"({"action":"decline","content":{"name":5}})", "", R"({"name":5})"},
      {"accepted without content", schema, R"({"action":"accept"})", "", ""},
      {"no requested schema", "", R"({"action":"accept","content":{"name":5}})", "", R"({"name":5})"},
      {"schema fails its own checks after the answer", R"({"type":"array"})",
       R"({"action":"accept","content":{"name":"Ada"}})", "elicit schema must be of type 'object', got \"array\"", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    connected c("2025-06-18", R"({"elicitation":{}})");
    c.client.Answer("elicitation/create", r.answer);
    auto params = formElicitation();
    if (!r.schema.empty()) params->RequestedSchema = AnyValue::Raw(r.schema);
    auto res = c.client.Serve([&] { return c.session->Elicit(kBg, params); });
    // Holds for the failing rows too: schema and content are judged only once the answer is in, so
    // even the array schema of the last row reaches the client.
    EXPECT_THAT(c.client.SeenMethods(), Contains("elicitation/create"));
    if (!r.wantErr.empty()) {
      EXPECT_THAT(errText(res), StartsWith(r.wantErr));
      continue;
    }
    ASSERT_TRUE(res) << errText(res);
    if (r.wantContent.empty()) {
      EXPECT_FALSE((*res)->Content);
    } else {
      ASSERT_TRUE((*res)->Content);
      // Compared as text: the writer puts age before name, whichever came first in the answer.
      EXPECT_EQ(json::Marshal(*(*res)->Content).value(), r.wantContent);
    }
  }
}

// Each row is one schema and the error it must give. What passes is a flat object whose properties
// are strings, numbers, integers, booleans or arrays of enumerated strings.
TEST(ValidateElicitSchema, Texts) {
  struct row {
    std::string name;
    std::string schema;
    std::string want;  // "" for a valid schema
    // Set where want stops just before the JSON reader's own error text, which isn't spelled out
    // here.
    bool prefix = false;
  };
  // Wraps one property, named p, in an object schema, so a row shows just the part under test.
  auto prop = [](std::string p) { return R"({"type":"object","properties":{"p":)" + p + "}}"; };
  // Some rows show the order of the checks: with an enum present, the format "phone" and a
  // minLength of -1 both pass, though either alone is refused further down. Equal bounds are
  // allowed, 1 to 1, for lengths as for numbers. A default isn't held against the range: 1.5
  // passes with minimum and maximum both 1.
  const std::vector<row> rows = {
      {"empty schema", "{}", ""},
      {"object of primitives", prop(R"({"type":"string"})"), ""},
      {"not an object", R"({"type":"array"})", "elicit schema must be of type 'object', got \"array\""},
      {"nested properties", prop(R"({"type":"object","properties":{"q":{"type":"string"}}})"),
       "elicit schema property \"p\" contains nested properties, only primitive properties are allowed"},
      {"object property", prop(R"({"type":"object"})"),
       "elicit schema property \"p\" has unsupported type \"object\", only string, number, integer, boolean, and "
       "array are allowed"},
      {"no type", prop("{}"),
       "elicit schema property \"p\" has unsupported type \"\", only string, number, integer, boolean, and array "
       "are allowed"},
      // Strings with enumerations.
      {"enum with names", prop(R"({"type":"string","enum":["a","b"],"enumNames":["A","B"]})"), ""},
      {"enum ends the checks", prop(R"({"type":"string","enum":["a"],"format":"phone","minLength":-1})"), ""},
      {"enumNames not a list", prop(R"({"type":"string","enum":["a","b"],"enumNames":"A"})"),
       "elicit schema property \"p\" has invalid enumNames type, must be an array"},
      {"enumNames count", prop(R"({"type":"string","enum":["a","b"],"enumNames":["A","B","C"]})"),
       "elicit schema property \"p\" has 2 enum values but 3 enumNames, they must match"},
      {"titled oneOf", prop(R"({"type":"string","oneOf":[{"const":"a","title":"A"}]})"), ""},
      {"oneOf without const", prop(R"({"type":"string","oneOf":[{"title":"A"}]})"),
       "elicit schema property \"p\" oneOf has invalid entry: const is required for titled enum entries"},
      {"oneOf const not a string", prop(R"({"type":"string","oneOf":[{"const":1,"title":"A"}]})"),
       "elicit schema property \"p\" oneOf has invalid entry: const must be a string for titled enum entries"},
      {"oneOf empty const", prop(R"({"type":"string","oneOf":[{"const":"","title":"A"}]})"),
       "elicit schema property \"p\" oneOf has invalid entry: const cannot be empty for titled enum entries"},
      {"oneOf without title", prop(R"({"type":"string","oneOf":[{"const":"a"}]})"),
       "elicit schema property \"p\" oneOf has invalid entry: title is required for titled enum entries"},
      // Plain strings.
      {"string formats", prop(R"({"type":"string","format":"date-time","minLength":1,"maxLength":1})"), ""},
      {"unsupported format", prop(R"({"type":"string","format":"phone"})"),
       "elicit schema property \"p\" has unsupported format \"phone\", only email, uri, date, and date-time are "
       "allowed"},
      {"negative minLength", prop(R"({"type":"string","minLength":-1})"),
       "elicit schema property \"p\" has invalid minLength -1, must be non-negative"},
      {"negative maxLength", prop(R"({"type":"string","maxLength":-2})"),
       "elicit schema property \"p\" has invalid maxLength -2, must be non-negative"},
      {"maxLength below minLength", prop(R"({"type":"string","minLength":3,"maxLength":1})"),
       "elicit schema property \"p\" has maxLength 1 less than minLength 3"},
      {"string default", prop(R"({"type":"string","default":"x"})"), ""},
      {"string default of another type", prop(R"({"type":"string","default":5})"),
       "elicit schema property \"p\" has invalid default value, must be a string: ", true},
      // Numbers and booleans.
      {"number range", prop(R"({"type":"number","minimum":1,"maximum":1,"default":1.5})"), ""},
      {"integer default", prop(R"({"type":"integer","default":3})"), ""},
      {"maximum below minimum", prop(R"({"type":"number","minimum":10,"maximum":2.5})"),
       "elicit schema property \"p\" has maximum 2.5 less than minimum 10"},
      {"number default not a number", prop(R"({"type":"integer","default":"ten"})"),
       "elicit schema property \"p\" has default value that cannot be interpreted as an int or float"},
      {"boolean default", prop(R"({"type":"boolean","default":true})"), ""},
      {"boolean default of another type", prop(R"({"type":"boolean","default":"yes"})"),
       "elicit schema property \"p\" has invalid default value, must be a bool: ", true},
      // Arrays.
      {"untitled enum items", prop(R"({"type":"array","items":{"type":"string","enum":["a"]}})"), ""},
      {"titled enum items", prop(R"({"type":"array","items":{"anyOf":[{"const":"a","title":"A"}]}})"), ""},
      {"array without items", prop(R"({"type":"array"})"),
       "elicit schema property \"p\" is array but missing 'items' definition"},
      {"string items without enum", prop(R"({"type":"array","items":{"type":"string"}})"),
       "elicit schema property \"p\" items must specify enum for untitled enums"},
      {"number items", prop(R"({"type":"array","items":{"type":"number"}})"),
       "elicit schema property \"p\" items have unsupported type \"number\""},
      {"items without anyOf", prop(R"({"type":"array","items":{}})"),
       "elicit schema property \"p\" items must specify anyOf for titled enums"},
      {"items with a bad entry", prop(R"({"type":"array","items":{"anyOf":[{"const":"a"}]}})"),
       "elicit schema property \"p\" items has invalid entry: title is required for titled enum entries"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = validateElicitSchema(AnyValue::Raw(r.schema));
    if (r.want.empty()) {
      ASSERT_TRUE(res) << errText(res);
      // A valid schema comes back as a value. Success with nothing in it is kept for an absent
      // schema or null, as tested below.
      EXPECT_TRUE(*res);
    } else if (r.prefix) {
      EXPECT_THAT(errText(res), StartsWith(r.want));
      EXPECT_GT(errText(res).size(), r.want.size()) << "the reader's error is missing";
    } else {
      EXPECT_EQ(errText(res), r.want);
    }
  }
}

// Three outcomes to keep apart: absent and null succeed with an empty value, while JSON of another
// kind, such as 5, fails.
TEST(ValidateElicitSchema, AbsentNullAndOtherForms) {
  auto absent = validateElicitSchema(AnyValue());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto null = validateElicitSchema(AnyValue::Raw("null"));
  ASSERT_TRUE(null);
  EXPECT_FALSE(*null);
  EXPECT_FALSE(validateElicitSchema(AnyValue::Raw("5"))) << "a number is no schema";

  // A schema object is checked like its JSON text.
  auto object = std::make_shared<jsonschema::Schema>();
  object->Type = "object";
  object->Properties["p"] = std::make_shared<jsonschema::Schema>();
  object->Properties["p"]->Type = "array";
  EXPECT_EQ(errText(validateElicitSchema(AnyValue::Of(object))),
            "elicit schema property \"p\" is array but missing 'items' definition");
}

// The variables the handlers write are captured by reference, so they are declared before the
// connection and outlive the server that calls the handlers.
TEST(ClientNotifications, HandlersAreCalled) {
  std::mutex mu;
  int roots = 0;
  std::shared_ptr<ServerSession> roots_session;
  std::vector<std::string> progress;
  ServerOptions opts;
  opts.RootsListChangedHandler = [&](const base::Context&, const ServerRequest<RootsListChangedParams>& req) {
    std::lock_guard lock(mu);
    ++roots;
    roots_session = req.Session;
  };
  opts.ProgressNotificationHandler = [&](const base::Context&, const ServerRequest<ProgressNotificationParams>& req) {
    std::lock_guard lock(mu);
    // A failing ASSERT returns from this handler, not from the test. That compiles because the
    // handler returns void.
    ASSERT_TRUE(req.Params);
    EXPECT_FALSE(req.Extra);
    progress.push_back(json::Marshal(*req.Params).value());
  };
  connected c("2025-06-18", "{}", std::move(opts));
  c.server.client().Send(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  c.server.client().Send(
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t1","progress":0.5,"total":1,"message":"half"}})");
  EXPECT_THAT(c.server.Sync(), IsEmpty()) << "notifications are never answered";
  // Locked only after Sync: the handlers take the same mutex, and holding it earlier would block
  // them.
  std::lock_guard lock(mu);
  EXPECT_EQ(roots, 1);
  EXPECT_EQ(roots_session, c.session);
  // The text follows the writer's member order, so message stands before progress although it was
  // sent last.
  EXPECT_THAT(progress,
              ::testing::ElementsAre(R"({"progressToken":"t1","message":"half","progress":0.5,"total":1})"));
}

// With no handlers both notifications are dropped quietly: no reply, and no log line with the word
// error. One carries empty params, the other a numeric token.
TEST(ClientNotifications, IgnoredWithoutHandlers) {
  connected c("2025-06-18");
  c.server.client().Send(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed","params":{}})");
  c.server.client().Send(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})");
  EXPECT_THAT(c.server.Sync(), IsEmpty());
  EXPECT_THAT(c.server.log().Lines(), Not(Contains(HasSubstr("error"))));
}

}  // namespace
}  // namespace tavrin
