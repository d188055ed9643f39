/*
 * Pins the JSON text and the behaviour of the tool records: call results, annotations, tools, list
 * results and call parameters. Records are filled, encoded and compared byte for byte, which fixes
 * member order, HTML escaping and the difference between absent, null and empty members. Decoding
 * tests go the other way and also check that a failed read leaves the target as it was. Each test
 * builds its own records, so no order between them matters.
 */
#include <tavrin/protocol_tools.h>

#include <gtest/gtest.h>

#include <functional>

#include <tavrin/jsonschema/schema.h>
#include <tavrin/protocol_features.h>

namespace tavrin {
namespace {

// Turns a marshal failure into text as well, which lets FailsOnAnEmptyInputRequest compare the
// failure like any other output.
template <class T>
std::string encode(const T& v) {
  auto text = json::Marshal(v);
  if (!text) return "error: " + text.error().Message();
  return *text;
}

// Wraps the string in a shared text block, since a ContentList holds shared pointers.
std::shared_ptr<Content> text(std::string s) { return std::make_shared<Content>(TextContent(std::move(s))); }

TEST(CallToolResultEncoding, ExactBytes) {
  // fill changes a fresh result made in the loop, so nothing carries over from one row to the
  // next.
  struct Row {
    const char* name;
    std::function<void(CallToolResult&)> fill;
    std::string want;
  };
  const Row rows[] = {
      {"absent content", [](CallToolResult&) {}, R"({"content":null})"},
      {"empty content", [](CallToolResult& r) { r.Content.emplace(); }, R"({"content":[]})"},
      {"one text block", [](CallToolResult& r) { r.Content = ContentList{text("sunny")}; },
       R"({"content":[{"type":"text","text":"sunny"}]})"},
      {"HTML-safe everywhere",
       [](CallToolResult& r) {
         r.Content = ContentList{text("wind & rain")};
         // Raw JSON is not copied through untouched: its < and > are escaped inside the string,
         // just as the & of the text block is.
         r.StructuredContent = AnyValue::Raw(R"({"a":"<b>"})");
       },
       R"({"content":[{"type":"text","text":"wind \u0026 rain"}],"structuredContent":{"a":"\u003cb\u003e"}})"},
      {"every member in wire order",
       [](CallToolResult& r) {
         r.Meta = MetaMap{{"m", json::Value(true)}};
         r.Content.emplace();
         // The space in "[1, 2]" is dropped on writing, giving [1,2].
         r.StructuredContent = AnyValue::Raw("[1, 2]");
         r.IsError = true;
         // Key b goes in before a, yet a is written first, because the keys come out sorted. The
         // method name follows from the type of the params, so ListRootsParams gives "roots/list",
         // and an ElicitParams with nothing set still writes the mode "form".
         r.InputRequests.emplace();
         (*r.InputRequests)["b"] = std::make_shared<ListRootsParams>();
         (*r.InputRequests)["a"] = std::make_shared<ElicitParams>();
         r.RequestState = "s1";
         r.setResultType(std::string(kResultTypeInputRequired));
       },
       R"({"_meta":{"m":true},"content":[],"structuredContent":[1,2],"isError":true,"requestState":"s1",)"
       R"("resultType":"input_required","inputRequests":{"a":{"method":"elicitation/create",)"
       R"("params":{"mode":"form","message":""}},"b":{"method":"roots/list","params":{}}}})"},
      {"present empty input requests", [](CallToolResult& r) { r.InputRequests.emplace(); },
       R"({"content":null,"inputRequests":{}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new result for every row; it is encoded by two paths that must agree to the byte.
    CallToolResult r;
    row.fill(r);
    EXPECT_EQ(encode(r), row.want);
    EXPECT_EQ(*r.MarshalJSON(), row.want);  // the generic path gives the same
  }
}

// A key whose request holds no params makes the whole marshal fail; it is neither skipped nor
// written as null.
TEST(CallToolResultEncoding, FailsOnAnEmptyInputRequest) {
  CallToolResult r;
  r.InputRequests.emplace();
  (*r.InputRequests)["x"] = InputRequest();
  EXPECT_EQ(encode(r), "error: unsupported type: <nil>");
}

// The second argument says whether existing content is replaced. With false the error text goes in
// when there is no content yet, and isError is set either way.
TEST(CallToolResult, SetError) {
  const base::Error boom = base::New("boom");
  CallToolResult fresh;
  fresh.setError(boom, false);
  EXPECT_EQ(encode(fresh), R"({"content":[{"type":"text","text":"boom"}],"isError":true})");
  // The result keeps the error object itself besides its text. It is not part of the JSON, so a
  // decoded result has none, as ReadsEveryMember checks.
  EXPECT_EQ(fresh.GetError(), boom);

  CallToolResult kept;
  kept.Content = ContentList{text("partial")};
  // The "partial" block stays and "boom" is not in the output; isError alone tells the reader of
  // the JSON that the call failed.
  kept.setError(boom, false);
  EXPECT_EQ(encode(kept), R"({"content":[{"type":"text","text":"partial"}],"isError":true})");

  CallToolResult overwritten;
  overwritten.Content = ContentList{text("partial")};
  overwritten.setError(boom, true);
  EXPECT_EQ(encode(overwritten), R"({"content":[{"type":"text","text":"boom"}],"isError":true})");

  CallToolResult empty_list;
  empty_list.Content.emplace();
  empty_list.SetError(boom);  // switch off in tests: an empty list still gets the text
  EXPECT_EQ(encode(empty_list), R"({"content":[{"type":"text","text":"boom"}],"isError":true})");
}

// Copying a result copies the list but not the blocks: a block appended to the copy leaves the
// source at size 1, while both fronts are the same object. Changing a block in place would
// therefore show in both results.
TEST(CallToolResult, CopiesShareBlocksAndKeepTheKind) {
  CallToolResult r;
  r.Content = ContentList{text("a")};
  r.setResultType("complete");
  CallToolResult copy = r;
  copy.Content->push_back(text("b"));
  EXPECT_EQ(r.Content->size(), 1u);
  EXPECT_EQ(copy.Content->front(), r.Content->front());
  EXPECT_EQ(copy.ResultType(), "complete");
}

TEST(CallToolResult, MultiRoundTripAccessors) {
  CallToolResult r;
  // Neither an absent nor an empty list counts as content, but structured content does on its own.
  EXPECT_FALSE(r.hasContent());
  r.Content.emplace();
  EXPECT_FALSE(r.hasContent());
  r.StructuredContent = AnyValue::Raw("{}");
  EXPECT_TRUE(r.hasContent());
  // A null result is accepted and gives null, like a result without the member. A present but
  // empty map gives a pointer, so callers can tell the two apart.
  EXPECT_EQ(inputRequestsOf(nullptr), nullptr);
  EXPECT_EQ(inputRequestsOf(&r), nullptr);
  r.InputRequests.emplace();
  EXPECT_NE(inputRequestsOf(&r), nullptr);
}

TEST(CallToolResultDecoding, ReadsEveryMember) {
  // Written compactly and in the encoder's own member order, so that encoding the decoded record
  // must return this very text.
  const std::string wire =
      R"({"_meta":{"m":1},"content":[{"type":"text","text":"a"},{"type":"resource_link","uri":"u"}],)"
      R"("structuredContent":{"n":1},"isError":true,"requestState":"s","resultType":"input_required",)"
      R"("inputRequests":{"r":{"method":"roots/list","params":{}}}})";
  CallToolResult r;
  ASSERT_FALSE(json::Unmarshal(wire, r));
  ASSERT_TRUE(r.Content);
  EXPECT_EQ(r.Content->size(), 2u);
  EXPECT_EQ(r.ResultType(), "input_required");
  EXPECT_TRUE(r.IsError);
  // isError was true on the wire, but no error object can be rebuilt from it, so GetError() stays
  // empty and readers must look at IsError.
  EXPECT_FALSE(r.GetError());
  ASSERT_TRUE(r.InputRequests);
  EXPECT_NE(r.InputRequests->at("r").As<ListRootsParams>(), nullptr);
  EXPECT_EQ(encode(r), wire);

  CallToolResult nulls;
  // A null for content or structuredContent reads as absent, so the default form, which writes
  // "content":null, can be read back.
  ASSERT_FALSE(json::Unmarshal(R"({"content":null,"structuredContent":null})", nulls));
  EXPECT_FALSE(nulls.Content);
  EXPECT_FALSE(nulls.StructuredContent);
}

// Decoding either fills the record or leaves it alone. The inputs carry no requestState, so
// "before" would be lost if the target were reset ahead of the failure.
TEST(CallToolResultDecoding, ErrorsLeaveTheRecordUnchanged) {
  struct Row {
    const char* name;
    std::string wire;
    std::string want;
  };
  const Row rows[] = {
      {"unknown block", R"({"content":[{"type":"video"}]})", R"(unrecognized content type "video")"},
      {"null block", R"({"content":[null]})", "nil content"},
      {"single object", R"({"content":{"type":"text"}})",
       "cannot unmarshal object into field content of type []wireContent"},
      {"bad input request", R"({"content":[],"inputRequests":{"x":{"method":"tools/call"}}})",
       R"(unsupported InputRequest method: "tools/call")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CallToolResult r;
    r.RequestState = "before";
    base::Error err = json::Unmarshal(row.wire, r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), row.want);
    EXPECT_EQ(r.RequestState, "before");
  }
}

TEST(ToolAnnotations, HintsAndSwitch) {
  // Calls the writer directly, to set the omit switch that encode() gives no access to.
  auto with = [](const ToolAnnotations& a, bool omit) {
    json::Writer w;
    writeToolAnnotations(w, a, omit);
    return w.Take();
  };
  ToolAnnotations empty;
  EXPECT_EQ(encode(empty), R"({"idempotentHint":false,"readOnlyHint":false})");
  EXPECT_EQ(with(empty, true), "{}");

  ToolAnnotations a;
  // The hint is optional, so an explicit false is a value of its own: it is written even with the
  // switch on, whereas the plain false IdempotentHint is dropped.
  a.DestructiveHint = false;
  a.OpenWorldHint = true;
  a.ReadOnlyHint = true;
  a.Title = "R&D";
  EXPECT_EQ(encode(a),
            R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":true,)"
            R"("title":"R\u0026D"})");
  EXPECT_EQ(with(a, true), R"({"destructiveHint":false,"openWorldHint":true,"readOnlyHint":true,"title":"R&D"})");

  ToolAnnotations back;
  ASSERT_FALSE(json::Unmarshal(R"({"destructiveHint":true,"readOnlyHint":true})", back));
  EXPECT_EQ(back.DestructiveHint, true);
  // OpenWorldHint was not sent and stays absent, which is not the same as a false that was sent.
  EXPECT_FALSE(back.OpenWorldHint);
  EXPECT_TRUE(back.ReadOnlyHint);
}

// The members come out in alphabetical order, and how a string is escaped depends on which record
// it sits in.
TEST(Tool, MemberOrderAndEscaping) {
  Tool t;
  t.Name = "get_alerts";
  t.Description = "Alerts <US>";
  t.InputSchema = AnyValue::Raw(R"({"type":"object"})");
  EXPECT_EQ(encode(t), R"({"description":"Alerts <US>","inputSchema":{"type":"object"},"name":"get_alerts"})");

  // A schema object writes itself HTML-safe; the tool's own strings do not.
  auto schema = std::make_shared<jsonschema::Schema>();
  schema->Type = "object";
  schema->Description = "a<b";
  // The same schema object serves as input and output schema, and is written out in full at both
  // places.
  t.InputSchema = AnyValue::Of(schema);
  t.OutputSchema = AnyValue::Of(schema);
  t.Annotations = std::make_shared<ToolAnnotations>();
  t.Annotations->Title = "x&y";
  t.Title = "x&y";
  EXPECT_EQ(encode(t),
            R"({"annotations":{"idempotentHint":false,"readOnlyHint":false,"title":"x\u0026y"},)"
            R"("description":"Alerts <US>","inputSchema":{"type":"object","description":"a\u003cb"},)"
            R"("name":"get_alerts","outputSchema":{"type":"object","description":"a\u003cb"},"title":"x&y"})");

  // inputSchema and name are written even when unset; every other member is left out.
  EXPECT_EQ(encode(Tool()), R"({"inputSchema":null,"name":""})");

  Tool back;
  ASSERT_FALSE(json::Unmarshal(R"({"name":"n","inputSchema":{"type":"object"},"outputSchema":null})", back));
  EXPECT_EQ(*back.InputSchema.Marshal(), R"({"type":"object"})");
  EXPECT_FALSE(back.OutputSchema);
}

TEST(ListTools, ExactBytes) {
  ListToolsResult r;
  r.CacheScope = "public";
  // A present, empty list gives []; the default result at the end of the encoding checks gives
  // null.
  r.Tools.emplace();
  EXPECT_EQ(encode(r), R"({"ttlMs":0,"cacheScope":"public","tools":[]})");
  r.setResultType(std::string(kResultTypeComplete));
  r.Meta = MetaMap{{std::string(kMetaServerInfo), json::Value("s")}};
  r.NextCursor = "c2";
  EXPECT_EQ(encode(r),
            R"({"resultType":"complete","_meta":{"io.tavrin/serverInfo":"s"},"ttlMs":0,"cacheScope":"public",)"
            R"("nextCursor":"c2","tools":[]})");
  EXPECT_EQ(encode(ListToolsResult()), R"({"ttlMs":0,"cacheScope":"","tools":null})");

  ListToolsParams p;
  ASSERT_FALSE(json::Unmarshal(R"({"cursor":"abc"})", p));
  EXPECT_EQ(*p.cursorPtr(), "abc");
}

// The raw parameters keep the arguments as the bytes received, for later decoding. The space after
// "latitude": would be gone if they had been parsed and written again.
TEST(CallToolParamsRaw, KeepsArgumentsRaw) {
  CallToolParamsRaw p;
  ASSERT_FALSE(json::Unmarshal(
      R"({"name":"get_forecast","arguments":{"latitude": 39.7456,"longitude":-97.0892},)"
      R"("inputResponses":{"e":{"action":"accept","content":{"x":1}}},"requestState":"st"})",
      p));
  EXPECT_EQ(p.Name, "get_forecast");
  EXPECT_EQ(p.Arguments.data, R"({"latitude": 39.7456,"longitude":-97.0892})");
  ASSERT_EQ(p.InputResponses.size(), 1u);
  // The response names no method on the wire, yet it must be available as an ElicitResult.
  auto elicit = p.InputResponses.at("e").As<ElicitResult>();
  ASSERT_NE(elicit, nullptr);
  EXPECT_EQ(elicit->Action, "accept");
  EXPECT_EQ(p.RequestState, "st");

  CallToolParamsRaw bare;
  bare.Name = "t";
  // Unset arguments are left out, not written as null.
  EXPECT_EQ(encode(bare), R"({"name":"t"})");

  CallToolParams client;
  client.Name = "t";
  // The sending side takes a C++ value instead, here a map, and it is encoded in place.
  client.Arguments = AnyValue::Of(std::map<std::string, std::string>{{"state", "KS"}});
  EXPECT_EQ(encode(client), R"({"name":"t","arguments":{"state":"KS"}})");
}

}  // namespace
}  // namespace tavrin
