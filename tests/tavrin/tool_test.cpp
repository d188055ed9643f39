/*
 * Checks the rules a tool definition must meet and how a server then lists and calls the tools it
 * holds. The table tests at the start feed single values to the validators and compare whole error
 * texts. The registry tests share a fixture that owns a server and the logger it reports to: a
 * test adds tools first, then goes through call() or list() and often compares the reply as
 * encoded JSON. A bad name is only logged, while a bad schema ends the process, so bad schemas are
 * tried in a death test.
 */
#include "tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tavrin/base/log.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/jsonschema/schema.h>
#include <tavrin/server.h>

#include "server_parts.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;

const base::Context bg;

std::shared_ptr<Implementation> testImpl() {
  auto impl = std::make_shared<Implementation>();
  impl->Name = "t";
  impl->Version = "1";
  return impl;
}

// regexQuote makes text match itself literally in a death-test pattern.
std::string regexQuote(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Every character listed here has a meaning in a regular expression, so it gets a backslash:
    // (got <nil>) becomes \(got <nil>\).
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The default schema holds just the type that AddTool insists on. Passing an empty string leaves
// InputSchema unset, for callers that fill it in themselves with a typed value.
std::shared_ptr<Tool> rawTool(std::string name, std::string input_schema = R"({"type":"object"})") {
  auto t = std::make_shared<Tool>();
  t->Name = std::move(name);
  if (!input_schema.empty()) t->InputSchema = AnyValue::Raw(std::move(input_schema));
  return t;
}

// Gives a schema object rather than JSON text. The two forms are reported differently, as the
// abort table shows: a wrong type in an object lacks the "got" part that JSON text gets.
jsonschema::SchemaPtr schemaOfType(std::string type) {
  auto s = std::make_shared<jsonschema::Schema>();
  s->Type = std::move(type);
  return s;
}

// The text is captured by value because the handler runs after this function has returned. Each
// call builds its own result record, so replies share nothing.
ToolHandler replying(std::string text) {
  return [text](const base::Context&, const ServerRequest<CallToolParamsRaw>&)
             -> base::Result<std::shared_ptr<CallToolResult>> {
    auto r = std::make_shared<CallToolResult>();
    r->Content = ContentList{std::make_shared<Content>(TextContent(text))};
    return r;
  };
}

template <class T>
std::string encode(const T& v) {
  auto text = json::Marshal(v);
  return text ? *text : "error: " + text.error().Message();
}

// A server with a recording logger; calls go straight to the handlers of
// "tools/call" and "tools/list".
class ToolRegistry : public ::testing::Test {
 protected:
  // With the default of 0, two tools still come back in one list with no cursor. log_ already
  // exists here, since member initializers run before the constructor body.
  explicit ToolRegistry(int64_t page_size = 0) {
    ServerOptions opts;
    opts.Logger = log_;
    opts.PageSize = page_size;
    server_ = std::make_unique<Server>(testImpl(),
                                      &opts);
  }

  // Goes past any transport and session: the null first argument means the request has no session.
  // The arguments are raw JSON text, empty when the test has none to give. callTool gives an
  // asynchronous result, so SyncWait blocks until the handler has finished.
  base::Result<std::shared_ptr<CallToolResult>> call(std::string name, std::string args = "") {
    auto params = std::make_shared<CallToolParamsRaw>();
    params->Name = std::move(name);
    params->Arguments.data = std::move(args);
    return base::SyncWait(detail::featuresOf(*server_).callTool(bg, ServerRequest<CallToolParamsRaw>(nullptr, params)));
  }

  // An empty cursor sends null params instead of params with an empty cursor, so every first page
  // here also tests a request without params. Unlike callTool, listTools returns its result
  // directly.
  base::Result<std::shared_ptr<ListToolsResult>> list(std::string cursor = "") {
    std::shared_ptr<ListToolsParams> params;
    if (!cursor.empty()) {
      params = std::make_shared<ListToolsParams>();
      params->Cursor = std::move(cursor);
    }
    return detail::featuresOf(*server_).listTools(bg, ServerRequest<ListToolsParams>(nullptr, params));
  }

  std::shared_ptr<base::TestLogger> log_ = std::make_shared<base::TestLogger>();
  std::unique_ptr<Server> server_;
};

TEST(ValidateToolName, Table) {
  struct Row {
    std::string name;
    std::string want;  // "" for valid
  };
  // Bad characters are decoded from UTF-8 before they are listed, so é appears once and whole
  // although it takes two bytes. In the last row both stray bytes turn into the same replacement
  // character, and since repeats are dropped only one is listed. A tab is shown in its escaped
  // form.
  const Row rows[] = {
      {"get_forecast", ""},
      {"A-z.0_9", ""},
      {std::string(128, 'a'), ""},
      {"", "tool name cannot be empty"},
      {std::string(129, 'a'), "tool name exceeds maximum length of 128 characters (current: 129)"},
      // The length counts bytes: 65 two-byte letters are 130 bytes.
      {[] { std::string s; for (int i = 0; i < 65; i++) s += "é"; return s; }(),
       "tool name exceeds maximum length of 128 characters (current: 130)"},
      {"a b", R"(tool name contains invalid characters: " ")"},
      // Each character once, in order of first appearance.
      {"a b!c d!", R"(tool name contains invalid characters: " ", "!")"},
      {"caf\xc3\xa9/x", R"(tool name contains invalid characters: "é", "/")"},
      {"tab\there", R"(tool name contains invalid characters: "\t")"},
      // A byte that is not UTF-8 counts as the replacement character.
      {"a\xff\xfe", "tool name contains invalid characters: \"\xef\xbf\xbd\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Error err = validateToolName(row.name);
    if (row.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), row.want);
    }
  }
}

