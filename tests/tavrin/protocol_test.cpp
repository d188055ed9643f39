/*
 * Pins the JSON text of the lifecycle records and how they are read back. Most tests build a
 * record, pass it through encode and compare the result byte for byte, so member order counts, as
 * does the choice between leaving an empty member out and writing null, {} or []. The rest decode
 * text into records, convert client capabilities between their general and their wire form, and
 * check that clones share nothing with their source. The tests share no state and can run in any
 * order.
 */
#include <tavrin/protocol.h>

#include <gtest/gtest.h>

#include <functional>

namespace tavrin {
namespace {

// A failed marshal comes back as "error: " plus its message, so it shows up as a mismatch against
// the wanted text and the failed result is never dereferenced.
template <class T>
std::string encode(const T& v) {
  auto text = json::Marshal(v);
  if (!text) return "error: " + text.error().Message();
  return *text;
}

TEST(LifecycleRecords, ExactBytes) {
  // Each row holds a closure because the rows build records of different types; the closure runs
  // in the loop, under the trace that names its row.
  struct Row {
    const char* name;
    std::function<std::string()> encode;
    std::string want;
  };
  const Row rows[] = {
      {"implementation", [] {
         Implementation i;
         i.Name = "weather";
         i.Version = "1.0.0";
         // The empty MIMEType and Theme must vanish from the icon, while src and sizes are
         // written.
         i.Icons = {Icon{.Source = "s", .MIMEType = "", .Sizes = {"48x48"}, .Theme = ""}};
         return encode(i);
       },
       R"({"name":"weather","version":"1.0.0","icons":[{"src":"s","sizes":["48x48"]}]})"},
      {"server capabilities with only logging", [] {
         ServerCapabilities c;
         // emplace() makes the optional present with nothing set, which is written as {}; the
         // capabilities left untouched do not appear at all.
         c.Logging.emplace();
         return encode(c);
       },
       R"({"logging":{}})"},
      {"resource capabilities", [] {
         ResourceCapabilities r;
         r.Subscribe = true;
         return encode(r);
       },
       R"({"subscribe":true})"},
      {"all server capabilities", [] {
         ServerCapabilities c;
         c.Experimental["x"] = json::Value(1);
         c.Completions.emplace();
         c.Prompts.emplace().ListChanged = true;
         // Present with both flags false, so it gives {}: a false flag is omitted, while the true
         // listChanged of prompts and tools is written.
         c.Resources.emplace();
         c.Tools.emplace().ListChanged = true;
         return encode(c);
       },
       R"({"experimental":{"x":1},"completions":{},"prompts":{"listChanged":true},"resources":{},)"
       R"("tools":{"listChanged":true}})"},
      {"client capabilities always write roots", [] { return encode(ClientCapabilities()); },
       R"({"roots":{}})"},
      {"client capabilities leave RootsV2 out", [] {
         ClientCapabilities c;
         // Encoding the general form directly takes roots from the plain Roots member, so this
         // true is lost and the text says "roots":{}. Sending it needs the wire form, as in
         // WireFormRoundTrip.
         c.RootsV2.emplace().ListChanged = true;
         c.Sampling.emplace().Tools.emplace();
         c.Elicitation.emplace().URL.emplace();
         return encode(c);
       },
       R"({"roots":{},"sampling":{"tools":{}},"elicitation":{"url":{}}})"},
      {"wire capabilities", [] {
         // Here roots is optional and follows sampling, whereas the general form always writes it,
         // and writes it first.
         clientCapabilitiesV2 c;
         c.Roots.emplace().ListChanged = true;
         c.Sampling.emplace().Context.emplace();
         return encode(c);
       },
       R"({"sampling":{"context":{}},"roots":{"listChanged":true}})"},
      {"initialize params with absent references", [] { return encode(InitializeParams()); },
       R"({"capabilities":null,"clientInfo":null,"protocolVersion":""})"},
      {"initialize result", [] {
         InitializeResult r;
         r.Capabilities = std::make_shared<ServerCapabilities>();
         r.Capabilities->Tools.emplace();
         r.ProtocolVersion = "2025-06-18";
         r.ServerInfo = std::make_shared<Implementation>();
         // The < must come out as it is: this record is not written HTML-safe, unlike a
         // CallToolResult.
         r.ServerInfo->Name = "a<b";
         r.ServerInfo->Version = "1";
         return encode(r);
       },
       R"({"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"a<b","version":"1"}})"},
      {"discover result always writes the cache hint", [] { return encode(DiscoverResult()); },
       R"({"ttlMs":0,"cacheScope":"","supportedVersions":[],"capabilities":null})"},
      {"discover result in the new protocol", [] {
         DiscoverResult r;
         // The result type and _meta come ahead of the cache hint. TTL is left at zero here and is
         // still written as "ttlMs":0.
         r.setResultType(std::string(kResultTypeComplete));
         r.Meta = MetaMap{{"io.tavrin/serverInfo", json::Value("s")}};
         r.CacheScope = "public";
         r.SupportedVersions = {"2026-07-28"};
         r.Capabilities = std::make_shared<ServerCapabilities>();
         r.Instructions = "use it";
         return encode(r);
       },
       R"({"resultType":"complete","_meta":{"io.tavrin/serverInfo":"s"},"ttlMs":0,"cacheScope":"public",)"
       R"("supportedVersions":["2026-07-28"],"capabilities":{},"instructions":"use it"})"},
      {"unsupported version data", [] {
         UnsupportedProtocolVersionData d;
         // The supported list stays unset and must be written as [], not null.
         d.Requested = "2027-01-01";
         return encode(d);
       },
       R"({"supported":[],"requested":"2027-01-01"})"},
      {"progress writes zero progress and omits zero total", [] {
         ProgressNotificationParams p;
         p.ProgressToken = json::Value("t");
         return encode(p);
       },
       R"({"progressToken":"t","progress":0})"},
      {"cancelled", [] {
         CancelledParams p;
         p.RequestID = json::Value(7);
         return encode(p);
       },
       R"({"requestId":7})"},
      {"ping and initialized only carry meta", [] { return encode(PingParams()) + encode(InitializedParams()); },
       "{}{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.encode(), row.want);
  }
}

// The text is read as the wire form and then converted: RootsV2 keeps whether roots was sent at
// all, and Roots receives a plain copy of its flag. A client's listChanged of true must therefore
// be visible through both members.
TEST(DecodeInitializeParams, ConvertsTheWireForm) {
  auto p = decodeInitializeParams(
      R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{"listChanged":true},"elicitation":{}},)"
      R"("clientInfo":{"name":"host","version":"1"},"_meta":{"a":1}})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->ProtocolVersion, "2025-06-18");
  ASSERT_TRUE((*p)->Capabilities);
  ASSERT_TRUE((*p)->Capabilities->RootsV2);
  EXPECT_TRUE((*p)->Capabilities->RootsV2->ListChanged);
  EXPECT_TRUE((*p)->Capabilities->Roots.ListChanged);
  EXPECT_TRUE((*p)->Capabilities->Elicitation);
  EXPECT_EQ((*p)->ClientInfo->Name, "host");
  EXPECT_TRUE((*p)->Meta);

