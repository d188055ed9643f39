/*
 * Checks how a request's "_meta" object is read, validated, filled in and written. Raw params text
 * goes through extractRequestMeta into a Meta map, which the accessors consult before falling back
 * to the session's initialize params. validateRequestMeta decides whether a request uses the new
 * protocol and, if so, builds initialize params for it, while injectRequestMeta works in the other
 * direction and adds the keys to outgoing params. The last tests cover the conversion, record and
 * AnyValue helpers.
 */
#include <tavrin/meta.h>

#include <gtest/gtest.h>

#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_features.h>

namespace tavrin {
namespace {

// The params stay raw text, so a row can hold any JSON or none at all. The method and ID are fixed
// because the tests vary only the params.
jsonrpc2::Request requestWithParams(std::string params) {
  jsonrpc2::Request req;
  req.ID = jsonrpc2::ID::Int64(1);
  req.Method = "tools/list";
  req.Params = json::RawMessage(std::move(params));
  return req;
}

// Empty text, a non-object, and a missing, null or non-object "_meta" all give the same empty
// Meta. The caller gets no error and cannot tell these cases apart.
TEST(ExtractRequestMeta, ReadsOnlyMetaAndTreatsBadParamsAsNone) {
  EXPECT_FALSE(extractRequestMeta(""));
  EXPECT_FALSE(extractRequestMeta("5"));
  EXPECT_FALSE(extractRequestMeta("{\"_meta\":5}"));
  EXPECT_FALSE(extractRequestMeta("{\"_meta\":null}"));
  EXPECT_FALSE(extractRequestMeta("{\"name\":\"x\"}"));
  Meta m = extractRequestMeta(R"({"name":"x","_meta":{"a":1,"b":"s"}})");
  ASSERT_TRUE(m);
  // Only the two entries inside "_meta" count; the sibling "name" is not picked up.
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a"), json::Value(1.0));  // numbers arrive as doubles
}

TEST(ValidateRequestMeta, ClassicAndNewProtocol) {
  // Written without outer braces so that it can be spliced into a larger "_meta" object.
  const std::string caps = R"("io.tavrin/clientCapabilities":{"roots":{"listChanged":true}})";
  struct Row {
    const char* name;
    std::string params;
    // Compared only in rows without an error, since a failed validation has no value to look at.
    bool is_new;
    int64_t code;      // 0: no error
    std::string text;  // the error text
  };
  // The version string decides first. "2025-11-25" is still classic, while "2026-07-28" and the
  // later "2027-01-01" are new, so it is an ordering and not an exact match. For a classic or
  // non-string version the other keys are not checked, and a bad clientInfo passes. For a new
  // version the capabilities are required; clientInfo may be absent, but a null or malformed one
  // is refused.
  const Row rows[] = {
      {"no params", "", false, 0, ""},
      {"no meta", "{}", false, 0, ""},
      {"old version without caps", R"({"_meta":{"io.tavrin/protocolVersion":"2025-06-18"}})", false, 0, ""},
      {"version not a string",
       R"({"_meta":{"io.tavrin/protocolVersion":20260728,"io.tavrin/clientInfo":5}})", false, 0, ""},
      {"old version ignores bad keys",
       R"({"_meta":{"io.tavrin/protocolVersion":"2025-11-25","io.tavrin/clientInfo":5}})", false, 0, ""},
      {"new without caps", R"({"_meta":{"io.tavrin/protocolVersion":"2026-07-28"}})", true, -32602,
       R"(missing or invalid _meta field "io.tavrin/clientCapabilities")"},
      {"new with bad caps",
       R"({"_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientCapabilities":[]}})", true,
       -32602, R"(missing or invalid _meta field "io.tavrin/clientCapabilities")"},
      {"null client info",
       R"({"_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientInfo":null,)" + caps + "}}",
       true, -32602, R"(invalid _meta field "io.tavrin/clientInfo")"},
      {"bad client info",
       R"({"_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientInfo":{"name":5},)" + caps +
           "}}",
       true, -32602, R"(invalid _meta field "io.tavrin/clientInfo")"},
      {"later version", R"({"_meta":{"io.tavrin/protocolVersion":"2027-01-01",)" + caps + "}}", true, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = validateRequestMeta(requestWithParams(row.params));
    if (row.code != 0) {
      ASSERT_FALSE(got);
      // The code is available only on the wire error held inside the general error, hence the
      // extraction before comparing.
      const auto* wire = base::As<jsonrpc2::WireError>(got.error());
      ASSERT_NE(wire, nullptr);
      EXPECT_EQ(wire->Code, row.code);
      EXPECT_EQ(got.error().Text(), row.text);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->usesNewProtocol, row.is_new);
    // Classic requests leave this pointer null, so it may be dereferenced only after checking that
    // the request uses the new protocol.
    EXPECT_EQ(got->initializeParams != nullptr, row.is_new);
  }
}

TEST(ValidateRequestMeta, SynthesisesInitializeParams) {
  auto got = validateRequestMeta(requestWithParams(R"({"_meta":{
      "io.tavrin/protocolVersion":"2026-07-28",
      "io.tavrin/clientInfo":{"name":"host","version":"2"},
      "io.tavrin/clientCapabilities":{"roots":{"listChanged":true},"sampling":{},"experimental":{"x":1}},
      "io.tavrin/logLevel":"debug"}})"));
  ASSERT_TRUE(got) << got.error().Text();
  const InitializeParams& p = *got->initializeParams;
  EXPECT_EQ(p.ProtocolVersion, "2026-07-28");
  ASSERT_TRUE(p.ClientInfo);
  EXPECT_EQ(p.ClientInfo->Name, "host");
  ASSERT_TRUE(p.Capabilities);
  // The single JSON object "roots" fills two fields, the optional RootsV2 and the plain Roots, and
  // both must agree.
  ASSERT_TRUE(p.Capabilities->RootsV2);
  EXPECT_TRUE(p.Capabilities->RootsV2->ListChanged);
  EXPECT_TRUE(p.Capabilities->Roots.ListChanged);
  EXPECT_TRUE(p.Capabilities->Sampling);
  EXPECT_EQ(p.Capabilities->Experimental.size(), 1u);
  EXPECT_EQ(got->logLevel, "debug");

  // A level that is not a string is ignored; the client identity may be left out.
  got = validateRequestMeta(requestWithParams(
      R"({"_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientCapabilities":{},"io.tavrin/logLevel":5}})"));
  ASSERT_TRUE(got) << got.error().Text();
  // A bad log level gives an empty string, whereas a bad clientInfo fails the whole request.
  EXPECT_EQ(got->logLevel, "");
  EXPECT_FALSE(got->initializeParams->ClientInfo);
  // RootsV2 is what shows that "roots" was not sent at all. Roots.ListChanged is false here too,
  // but it would also be false for an empty "roots" object.
  EXPECT_FALSE(got->initializeParams->Capabilities->RootsV2);
  EXPECT_FALSE(got->initializeParams->Capabilities->Roots.ListChanged);
}

TEST(RequestAccessors, PreferRequestMetaThenSession) {
  InitializeParams session;
  session.ProtocolVersion = "2025-06-18";
  session.ClientInfo = std::make_shared<Implementation>();
  session.ClientInfo->Name = "from-session";
  session.Capabilities = std::make_shared<ClientCapabilities>();

  Meta none;
  EXPECT_EQ(metaProtocolVersion(none, &session), "2025-06-18");
  EXPECT_EQ(metaProtocolVersion(none, nullptr), "");
  EXPECT_EQ(metaClientInfo(none, &session)->Name, "from-session");
  EXPECT_EQ(metaClientInfo(none, nullptr), nullptr);
  // Compares pointers: the fallback hands out the session's own object, not a copy.
  EXPECT_EQ(metaClientCapabilities(none, &session), session.Capabilities);

  Meta meta = extractRequestMeta(R"({"_meta":{
      "io.tavrin/protocolVersion":"x",
      "io.tavrin/clientInfo":{"name":"from-meta","version":"1"},
      "io.tavrin/clientCapabilities":{"roots":{}}}})");
  EXPECT_EQ(metaProtocolVersion(meta, &session), "x");  // no ordering check here
  EXPECT_EQ(metaClientInfo(meta, &session)->Name, "from-meta");
  auto caps = metaClientCapabilities(meta, &session);
  ASSERT_TRUE(caps);
  EXPECT_NE(caps, session.Capabilities);
  // An empty "roots" object still counts as declared, although it has no listChanged.
  EXPECT_TRUE(caps->RootsV2);