// The second accepted value holds all the punctuation HTTP allows in a header name. Of several bad
// characters only the first is named: a:b(c has both a colon and a parenthesis, and the colon is
// reported. Ä is named as a whole character, not by its first byte.
TEST(ValidateHeaderName, Table) {
  EXPECT_FALSE(validateHeaderName("X-Api-Key"));
  EXPECT_FALSE(validateHeaderName("!#$%&'*+-.^_`|~09az"));
  EXPECT_EQ(validateHeaderName("").Text(), "x-tavrin-header value must be a non-empty string");
  EXPECT_EQ(validateHeaderName("bad header").Text(), R"(x-tavrin-header value "bad header" contains invalid character ' ')");
  EXPECT_EQ(validateHeaderName("a:b(c").Text(), R"(x-tavrin-header value "a:b(c" contains invalid character ':')");
  EXPECT_EQ(validateHeaderName("Ä").Text(), R"(x-tavrin-header value "Ä" contains invalid character 'Ä')");
}

// Annotations are looked for in nested properties too, with the path to a property joined by dots,
// as in outer.inner. Names must be unique across levels, so o.b collides with a at the top. The
// error names the later property; in these rows the order in the text and the order by name agree,
// so either walk would pass.
TEST(ValidateParamHeaderAnnotations, Table) {
  struct Row {
    const char* name;
    std::string schema;
    std::string want;  // "" for no error
  };
  // Property d is a number, which is not among the allowed types, yet it passes because it has no
  // annotation. In the last row the header name is empty, which is an error elsewhere, so getting
  // none shows that the whole check was skipped.
  const Row rows[] = {
      {"no properties", R"({"type":"object"})", ""},
      {"valid annotations",
       R"({"type":"object","properties":{"a":{"type":"string","x-tavrin-header":"X-A"},)"
       R"("b":{"type":"integer","x-tavrin-header":"X-B"},"c":{"type":"boolean","x-tavrin-header":"X-C"},"d":{"type":"number"}}})",
       ""},
      {"object property",
       R"({"type":"object","properties":{"a":{"type":"object","x-tavrin-header":"X-A"}}})",
       R"(property "a": x-tavrin-header can only be applied to primitive types (integer, string, boolean), got "object")"},
      {"no type", R"({"type":"object","properties":{"a":{"x-tavrin-header":"X-A"}}})",
       R"(property "a": x-tavrin-header can only be applied to primitive types (integer, string, boolean), got "")"},
      {"empty name", R"({"type":"object","properties":{"a":{"type":"string","x-tavrin-header":""}}})",
       R"(property "a": x-tavrin-header must be a non-empty string)"},
      {"not a string", R"({"type":"object","properties":{"a":{"type":"string","x-tavrin-header":7}}})",
       R"(property "a": x-tavrin-header must be a non-empty string)"},
      {"null", R"({"type":"object","properties":{"a":{"type":"string","x-tavrin-header":null}}})",
       R"(property "a": x-tavrin-header must be a non-empty string)"},
      {"invalid character", R"({"type":"object","properties":{"a":{"type":"string","x-tavrin-header":"X A"}}})",
       R"(property "a": x-tavrin-header value "X A" contains invalid character ' ')"},
      {"duplicate ignoring case",
       R"({"type":"object","properties":{"a":{"type":"string","x-tavrin-header":"X-Key"},)"
       R"("b":{"type":"string","x-tavrin-header":"x-key"}}})",
       R"(property "b": duplicate x-tavrin-header value "x-key" (case-insensitive))"},
      {"nested path",
       R"({"type":"object","properties":{"outer":{"type":"object","properties":{"inner":{"type":"array","x-tavrin-header":"X"}}}}})",
       R"(property "outer.inner": x-tavrin-header can only be applied to primitive types (integer, string, boolean), got "array")"},
      {"duplicate across levels",
       R"({"type":"object","properties":{"a":{"type":"string","x-tavrin-header":"X"},)"
       R"("o":{"type":"object","properties":{"b":{"type":"string","x-tavrin-header":"x"}}}}})",
       R"(property "o.b": duplicate x-tavrin-header value "x" (case-insensitive))"},
      // A schema that does not read as nested properties has nothing to check.
      {"type list", R"({"type":"object","properties":{"a":{"type":["null","object"],"x-tavrin-header":""}}})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tool t;
    t.InputSchema = AnyValue::Raw(row.schema);
    base::Error err = validateParamHeaderAnnotations(t);
    if (row.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), row.want);
    }
  }
}