  // Without roots in the input RootsV2 stays absent and Roots.ListChanged is false; RootsV2 alone
  // can tell "not sent" from "sent as {}".
  p = decodeInitializeParams(R"({"capabilities":{}})");
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->Capabilities->RootsV2);
  EXPECT_FALSE((*p)->Capabilities->Roots.ListChanged);

  // Absent capabilities give a null pointer, not an empty record, so users of the result must test
  // it before following it.
  p = decodeInitializeParams(R"({"protocolVersion":"x"})");
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->Capabilities);

  // Empty text and a literal null both count as missing params; neither yields a record of
  // defaults.
  for (std::string_view raw : {"", "null"}) {
    p = decodeInitializeParams(raw);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "missing required \"params\"");
  }
  p = decodeInitializeParams(R"({"capabilities":{"roots":5}})");
  ASSERT_FALSE(p);
  // The message quotes the whole input with its quotes escaped and names the wire type, then gives
  // the dotted path of the member that failed.
  EXPECT_EQ(p.error().Text(),
            R"(unmarshaling "{\"capabilities\":{\"roots\":5}}" into a *tavrin.initializeParamsV2: )"
            "cannot unmarshal number into field capabilities.roots of type RootCapabilities");
}

TEST(InitializeParams, WireFormRoundTrip) {
  InitializeParams p;
  p.ProtocolVersion = "2025-11-25";
  p.Capabilities = std::make_shared<ClientCapabilities>();
  p.Capabilities->RootsV2.emplace().ListChanged = true;
  // With RootsV2 true and Roots false, the wire text must say true, which shows that the
  // conversion reads RootsV2.
  p.Capabilities->Roots.ListChanged = false;  // the general form's copy is not sent
  auto wire = toInitializeParamsV2(p);
  EXPECT_EQ(encode(*wire), R"({"clientInfo":null,"protocolVersion":"2025-11-25","capabilities":{"roots":{"listChanged":true}}})");
  auto back = fromInitializeParamsV2(*wire);
  // Converting back fills Roots from the wire value, so the false set on p has become true and the
  // general form now writes it too.
  EXPECT_TRUE(back->Capabilities->Roots.ListChanged);
  EXPECT_EQ(encode(*back), R"({"capabilities":{"roots":{"listChanged":true}},"clientInfo":null,"protocolVersion":"2025-11-25"})");
}

