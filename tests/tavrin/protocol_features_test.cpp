/*
 * Pins the JSON that the protocol's feature records write and accept, mostly as exact bytes, so
 * member order, escaping and the choice between null, empty and absent count as part of the
 * contract. Most tests are tables whose rows hold a callable, its input where it takes one, and
 * the expected text, run by one loop that names the failing row. The early tests cover whole
 * records, the shared paginated part and completion references. The later ones cover content
 * kinds, conversion between single-block and multi-block sampling messages, elicitation mode
 * inference, and the maps of input requests and responses, where decoding has to pick the concrete
 * type.
 */
#include <tavrin/protocol_features.h>

#include <gtest/gtest.h>

#include <functional>

#include <tavrin/base/format.h>

namespace tavrin {
namespace {

// Folds a marshalling failure into the returned string, so a row can expect either JSON or an
// error through the same equality check. The CompleteReference encode rows rely on the "error: "
// prefix.
template <class T>
std::string encode(const T& v) {
  auto text = json::Marshal(v);
  if (!text) return "error: " + text.error().Message();
  return *text;
}

std::shared_ptr<Content> text(std::string s) { return std::make_shared<Content>(TextContent(std::move(s))); }

// Each row builds its record inside a lambda, so nothing is encoded until the loop at the end
// calls it under that row's trace. The rows set only a few members, which also pins what a default
// member does: some are left out, others are written as null, 0 or an empty string.
TEST(FeatureRecords, ExactBytes) {
  struct Row {
    const char* name;
    std::function<std::string()> encode;
    std::string want;
  };
  const Row rows[] = {
      {"empty prompt list from the server", [] {
         ListPromptsResult r;
         r.CacheScope = "public";
         // Emplacing gives a list that is present but empty, written as []. Left unset, the same
         // member is written as null, as the roots row below and the ListRecords test show.
         r.Prompts.emplace();
         return encode(r);
       },
       R"({"ttlMs":0,"cacheScope":"public","prompts":[]})"},
      {"roots list without roots", [] { return encode(ListRootsResult()); }, R"({"roots":null})"},
      {"prompt result without messages", [] { return encode(GetPromptResult()); }, R"({"messages":null})"},
      {"prompt result in wire order", [] {
         GetPromptResult r;
         r.Meta = MetaMap{{"k", json::Value(1)}};
         r.Description = "d&d";
         r.Messages.emplace();
         r.Messages->push_back(std::make_shared<PromptMessage>(PromptMessage{text("<hi>"), "user"}));
         r.RequestState = "s";
         r.setResultType(std::string(kResultTypeComplete));
         return encode(r);
       },
       R"({"_meta":{"k":1},"description":"d\u0026d","messages":[{"content":{"type":"text","text":"\u003chi\u003e"},)"
       R"("role":"user"}],"requestState":"s","resultType":"complete"})"},
      {"read result in wire order", [] {
         ReadResourceResult r;
         r.CacheScope = "public";
         r.Contents.emplace();
         auto c = std::make_shared<ResourceContents>();
         c->URI = "file:///a";
         // Binary content travels as base64, so the two bytes of "hi" become "aGk=". The unset
         // text member is left out.
         c->Blob = Bytes("hi");
         r.Contents->push_back(c);
         // An engaged but empty map is written as {}. Unset, the member disappears, as in the
         // prompt result rows that never touch it.
         r.InputRequests.emplace();
         return encode(r);
       },
       R"({"ttlMs":0,"cacheScope":"public","contents":[{"uri":"file:///a","blob":"aGk="}],"inputRequests":{}})"},
      {"listen result without meta", [] { return encode(SubscriptionsListenResult()); }, R"({"_meta":null})"},
      {"listen result with empty meta", [] {
         SubscriptionsListenResult r;
         r.setResultType("complete");
         // For this record an unset _meta is written as null, as the row above shows, and an empty
         // one as {}. Other records here leave an unset _meta out, so the two behaviours must not
         // be merged.
         r.Meta = MetaMap{};
         return encode(r);
       },
       R"({"resultType":"complete","_meta":{}})"},
      {"resource", [] {
         Resource r;
         r.Name = "n";
         r.URI = "u";
         r.Size = 3;
         return encode(r);
       },
       R"({"name":"n","size":3,"uri":"u"})"},
      {"templates list", [] {
         ListResourceTemplatesResult r;
         r.ResourceTemplates.emplace();
         // A default template still writes name and uriTemplate as empty strings; both are present
         // whatever their value.
         r.ResourceTemplates->push_back(std::make_shared<ResourceTemplate>());
         return encode(r);
       },
       R"({"ttlMs":0,"cacheScope":"","resourceTemplates":[{"name":"","uriTemplate":""}]})"},
      {"complete result", [] {
         CompleteResult r;
         r.Completion.Values = std::vector<std::string>{"a"};
         r.Completion.HasMore = true;
         return encode(r);
       },
       R"({"completion":{"hasMore":true,"values":["a"]}})"},
      {"complete params without ref", [] { return encode(CompleteParams()); },
       R"({"argument":{"name":"","value":""},"ref":null})"},
      {"logging message", [] {
         LoggingMessageParams p;
         p.Level = "info";
         return encode(p);
       },
       R"({"data":null,"level":"info"})"},
      {"sampling message, one block", [] {
         SamplingMessage m{text("q"), "user"};
         return encode(m);
       },
       R"({"content":{"type":"text","text":"q"},"role":"user"})"},
      {"sampling message v2, one block", [] {
         // The multi-block form picks its JSON shape by block count: one block is written as a
         // bare object, identical to the single-block message above, two as an array, and an unset
         // list as null. An empty list stays [], which a round-trip row in the next test covers.
         SamplingMessageV2 m{ContentList{text("q")}, "user"};
         return encode(m);
       },
       R"({"content":{"type":"text","text":"q"},"role":"user"})"},
      {"sampling message v2, two blocks", [] {
         SamplingMessageV2 m{ContentList{text("q"), text("r")}, "user"};
         return encode(m);
       },
       R"({"content":[{"type":"text","text":"q"},{"type":"text","text":"r"}],"role":"user"})"},
      {"sampling message v2, no list", [] { return encode(SamplingMessageV2()); },
       R"({"content":null,"role":""})"},
      {"create message params", [] {
         CreateMessageWithToolsParams p;
         p.Messages.emplace();
         // A set pointer to a default ToolChoice writes {}, while a null pointer leaves the member
         // out. maxTokens is written even at 0.
         p.ToolChoice = std::make_shared<ToolChoice>();
         return encode(p);
       },
       R"({"maxTokens":0,"messages":[],"toolChoice":{}})"},
      {"create message result, one block", [] {
         CreateMessageWithToolsResult r;
         r.Content = ContentList{text("a")};
         r.Model = "m";
         r.Role = "assistant";
         r.StopReason = "end";
         return encode(r);
       },
       R"({"content":{"type":"text","text":"a"},"model":"m","role":"assistant","stopReason":"end"})"},
      {"elicit params", [] {
         ElicitParams p;
         p.Mode = "url";
         p.URL = "https://x";
         return encode(p);
       },
       R"({"mode":"url","message":"","url":"https://x"})"},
      {"elicit result", [] {
         ElicitResult r;
         r.Action = "decline";
         // Here an engaged but empty map is dropped, unlike inputRequests on the read result,
         // where it is written as {}.
         r.Content.emplace();
         return encode(r);
       },
       R"({"action":"decline"})"},
      {"acknowledged", [] { return encode(SubscriptionsAcknowledgedParams()); }, R"({"notifications":{}})"},
      {"listen params", [] { return encode(SubscriptionsListenParams()); }, R"({"notifications":null})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each row that differs.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.encode(), row.want);
  }
}

// Records built on a shared part (a base record or a field-list helper), and
// the ones with encoders of their own, read back exactly what they write.
TEST(FeatureRecords, ReadBackWhatTheyWrite) {
  struct Row {
    const char* name;
    std::function<std::string(std::string_view)> round_trip;
    // Serves as both input and expected output, so it has to be in the encoder's own member order
    // and include the members written at their defaults, such as ttlMs or a tool_use block's
    // input.
    std::string wire;
  };
  // Takes a default record as a prototype and captures a copy. The inner lambda is mutable because
  // Unmarshal writes into that copy, so a second call would decode over the first call's values;
  // the loop calls each row once. A decode error becomes an "error: " string, which cannot equal
  // the wire text.
  auto as = [](auto record) {
    return [record](std::string_view wire) mutable {
      if (base::Error err = json::Unmarshal(wire, record)) return "error: " + std::string(err.Text());
      return encode(record);
    };
  };
  const Row rows[] = {
      {"ping", as(PingParams()), R"({"_meta":{"k":1}})"},
      {"resource updated", as(ResourceUpdatedNotificationParams()), R"({"_meta":{"k":1},"uri":"file:///a"})"},
      {"unsubscribe without meta", as(UnsubscribeParams()), R"({"uri":"file:///a"})"},
      {"sampling params, every member", as(CreateMessageParams()),
       R"({"_meta":{"k":1},"includeContext":"none","maxTokens":5,"messages":[{"content":{"type":"text","text":"q"},)"
       R"("role":"user"}],"metadata":{"m":true},"modelPreferences":{"costPriority":0.5},"stopSequences":["x"],)"
       R"("systemPrompt":"s","temperature":0.25})"},
      {"tool-capable sampling params", as(CreateMessageWithToolsParams()),
       R"({"maxTokens":1,"messages":[{"content":[],"role":"user"}],"tools":[{"inputSchema":{},"name":"t"}],)"
       R"("toolChoice":{"mode":"auto"}})"},
      {"prompt result, every member", as(GetPromptResult()),
       R"({"_meta":{"k":1},"description":"d","messages":[{"content":{"type":"text","text":"x"},"role":"user"}],)"
       R"("requestState":"s","resultType":"input_required",)"
       R"("inputRequests":{"r":{"method":"roots/list","params":{}}}})"},
      {"read result, every member", as(ReadResourceResult()),
       R"({"_meta":{"k":1},"ttlMs":5,"cacheScope":"private","contents":[{"uri":"file:///a","text":"t"}],)"
       R"("requestState":"s","resultType":"complete","inputRequests":{}})"},
      {"sampling result", as(CreateMessageResult()),
       R"({"_meta":{"k":1},"content":{"type":"text","text":"a"},"model":"m","role":"assistant","stopReason":"end"})"},
      {"tool-capable sampling result, two blocks", as(CreateMessageWithToolsResult()),
       R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"n","input":{}}],)"
       R"("model":"m","role":"assistant"})"},
      {"multi-block message, two blocks", as(SamplingMessageV2()),
       R"({"content":[{"type":"text","text":"q"},{"type":"text","text":"r"}],"role":"user"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.round_trip(row.wire), row.wire);
  }
}

// Every list method's params and result carry the same paginated part,
// the result's list coming last.
TEST(ListRecords, ShareThePaginatedPart) {
  // Generic over the params and result types, so one body serves the four list methods. A failing
  // ASSERT returns from this lambda only, and the remaining check calls still run.
  auto check = [](auto params, auto result, std::string_view list_key) {
    SCOPED_TRACE(std::string(result.TypeName()));
    ASSERT_FALSE(params.UnmarshalJSON(R"({"_meta":{"k":"v"},"cursor":"c1"})"));
    EXPECT_EQ(*params.cursorPtr(), "c1");
    EXPECT_EQ(*params.MarshalJSON(), R"({"_meta":{"k":"v"},"cursor":"c1"})");
    // A fresh params object shows that an empty cursor and an unset _meta are both left out,
    // giving "{}".
    EXPECT_EQ(*decltype(params)().MarshalJSON(), "{}");

    // The result type is set through the completeResultResponse part, so this also requires each
    // list result to convert to it.
    static_cast<completeResultResponse&>(result).setResultType(std::string(kResultTypeComplete));
    result.SetMeta(MetaMap{{"k", json::Value("v")}});
    result.TTLMs = 5;
    result.CacheScope = "private";
    *result.nextCursorPtr() = "c2";
    // The list itself is never filled, so it appears as null, after nextCursor. For
    // ListToolsResult the text ends in "nextCursor":"c2","tools":null}.
    EXPECT_EQ(*result.MarshalJSON(), base::Sprintf(R"({"resultType":"complete","_meta":{"k":"v"},"ttlMs":5,)"
                                                   R"("cacheScope":"private","nextCursor":"c2","%s":null})",
                                                   list_key));
    // At defaults, resultType, _meta and nextCursor disappear, but ttlMs, cacheScope and the list
    // member are still written.
    EXPECT_EQ(*decltype(result)().MarshalJSON(), base::Sprintf(R"({"ttlMs":0,"cacheScope":"","%s":null})", list_key));
  };
  check(ListToolsParams(), ListToolsResult(), "tools");
  check(ListPromptsParams(), ListPromptsResult(), "prompts");
  check(ListResourcesParams(), ListResourcesResult(), "resources");
  check(ListResourceTemplatesParams(), ListResourceTemplatesResult(), "resourceTemplates");
}

// The type string decides which other member a reference may carry: name for ref/prompt, uri for
// ref/resource. The rule is enforced when reading and when writing, with different wording for
// each direction.
TEST(CompleteReference, ChecksBothDirections) {
  struct Row {
    const char* name;
    std::string wire;
    std::string want;  // "" means success
  };
  const Row decode_rows[] = {
      {"prompt", R"({"type":"ref/prompt","name":"p"})", ""},
      {"resource", R"({"type":"ref/resource","uri":"file:///{x}"})", ""},
      {"other type", R"({"type":"ref/tool","name":"p"})", R"(unrecognized content type "ref/tool")"},
      {"prompt with uri", R"({"type":"ref/prompt","uri":"u"})",
       R"(reference of type "ref/prompt" must not have a URI set)"},
      {"resource with name", R"({"type":"ref/resource","name":"n"})",
       R"(reference of type "ref/resource" must not have a Name set)"},
  };
  for (const Row& row : decode_rows) {
    SCOPED_TRACE(row.name);
    CompleteParams p;
    // The reference is decoded as a member of CompleteParams, and the expected texts match in
    // full, so the error must arrive without a prefix naming the enclosing member.
    base::Error err = json::Unmarshal(R"({"argument":{"name":"a","value":"v"},"ref":)" + row.wire + "}", p);
    if (row.want.empty()) {
      ASSERT_FALSE(err) << err.Text();
      ASSERT_TRUE(p.Ref);
      EXPECT_EQ(encode(*p.Ref), row.wire);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), row.want);
    }
  }
  // A missing ref is accepted and leaves Ref unset; it is not treated as an unrecognized type.
  CompleteParams no_ref;
  ASSERT_FALSE(json::Unmarshal(R"({"argument":{"name":"a","value":"v"}})", no_ref));
  EXPECT_FALSE(no_ref.Ref);

  // The initializers are in the order type, name, URI. {"ref/prompt", "p", "u"} therefore fails
  // because of "u", while an empty string counts as not set, which lets the last row through.
  const std::pair<CompleteReference, std::string> encode_rows[] = {
      {{"ref/prompt", "p", "u"}, R"(error: reference of type "ref/prompt" must not have a URI set for marshalling)"},
      {{"ref/resource", "n", "u"},
       R"(error: reference of type "ref/resource" must not have a Name set for marshalling)"},
      {{"ref/x", "", ""}, R"(error: unrecognized reference type "ref/x" for marshalling)"},
      {{"ref/resource", "", "a&b"}, R"({"type":"ref/resource","uri":"a\u0026b"})"},
  };
  for (const auto& [ref, want] : encode_rows) {
    // These rows have no name, so the expected text labels a failure.
    SCOPED_TRACE(want);
    EXPECT_EQ(encode(ref), want);
  }
}

// Each record has its own set of admitted content kinds: tool_use passes in a tool-capable result
// but not in a plain one, and tool_result passes in a sampling message but not in a tool-capable
// result. Missing and null content give the same "nil content" error.
TEST(MessageDecoding, ContentFormsAndAllowLists) {
  struct Row {
    const char* name;
    std::function<base::Error(std::string_view)> decode;
    std::string wire;
    std::string want;  // "" means success
  };
  // Unlike the helper in the round-trip test, this one returns the error itself and does not
  // encode again, so the wire text can leave out members that the encoder would add.
  auto as = [](auto record) {
    return [record](std::string_view wire) mutable { return json::Unmarshal(wire, record); };
  };
  const Row rows[] = {
      {"prompt message", as(PromptMessage()), R"({"content":{"type":"resource_link"},"role":"user"})", ""},
      {"prompt message without content", as(PromptMessage()), R"({"role":"user"})", "nil content"},
      {"prompt message with null content", as(PromptMessage()), R"({"content":null})", "nil content"},
      {"sampling message admits tool_result", as(SamplingMessage()), R"({"content":{"type":"tool_result"}})", ""},
      {"sampling message refuses resource", as(SamplingMessage()), R"({"content":{"type":"resource"}})",
       R"(invalid content type "resource")"},
      {"sampling message takes no list", as(SamplingMessage()), R"({"content":[{"type":"text"}]})",
       "cannot unmarshal array into a value of type wireContent"},
      {"sampling message v2 takes one object", as(SamplingMessageV2()), R"({"content":{"type":"text"}})", ""},
      {"sampling message v2 unknown kind", as(SamplingMessageV2()), R"({"content":[{"type":"x"}]})",
       R"(invalid content type "x")"},
      {"sampling result refuses tool_use", as(CreateMessageResult()), R"({"content":{"type":"tool_use"}})",
       R"(invalid content type "tool_use")"},
      {"tools result admits tool_use", as(CreateMessageWithToolsResult()),
       R"({"content":[{"type":"tool_use"},{"type":"text"}],"model":"m"})", ""},
      {"tools result refuses tool_result", as(CreateMessageWithToolsResult()),
       R"({"content":{"type":"tool_result"}})", R"(invalid content type "tool_result")"},
      {"tools result without content", as(CreateMessageWithToolsResult()), R"({"model":"m"})", "nil content"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Error err = row.decode(row.wire);
    if (row.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), row.want);
    }
  }

  // A bare object decodes to a list of one, and a list of one is written back as a bare object, so
  // peers that use the single-block form see no change.
  SamplingMessageV2 one;
  ASSERT_FALSE(json::Unmarshal(R"({"content":{"type":"text","text":"x"},"role":"user"})", one));
  ASSERT_TRUE(one.Content);
  EXPECT_EQ(one.Content->size(), 1u);
  EXPECT_EQ(encode(one), R"({"content":{"type":"text","text":"x"},"role":"user"})");

  GetPromptResult prompt;
  ASSERT_FALSE(json::Unmarshal(
      R"({"messages":[{"content":{"type":"text","text":"x"},"role":"user"}],"resultType":"complete"})", prompt));
  EXPECT_TRUE(prompt.hasContent());
  EXPECT_EQ(prompt.ResultType(), "complete");
}

TEST(SamplingConversions, BetweenSingleAndMultiBlockForms) {
  CreateMessageParams single;
  single.MaxTokens = 10;
  single.Messages.emplace();
  single.Messages->push_back(std::make_shared<SamplingMessage>(SamplingMessage{text("q"), "user"}));
  // Widening puts the single block in a list of one, which encodes to the same bytes as the
  // single-block form.
  auto multi = toCreateMessageWithToolsParams(single);
  EXPECT_EQ(encode(*multi), R"({"maxTokens":10,"messages":[{"content":{"type":"text","text":"q"},"role":"user"}]})");

  (*multi->Messages)[0]->Content->push_back(text("r"));
  // The tool is not what makes narrowing fail: the error concerns the two blocks, and the
  // successful narrowing below leaves tools out of its output without reporting it.
  multi->Tools.push_back(std::make_shared<Tool>());
  auto back = toCreateMessageParams(*multi);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(),
            "message has 2 content blocks; use CreateMessageWithToolsHandler to support multiple content");

  (*multi->Messages)[0]->Content->clear();
  // Narrowing accepts at most one block per message. Zero blocks is not an error; the message gets
  // null content.
  back = toCreateMessageParams(*multi);
  ASSERT_TRUE(back);
  EXPECT_EQ(encode(**back), R"({"maxTokens":10,"messages":[{"content":null,"role":"user"}]})");
}

// An empty mode becomes "url" when an elicitation ID is set and "form" otherwise; a URL also leads
// to "url", as the InputRequestMap encoding test shows. A mode that is already set is kept, even
// one that is neither of these.
TEST(ElicitParams, ModeInference) {
  auto p = std::make_shared<ElicitParams>();
  EXPECT_EQ(withInferredMode(p)->Mode, "form");
  EXPECT_EQ(p->Mode, "");  // the caller's record is not changed
  p->ElicitationID = "e1";
  EXPECT_EQ(withInferredMode(p)->Mode, "url");
  p->Mode = "custom";
  // Compares the pointers, so with a mode already set the same record must come back, not a copy.
  EXPECT_EQ(withInferredMode(p), p);
}

// Entries are inserted as z, a, m but written in key order. Each value is wrapped with a method
// name derived from its concrete type, since the params alone do not say which request they belong
// to.
TEST(InputRequestMap, Encoding) {
  InputRequestMap m;
  auto elicit = std::make_shared<ElicitParams>();
  elicit->Message = "<name?>";
  m["z"] = elicit;
  m["a"] = std::make_shared<CreateMessageParams>();
  // Has a URL but no elicitation ID, which is enough for the mode to be written as "url".
  auto with_url = std::make_shared<ElicitParams>();
  with_url->URL = "u";
  m["m"] = with_url;
  EXPECT_EQ(encode(m),
            R"({"a":{"method":"sampling/createMessage","params":{"maxTokens":0,"messages":null}},)"
            R"("m":{"method":"elicitation/create","params":{"mode":"url","message":"","url":"u"}},)"
            R"("z":{"method":"elicitation/create","params":{"mode":"form","message":"\u003cname?\u003e"}}})");
  // The mode "form" appears in the output only; encoding must not write it back into the shared
  // record.
  EXPECT_EQ(elicit->Mode, "");
}

TEST(InputRequestMap, Decoding) {
  std::optional<InputRequestMap> m;
  // "Method" and "Message" are capitalized on purpose: the keys of the wrapper and of the params
  // match without regard to case.
  ASSERT_FALSE(decodeInputRequestMap(
      R"({"s":{"Method":"sampling/createMessage","params":{"maxTokens":5,"messages":[{"content":{"type":"text"},"role":"user"}]}},)"
      R"("e":{"method":"elicitation/create","params":{"Message":"hi"}}})",
      m));
  ASSERT_TRUE(m);
  // sampling/createMessage decodes to the tool-capable type, even though a plain
  // CreateMessageParams is written under the same method name. Code that asks for the plain type
  // has to convert.
  auto s = m->at("s").As<CreateMessageWithToolsParams>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->MaxTokens, 5);
  auto e = m->at("e").As<ElicitParams>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "hi");  // read with the standard, case-folding reader