// Three tools are added but two entries are expected, because the name of 128 characters is
// exactly at the limit. The entries come in the order of the AddTool calls.
TEST_F(ToolRegistry, InvalidNameIsLoggedAndStillRegistered) {
  const std::string long_name(129, 'x');
  server_->AddTool(rawTool(long_name), replying("ok"));
  server_->AddTool(rawTool("a b"), replying("ok"));
  server_->AddTool(rawTool(std::string(128, 'y')), replying("ok"));

  std::vector<base::LogEntry> entries = log_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, base::Level::kError);
  EXPECT_EQ(entries[0].msg, "AddTool: invalid tool name \"" + long_name +
                                "\": tool name exceeds maximum length of 128 characters (current: 129)");
  EXPECT_TRUE(entries[0].attrs.empty());
  EXPECT_EQ(entries[1].msg, R"(AddTool: invalid tool name "a b": tool name contains invalid characters: " ")");

  auto res = call(long_name);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(encode(**res), R"({"content":[{"type":"text","text":"ok"}],"resultType":"complete"})");
  EXPECT_TRUE(call("a b"));
}

// The same warning reaches an author who turned the text logger on, as one
// line on standard error.
TEST(ToolRegistryLogging, AnInvalidNameShowsOnStandardErrorWithTheTextLogger) {
  ::testing::internal::CaptureStderr();
  {
    ServerOptions opts;
    opts.Logger = base::NewTextLogger(base::Level::kInfo);
    Server server(testImpl(), &opts);
    server.AddTool(rawTool("get forecast!"), replying("ok"));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // The pattern has to match the whole output, not just part of it. The leading groups stand for
  // date and time, and a second log line would make the match fail.
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       R"(^[0-9/]+ [0-9:.]+ ERROR AddTool: invalid tool name "get forecast!": )"
                       R"(tool name contains invalid characters: " ", "!")"
                       "\n$"));
}

TEST_F(ToolRegistry, AcceptedDefinitions) {
  // An input schema object of type "object", a map, and an output schema of
  // any type.
  auto object_schema = rawTool("schema_object", "");
  object_schema->InputSchema = AnyValue::Of(schemaOfType("object"));
  object_schema->OutputSchema = AnyValue::Of(schemaOfType("array"));
  server_->AddTool(object_schema, replying("1"));

  auto map_schema = rawTool("map", "");
  map_schema->InputSchema = AnyValue::Of(std::map<std::string, std::string>{{"type", "object"}});
  map_schema->OutputSchema = AnyValue::Raw(R"({"type":"string"})");
  server_->AddTool(map_schema, replying("2"));

  auto listed = list();
  ASSERT_TRUE(listed) << listed.error().Text();
  // Schema objects, a map and JSON text all come out as the same plain JSON. The tool named map
  // was added second but is listed first, because the list is ordered by name.
  EXPECT_EQ(encode(**listed),
            R"({"ttlMs":0,"cacheScope":"public","tools":[)"
            R"({"inputSchema":{"type":"object"},"name":"map","outputSchema":{"type":"string"}},)"
            R"({"inputSchema":{"type":"object"},"name":"schema_object","outputSchema":{"type":"array"}}]})");
}

using ToolRegistryDeathTest = ToolRegistry;