// A clone has to copy the map and the nested optionals. If it shared them, members added to the
// copy would appear in the configured record as well.
TEST(Capabilities, CloneIsIndependent) {
  ServerCapabilities configured;
  configured.Logging.emplace();
  configured.Experimental["x"] = json::Value(1);
  auto copy = configured.clone();
  copy->Tools.emplace().ListChanged = true;
  copy->Experimental["y"] = json::Value(2);
  EXPECT_EQ(encode(configured), R"({"experimental":{"x":1},"logging":{}})");
  EXPECT_EQ(encode(*copy), R"({"experimental":{"x":1,"y":2},"logging":{},"tools":{"listChanged":true}})");

  ClientCapabilities client;
  client.Sampling.emplace().Context.emplace();
  client.RootsV2.emplace();
  auto c = client.clone();
  c->Sampling->Tools.emplace();
  c->RootsV2->ListChanged = true;
  // Both changes were made through the clone, one of them two levels deep, and must not reach the
  // source; the Context set before cloning must have come along.
  EXPECT_FALSE(client.Sampling->Tools);
  EXPECT_FALSE(client.RootsV2->ListChanged);
  EXPECT_TRUE(c->Sampling->Context);
}

TEST(LifecycleRecords, DecodeWithTheProtocolReader) {
  CancelledParams c;
  // Unmarshal returns an error that is false on success, hence ASSERT_FALSE. "RequestId" differs
  // from "requestId" in case alone and must be ignored, or the string "x" would replace the number
  // 3.
  ASSERT_FALSE(json::Unmarshal(R"({"requestId":3,"reason":"late","RequestId":"x"})", c));
  EXPECT_EQ(c.RequestID, json::Value(3.0));
  EXPECT_EQ(c.Reason, "late");

  DiscoverResult d;
  ASSERT_FALSE(json::Unmarshal(R"({"resultType":"complete","ttlMs":5,"cacheScope":"public","supportedVersions":["a"]})", d));
  EXPECT_EQ(d.ResultType, "complete");
  EXPECT_EQ(d.GetTTLMs(), 5);
  EXPECT_EQ(d.CacheScope, "public");

  ServerCapabilities s;
  // An unknown member is skipped without an error, but a known one of the wrong type, such as a
  // boolean for tools, makes the decoding fail.
  ASSERT_FALSE(json::Unmarshal(R"({"tools":{"listChanged":true},"unknown":{}})", s));
  EXPECT_TRUE(s.Tools->ListChanged);
  EXPECT_TRUE(json::Unmarshal(R"({"tools":true})", s));
}

}  // namespace
}  // namespace tavrin