  // Undecodable values fall back to the session.
  Meta bad = extractRequestMeta(
      R"({"_meta":{"io.tavrin/protocolVersion":1,"io.tavrin/clientInfo":[],"io.tavrin/clientCapabilities":"no"}})");
  // Every value here has the wrong JSON type, so each accessor behaves as if its key were missing.
  EXPECT_EQ(metaProtocolVersion(bad, &session), "2025-06-18");
  EXPECT_EQ(metaClientInfo(bad, &session)->Name, "from-session");
  EXPECT_EQ(metaClientCapabilities(bad, &session), session.Capabilities);
}

TEST(DecodeMetaValue, FoundOnlyWhenReadable) {
  Meta meta = extractRequestMeta(R"({"_meta":{"s":"debug","n":5,"z":null,"o":{"name":"a"}}})");
  // An optional is returned, so "readable" and "present" are one question for the caller. The null
  // under "z" is treated like a key that is missing.
  EXPECT_EQ(decodeMetaValue<std::string>(meta, "s"), "debug");
  EXPECT_FALSE(decodeMetaValue<std::string>(meta, "n"));
  EXPECT_FALSE(decodeMetaValue<std::string>(meta, "z"));
  EXPECT_FALSE(decodeMetaValue<std::string>(meta, "missing"));
  EXPECT_FALSE(decodeMetaValue<std::string>(Meta(), "s"));
  auto impl = decodeMetaValue<Implementation>(meta, "o");
  ASSERT_TRUE(impl);
  EXPECT_EQ(impl->Name, "a");
  // The same entry that was refused as a string is readable as a general JSON value.
  EXPECT_EQ(decodeMetaValue<json::Value>(meta, "n"), json::Value(5.0));
}