  // m still holds the two entries decoded above, so this shows that JSON null clears an existing
  // map rather than leaving it alone.
  ASSERT_FALSE(decodeInputRequestMap("null", m));
  EXPECT_FALSE(m);

  // A known protocol method that is not an input request and a null entry fail the same way. Only
  // the prefix is compared because what follows depends on the entry.
  for (std::string wire : {R"({"x":{"method":"ping"}})", R"({"x":null})"}) {
    SCOPED_TRACE(wire);
    base::Error err = decodeInputRequestMap(wire, m);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("unsupported InputRequest method: "));
  }
}

// Responses carry no method name, so the type is chosen by which members are present: roots,
// action or role. Entry "r" has both roots and action and must become a ListRootsResult, which
// fixes roots as the stronger of the two.
TEST(InputResponseMap, DecodingByMembers) {
  GetPromptParams p;
  ASSERT_FALSE(json::Unmarshal(
      R"({"name":"p","inputResponses":{)"
      R"("r":{"roots":[{"uri":"file:///"}],"action":"accept"},)"
      R"("e":{"action":"accept","content":{"a":1}},)"
      R"("s":{"role":"assistant","content":[{"type":"tool_use"}],"model":"m"}}})",
      p));
  ASSERT_EQ(p.InputResponses.size(), 3u);
  EXPECT_NE(p.InputResponses.at("r").As<ListRootsResult>(), nullptr);
  EXPECT_NE(p.InputResponses.at("e").As<ElicitResult>(), nullptr);
  auto s = p.InputResponses.at("s").As<CreateMessageWithToolsResult>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Content->size(), 1u);
  // Encoding again gives key order e, r, s. Entry "r" loses its action member, because the chosen
  // type does not keep it, and the lone tool_use block turns from a list into a bare object with
  // its id, name and input filled in.
  EXPECT_EQ(encode(p.InputResponses),
            R"({"e":{"action":"accept","content":{"a":1}},"r":{"roots":[{"uri":"file:///"}]},)"
            R"("s":{"content":{"type":"tool_use","id":"","name":"","input":{}},"model":"m","role":"assistant"}})");

  // Uses a different params record to show that it decodes responses by the same rule. The model
  // member alone does not identify a type, and the error names the map key, so a caller can tell
  // which entry failed.
  ReadResourceParams bad;
  base::Error err = json::Unmarshal(R"({"uri":"u","inputResponses":{"a":{"model":"m"}}})", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            R"(inputResponses["a"]: cannot determine InputResponse type: expected "action", "role", or "roots" key)");
  err = json::Unmarshal(R"({"uri":"u","inputResponses":{"a":5}})", bad);
  ASSERT_TRUE(err);
  // For a value that is not an object only the key prefix is pinned, leaving the wording of the
  // rest free to change.
  EXPECT_TRUE(err.Message().starts_with(R"(inputResponses["a"]: )"));
}

}  // namespace
}  // namespace tavrin