// Each row starts from a tool that would be accepted and spoils one thing. The DeathTest ending of
// the suite name makes googletest run these before the other suites.
TEST_F(ToolRegistryDeathTest, UnusableDefinitionsAbort) {
  struct Row {
    const char* name;
    std::function<void(Tool&)> edit;
    std::string want;
  };
  // The type must be exactly the string object: a list is refused even when object is in it, in
  // both forms. JSON text reports the type it found, with <nil> when there is none. Expected texts
  // that end in a colon and a space stop before the detail that follows, whose wording is left
  // open.
  const Row rows[] = {
      {"missing input schema", [](Tool& t) { t.InputSchema = AnyValue(); }, R"(AddTool "t": missing input schema)"},
      {"nil schema object", [](Tool& t) { t.InputSchema = AnyValue::Of(jsonschema::SchemaPtr()); },
       R"(AddTool "t": input schema is nil)"},
      {"schema object of another type", [](Tool& t) { t.InputSchema = AnyValue::Of(schemaOfType("array")); },
       R"(AddTool "t": input schema must have type "object")"},
      {"type list holding object",
       [](Tool& t) {
         auto s = std::make_shared<jsonschema::Schema>();
         s->Types = {"null", "object"};
         t.InputSchema = AnyValue::Of(s);
       },
       R"(AddTool "t": input schema must have type "object")"},
      {"map of another type", [](Tool& t) { t.InputSchema = AnyValue::Raw(R"({"type":"array"})"); },
       R"(AddTool "t": input schema must have type "object" (got array))"},
      {"map with a type list", [](Tool& t) { t.InputSchema = AnyValue::Raw(R"({"type":["null","object"]})"); },
       R"(AddTool "t": input schema must have type "object" (got [null object]))"},
      {"map without type", [](Tool& t) { t.InputSchema = AnyValue::Raw(R"({"properties":{}})"); },
       R"(AddTool "t": input schema must have type "object" (got <nil>))"},
      {"not an object", [](Tool& t) { t.InputSchema = AnyValue::Raw("[1]"); },
       R"(AddTool "t": can't marshal input schema to a JSON object: )"},
      {"nil output schema", [](Tool& t) { t.OutputSchema = AnyValue::Of(jsonschema::SchemaPtr()); },
       R"(AddTool "t": output schema is nil)"},
      {"output schema not JSON", [](Tool& t) { t.OutputSchema = AnyValue::Raw("{nope"); },
       R"(AddTool "t": can't marshal output schema to JSON: )"},
      {"duplicate header names",
       [](Tool& t) {
         t.InputSchema = AnyValue::Raw(R"({"type":"object","properties":{)"
                                       R"("a":{"type":"string","x-tavrin-header":"X-Trace"},)"
                                       R"("b":{"type":"string","x-tavrin-header":"x-trace"}}})");
       },
       R"(AddTool "t": invalid parameter header annotations: property "b": duplicate x-tavrin-header value "x-trace" (case-insensitive))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = rawTool("t");
    row.edit(*t);
    // EXPECT_DEATH runs the call in a child process, so the server in this process never gets the
    // tool and can serve the next row. The caret ties the message to the start of the child's
    // error output; text after it is allowed.
    EXPECT_DEATH(server_->AddTool(t, replying("")), "^" + regexQuote(row.want));
  }
}

TEST_F(ToolRegistry, SameNameReplaces) {
  server_->AddTool(rawTool("dup"), replying("first"));
  server_->AddTool(rawTool("dup"), replying("second"));
  auto res = call("dup");
  ASSERT_TRUE(res);
  EXPECT_EQ(encode(**res), R"({"content":[{"type":"text","text":"second"}],"resultType":"complete"})");
  auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)->Tools->size(), 1u);
}

TEST_F(ToolRegistry, UnknownTool) {
  server_->AddTool(rawTool("known"), replying(""));
  auto res = call("nope \"x\"");
  ASSERT_FALSE(res);
  const auto* wire = base::As<jsonrpc2::WireError>(res.error());
  ASSERT_NE(wire, nullptr);
  // -32602 is the JSON-RPC code for invalid params, so an unknown tool counts as a bad argument to
  // tools/call and not as a missing method.
  EXPECT_EQ(wire->Code, -32602);
  EXPECT_EQ(wire->Message, R"(unknown tool "nope \"x\"")");
  EXPECT_TRUE(wire->Data.empty());
}