TEST(Remarshal, ConvertsThroughJSONAndReportsFailures) {
  Implementation impl;
  impl.Name = "srv";
  impl.Version = "1";
  json::Value v;
  // remarshal returns an error, so false means success.
  ASSERT_FALSE(remarshal(impl, v));
  EXPECT_EQ(v.at("name"), json::Value("srv"));

  json::Value wrong = json::Value("text");
  Implementation out;
  // This one fails on the reading side: a JSON string cannot fill a record. The NaN case below
  // fails earlier, on the writing side.
  base::Error err = remarshal(wrong, out);
  EXPECT_TRUE(err);

  json::Value nan = json::Value(std::nan(""));
  EXPECT_TRUE(remarshal(nan, v));  // the writer refuses NaN
}

TEST(InjectRequestMeta, FillsOnlyMissingKeys) {
  clientMetaSource client;
  client.ProtocolVersion = "2026-07-28";
  client.ClientInfo = std::make_shared<Implementation>();
  // ClientInfo is held as a pointer to const. The object itself was created non-const just above,
  // so writing through the cast is allowed.
  std::const_pointer_cast<Implementation>(client.ClientInfo)->Name = "cli";
  std::const_pointer_cast<Implementation>(client.ClientInfo)->Version = "3";
  // A callback, so the capabilities are produced when the params are filled in. This one ignores
  // its argument.
  client.Capabilities = [](std::string_view) {
    ClientCapabilities caps;
    caps.RootsV2.emplace().ListChanged = true;
    caps.Roots.ListChanged = true;
    return caps;
  };

  // Null params are replaced by a new object, which is why the result has to be taken from the
  // return value. Although both roots fields are set, "roots" is written once.
  auto params = injectRequestMeta(client, std::shared_ptr<ListToolsParams>());
  ASSERT_TRUE(params);
  auto text = json::Marshal(*params);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"_meta":{"io.tavrin/clientCapabilities":{"roots":{"listChanged":true}},)"
            R"("io.tavrin/clientInfo":{"name":"cli","version":"3"},)"
            R"("io.tavrin/protocolVersion":"2026-07-28"}})");

  auto own = std::make_shared<ListToolsParams>();
  own->Meta = MetaMap{{std::string(kMetaProtocolVersion), json::Value("mine")}};
  // Non-null params are changed in place. The caller's version "mine" stays and the two missing
  // keys are added, which makes three.
  injectRequestMeta(client, own);
  EXPECT_EQ(own->Meta->at(std::string(kMetaProtocolVersion)), json::Value("mine"));
  EXPECT_EQ(own->Meta->size(), 3u);
}