TEST_F(ToolRegistry, HandlerOutcomes) {
  // Kept outside the handler so that the test can compare the returned pointer with it and see
  // afterwards that its content is still unset.
  std::shared_ptr<CallToolResult> bare = std::make_shared<CallToolResult>();
  server_->AddTool(rawTool("bare"), [&](const base::Context&, const ServerRequest<CallToolParamsRaw>&)
                                       -> base::Result<std::shared_ptr<CallToolResult>> { return bare; });
  server_->AddTool(rawTool("asking"), [](const base::Context&, const ServerRequest<CallToolParamsRaw>&)
                                         -> base::Result<std::shared_ptr<CallToolResult>> {
    auto r = std::make_shared<CallToolResult>();
    // Makes the map present but empty, so it is written as {}. In the result of "bare", where it
    // was never set, the field is left out.
    r->InputRequests.emplace();
    r->setResultType(std::string(kResultTypeInputRequired));
    return r;
  });
  const base::Error wire = jsonrpc2::NewWireError(-32000, "custom", json::RawMessage(R"({"d":1})"));
  const base::Error plain = base::New("plain failure");
  server_->AddTool(rawTool("wire"), [&](const base::Context&, const ServerRequest<CallToolParamsRaw>&)
                                       -> base::Result<std::shared_ptr<CallToolResult>> {
    return base::Unexpected(wire);
  });
  server_->AddTool(rawTool("plain"), [&](const base::Context&, const ServerRequest<CallToolParamsRaw>&)
                                        -> base::Result<std::shared_ptr<CallToolResult>> {
    return base::Unexpected(plain);
  });
  server_->AddTool(rawTool("null"), [](const base::Context&, const ServerRequest<CallToolParamsRaw>&)
                                       -> base::Result<std::shared_ptr<CallToolResult>> { return nullptr; });

  // No content: written as [], without touching the handler's record. (A
  // call without a session counts as the new protocol: every result is
  // marked "complete".)
  auto res = call("bare");
  ASSERT_TRUE(res);
  EXPECT_EQ(encode(**res), R"({"content":[],"resultType":"complete"})");
  EXPECT_NE(*res, bare);
  EXPECT_FALSE(bare->Content);

  // An input_required result keeps its absent content.
  res = call("asking");
  ASSERT_TRUE(res);
  EXPECT_EQ(encode(**res), R"({"content":null,"resultType":"input_required","inputRequests":{}})");

  // Errors travel unchanged.
  res = call("wire");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), wire);
  res = call("plain");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), plain);

  res = call("null");
  // Only says that there was no error. The value inside is a null pointer, passed on as the
  // handler gave it, with no empty content filled in.
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, nullptr);
}

TEST_F(ToolRegistry, ListsInKeyOrder) {
  auto empty = list();
  ASSERT_TRUE(empty);
  EXPECT_EQ(encode(**empty), R"({"ttlMs":0,"cacheScope":"public","tools":[]})");

  server_->AddTool(rawTool("get_forecast"), replying(""));
  server_->AddTool(rawTool("get_alerts"), replying(""));
  auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(encode(**listed), R"({"ttlMs":0,"cacheScope":"public","tools":[)"
                              R"({"inputSchema":{"type":"object"},"name":"get_alerts"},)"
                              R"({"inputSchema":{"type":"object"},"name":"get_forecast"}]})");
}

class SmallPages : public ToolRegistry {
 protected:
  SmallPages() : ToolRegistry(1) {}
};

TEST_F(SmallPages, CursorWalksThePages) {
  server_->AddTool(rawTool("get_forecast"), replying(""));
  server_->AddTool(rawTool("get_alerts"), replying(""));
  auto first = list();
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)->Tools->size(), 1u);
  EXPECT_EQ((*first)->Tools->at(0)->Name, "get_alerts");
  ASSERT_FALSE((*first)->NextCursor.empty());
  EXPECT_EQ((*first)->CacheScope, "public");

  auto second = list((*first)->NextCursor);
  ASSERT_TRUE(second);
  ASSERT_EQ((*second)->Tools->size(), 1u);
  EXPECT_EQ((*second)->Tools->at(0)->Name, "get_forecast");
  // The second page is full too, yet it carries no cursor: the end is told by nothing being left,
  // not by a short page.
  EXPECT_TRUE((*second)->NextCursor.empty());

  // The space and the exclamation mark are outside the base64 alphabet, so the cursor can't be
  // decoded and is answered as invalid params.
  auto bad = list("not base64!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), jsonrpc2::ErrInvalidParams);
  EXPECT_EQ(bad.error().Text(), "invalid params");
}

TEST(PlainJSONValue, Forms) {
  auto v = json::Parse(R"({"b":[1,"x",null,true],"a":1.5})");
  ASSERT_TRUE(v);
  // Keys are sorted, strings lose their quotes and null becomes <nil>. In the same notation, the
  // null in [null object] in the abort table is the string and not the JSON value.
  EXPECT_EQ(plainJSONValue(*v), "map[a:1.5 b:[1 x <nil> true]]");
}

}  // namespace
}  // namespace tavrin