TEST(EmptyResult, WritesEmptyObjectAndRefusesMeta) {
  emptyResult r;
  EXPECT_EQ(*r.MarshalJSON(), "{}");
  EXPECT_FALSE(r.UnmarshalJSON(R"({"x":1})"));
  // A death test runs the call in a child process, so the abort does not end this test.
  EXPECT_DEATH(r.GetMeta(), "should never be called");
  EXPECT_DEATH(r.SetMeta(MetaMap{}), "should never be called");
}

TEST(Records, TypeNamesAndGenericAccess) {
  EXPECT_EQ(recordTypeName<CallToolParamsRaw>(), "*tavrin.CallToolParamsRaw");
  std::shared_ptr<Params> p = std::make_shared<CallToolParamsRaw>();
  EXPECT_EQ(p->TypeName(), "*tavrin.CallToolParamsRaw");
  // Goes through the base class pointer, so these calls reach the concrete record by virtual
  // dispatch.
  ASSERT_FALSE(p->UnmarshalJSON(R"({"name":"get_forecast","_meta":{"k":"v"}})"));
  EXPECT_EQ(static_cast<CallToolParamsRaw&>(*p).Name, "get_forecast");
  ASSERT_TRUE(p->GetMeta());
  // Clearing the metadata removes the "_meta" key from the output; it is not written as null.
  p->SetMeta(std::nullopt);
  EXPECT_EQ(*p->MarshalJSON(), R"({"name":"get_forecast"})");
  EXPECT_TRUE(isNil(nullptr));
}

TEST(AnyValue, HoldsValuesOfAnyKind) {
  AnyValue none;
  EXPECT_FALSE(none);
  EXPECT_EQ(*none.Marshal(), "null");

  // Raw text is compacted when written, but its "<" and ">" are not escaped.
  AnyValue raw = AnyValue::Raw("{ \"a\" : \"<b>\" }");
  EXPECT_EQ(*raw.Marshal(), R"({"a":"<b>"})");
  ASSERT_NE(raw.As<json::RawMessage>(), nullptr);
  // As matches the stored type exactly and does not convert: raw JSON is not available as a parsed
  // value.
  EXPECT_EQ(raw.As<json::Value>(), nullptr);

  AnyValue map = AnyValue::Of(std::map<std::string, json::Value>{{"type", json::Value("object")}});
  EXPECT_EQ(*map.Marshal(), R"({"type":"object"})");

  // Holding a null pointer is not the same as holding nothing. The value tests as present, yet it
  // is written as "null".
  AnyValue typed_null = AnyValue::Of(std::shared_ptr<Implementation>());
  EXPECT_TRUE(typed_null);
  EXPECT_EQ(*typed_null.Marshal(), "null");

  AnyValue copy = map;
  using Map = std::map<std::string, json::Value>;
  // Equal addresses show that copies share one held object.
  EXPECT_EQ(copy.As<Map>(), map.As<Map>());
}

}  // namespace
}  // namespace tavrin
