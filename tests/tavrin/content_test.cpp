/*
 * Pins the JSON form of content blocks in both directions. The encoding tests build blocks in
 * memory and compare exact bytes, so member order, escaping and omitted members all count. The
 * decoding tests pass JSON text to unmarshalContent, which yields a list of shared blocks or an
 * error, and then write the blocks back through encode or match the error text. Most cases sit in
 * tables whose row name or input goes into SCOPED_TRACE, so a failure tells which row broke.
 */
#include <tavrin/content.h>

#include <gtest/gtest.h>

#include <functional>

namespace tavrin {
namespace {

// Folds success and failure into one string, so a test can compare either outcome with a single
// EXPECT_EQ. An encoding failure shows up as "error: " plus the message and can't be mistaken for
// JSON.
std::string encode(const Content& c) {
  auto text = c.MarshalJSON();
  if (!text) return "error: " + text.error().Message();
  return *text;
}

TEST(ContentEncoding, ExactBytesPerKind) {
  struct Row {
    const char* name;
    // A factory rather than a stored block: each lambda returns its own concrete kind, and
    // std::function converts that to Content when the row is run.
    std::function<Content()> make;
    std::string want;
  };
  const Row rows[] = {
      {"empty text", [] { return TextContent(); }, R"({"type":"text","text":""})"},
      {"text is HTML-safe", [] { return TextContent("a<b>&c"); },
       R"({"type":"text","text":"a\u003cb\u003e\u0026c"})"},
      {"text with meta and annotations",
       [] {
         TextContent t("hi");
         t.Meta = MetaMap{{"k", json::Value("v")}};
         t.Annotations = std::make_shared<Annotations>();
         // Priority is set before Audience here, yet the expected text has audience first: the
         // order on the wire is fixed by the encoder and not by the order of assignment.
         t.Annotations->Priority = 0.5;
         t.Annotations->Audience = {"user"};
         return t;
       },
       R"({"type":"text","text":"hi","_meta":{"k":"v"},"annotations":{"audience":["user"],"priority":0.5}})"},
      {"text with empty meta",
       [] {
         TextContent t("x");
         // Metadata that is set but has no entries must leave no trace, so the expected text has
         // no "_meta" member.
         t.Meta = MetaMap{};
         return t;
       },
       R"({"type":"text","text":"x"})"},
      {"image without data", [] { return ImageContent(); }, R"({"type":"image","mimeType":"","data":""})"},
      {"audio with data",
       [] {
         AudioContent a;
         a.Data = Bytes("hello");
         a.MIMEType = "audio/wav";
         return a;
       },
       R"({"type":"audio","mimeType":"audio/wav","data":"aGVsbG8="})"},
      {"resource link in wire order",
       [] {
         ResourceLink l;
         l.URI = "file:///a";
         l.Name = "a";
         l.MIMEType = "text/plain";
         // A size of zero that was set explicitly is still written as "size":0, unlike the empty
         // metadata above, which is dropped.
         l.Size = 0;
         return l;
       },
       R"({"type":"resource_link","mimeType":"text/plain","uri":"file:///a","name":"a","size":0})"},
      {"embedded resource with empty blob",
       [] {
         EmbeddedResource r;
         r.Resource = std::make_shared<ResourceContents>();
         r.Resource->URI = "u";
         // Present but empty bytes must give "blob":"". The next row leaves Blob unset and gets no
         // blob member, so the encoder has to keep the two states apart.
         r.Resource->Blob = Bytes();
         return r;
       },
       R"({"type":"resource","resource":{"uri":"u","blob":""}})"},
      {"embedded resource without blob",
       [] {
         EmbeddedResource r;
         r.Resource = std::make_shared<ResourceContents>();
         r.Resource->URI = "u";
         r.Resource->Text = "<t>";
         return r;
       },
       R"({"type":"resource","resource":{"uri":"u","text":"\u003ct\u003e"}})"},
      {"embedded resource without contents", [] { return EmbeddedResource(); }, R"({"type":"resource"})"},
      {"tool use without input", [] { return ToolUseContent(); },
       R"({"type":"tool_use","id":"","name":"","input":{}})"},
      {"tool result without nested content", [] { return ToolResultContent(); },
       R"({"type":"tool_result","toolUseId":"","content":[]})"},
      {"tool result nests wire records",
       [] {
         ToolResultContent r;
         r.ToolUseID = "t1";
         // Nested blocks drop empty members that the same kinds keep at the top level: an empty
         // text block is {"type":"text","text":""} on its own but {"type":"text"} in here.
         r.Content = {std::make_shared<Content>(TextContent()), std::make_shared<Content>(ImageContent())};
         // The raw value has a space after the colon and the expected output has none, so raw JSON
         // is compacted as it is written.
         r.StructuredContent = AnyValue::Raw(R"({"n": 1})");
         r.IsError = true;
         return r;
       },
       R"({"type":"tool_result","toolUseId":"t1","content":[{"type":"text"},{"type":"image"}],)"
       R"("structuredContent":{"n":1},"isError":true})"},
      {"nested blocks take the wire record's member order",
       [] {
         ToolUseContent use;
         use.ID = "1";
         use.Name = "f";
         // On its own a tool_use block starts with id, name, input. Nested, it comes out as name,
         // _meta, id, and the unset input is left out instead of becoming {}.
         use.Meta = MetaMap{{"k", json::Value(1)}};
         ToolResultContent inner;
         inner.ToolUseID = "2";
         inner.Meta = MetaMap{{"k", json::Value(2)}};
         ToolResultContent r;
         r.Content = {std::make_shared<Content>(use), std::make_shared<Content>(inner)};
         return r;
       },
       R"({"type":"tool_result","toolUseId":"","content":[{"type":"tool_use","name":"f","_meta":{"k":1},"id":"1"},)"
       R"({"type":"tool_result","_meta":{"k":2},"toolUseId":"2"}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Content block = row.make();
    EXPECT_EQ(encode(block), row.want);
    // A kind written on its own is the same block.
    auto alone = std::visit([](const auto& kind) { return json::Marshal(kind); }, block);
    ASSERT_TRUE(alone);
    EXPECT_EQ(*alone, row.want);
  }
}

TEST(ContentEncoding, NullNestedBlockFails) {
  ToolResultContent r;
  // One null pointer in the list must fail the whole encoding; no partial JSON is returned.
  r.Content = {nullptr};
  EXPECT_EQ(encode(r), "error: nil content");
}

TEST(ContentDecoding, RoundTripsEveryKind) {
  const std::string blocks[] = {
      R"({"type":"text","text":"a\u003cb","_meta":{"k":"v"},"annotations":{"lastModified":"2025"}})",
      R"({"type":"image","mimeType":"image/png","data":"AAEC"})",
      R"({"type":"audio","mimeType":"audio/wav","data":""})",
      R"({"type":"resource_link","mimeType":"m","uri":"u","name":"n","title":"t","description":"d","size":7,)"
      R"("icons":[{"src":"i"}]})",
      R"({"type":"resource","resource":{"uri":"u","blob":"AA=="}})",
      R"({"type":"tool_use","id":"1","name":"f","input":{"x":2}})",
      R"({"type":"tool_result","toolUseId":"1","content":[{"type":"text","text":"ok"}],"structuredContent":[1]})",
  };
  for (const std::string& text : blocks) {
    SCOPED_TRACE(text);
    auto got = unmarshalContent(text);
    ASSERT_TRUE(got) << got.error().Text();
    // A single object decodes to a list of one, so callers handle objects and arrays alike.
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(encode(*got->front()), text);
  }
  auto list = unmarshalContent(R"([{"type":"text","text":"a"},{"type":"image","data":"AA=="}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  ASSERT_NE((*list)[1]->As<ImageContent>(), nullptr);
  // "AA==" decodes to one zero byte. The expected string is built by count, since a "\0" literal
  // taken as a C string would be empty.
  EXPECT_EQ((*list)[1]->As<ImageContent>()->Data.data, std::string(1, '\0'));
}

TEST(ContentDecoding, MissingMembersDecodeEmpty) {
  auto got = unmarshalContent(R"({"type":"text"})");
  ASSERT_TRUE(got);
  ASSERT_NE(got->front()->As<TextContent>(), nullptr);
  EXPECT_EQ(got->front()->As<TextContent>()->Text, "");
  // The text member belongs to another kind: it is read without an error, but the image block
  // doesn't keep it, as the re-encoded bytes show.
  got = unmarshalContent(R"({"type":"image","text":"ignored"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(encode(*got->front()), R"({"type":"image","mimeType":"","data":""})");
}

TEST(ContentDecoding, Errors) {
  struct Row {
    const char* name;
    std::string raw;
    ContentTypes allow;
    std::string want;
  };
  // An empty allow-list means no restriction, so "video" fails as unrecognized. With a list given,
  // the same input is reported as invalid. Errors from inside a tool_result gain the prefix
  // "tool_result nested content: ".
  const Row rows[] = {
      {"empty", "", {}, "nil content"},
      {"null", " null ", {}, "nil content"},
      {"null element", R"([{"type":"text"},null])", {}, "nil content"},
      {"unknown kind", R"({"type":"video"})", {}, R"(unrecognized content type "video")"},
      {"missing type", R"({"text":"x"})", {}, R"(unrecognized content type "")"},
      {"unknown kind under an allow-list", R"({"type":"video"})", kSamplingMessageContentTypes,
       R"(invalid content type "video")"},
      {"tool_use in a sampling result", R"({"type":"tool_use"})", kSamplingResultContentTypes,
       R"(invalid content type "tool_use")"},
      {"nested tool_use",
       R"({"type":"tool_result","content":[{"type":"tool_use"}]})", {},
       R"(tool_result nested content: invalid content type "tool_use")"},
      {"bad base64", R"({"type":"image","data":"***"})", {}, "illegal base64 data at input byte 0"},
      {"wrong member type", R"({"type":5})", {}, "cannot unmarshal number into field type of type string"},
      {"a member of another kind is still read", R"({"type":"text","size":"big"})", {},
       "cannot unmarshal string into field size of type int64"},
      {"nested list of the wrong type", R"({"type":"tool_result","content":{}})", {},
       "cannot unmarshal object into field content of type []wireContent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = unmarshalContent(row.raw, row.allow);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), row.want);
  }
  // The same block was refused above under kSamplingResultContentTypes, so the outcome depends on
  // the list passed in and not on the block.
  auto ok = unmarshalContent(R"({"type":"tool_use"})", kSamplingResultToolsContentTypes);
  EXPECT_TRUE(ok);

  // The nested failure stays inspectable.
  auto nested = unmarshalContent(R"({"type":"tool_result","content":[{"type":"x"}]})");
  ASSERT_FALSE(nested);
  // The outer error wraps exactly one cause, which callers can reach without parsing the message.
  EXPECT_EQ(nested.error().Unwrap().size(), 1u);
}

TEST(ContentDecoding, ToolResultReadOnItsOwnKeepsTheNestedAllowList) {
  ToolResultContent r;
  // json::Unmarshal returns an error value, so false means success. The input has no "type"
  // member, as the target already fixes the kind.
  ASSERT_FALSE(json::Unmarshal(R"({"toolUseId":"t","content":[{"type":"text","text":"ok"}]})", r));
  ASSERT_EQ(r.Content.size(), 1u);
  EXPECT_EQ(r.Content[0]->As<TextContent>()->Text, "ok");
  base::Error err = json::Unmarshal(R"({"content":[{"type":"tool_use"}]})", r);
  // Read this way, the error lacks the "tool_result nested content: " prefix that unmarshalContent
  // adds.
  EXPECT_EQ(err.Text(), R"(invalid content type "tool_use")");
}

// Block data is read with the engine's one base64 codec, in the standard
// alphabet: what it accepts is written back in its canonical form.
TEST(ContentDecoding, BinaryDataIsStandardBase64) {
  struct Row {
    const char* name;
    const char* data;
    const char* written;  // the block's "data" once written back, when accepted
    const char* error;    // the error text, when refused
  };
  // In "QR==" the two letters carry 010000 and 010001. The first eight bits make 0x41 and the last
  // four, 0001, are dropped, so writing the byte back gives "QQ==". The offsets in the errors
  // count from zero: in "YWJj ZA==" the space is at 4, and in "YWJjZA" the unfinished group starts
  // at 4.
  const Row rows[] = {
      {"canonical", "YWJjZA==", "YWJjZA==", nullptr},
      {"escaped line breaks", R"(YWJj\r\nZA==)", "YWJjZA==", nullptr},
      {"unused bits set", "QR==", "QQ==", nullptr},
      {"empty", "", "", nullptr},
      {"missing padding", "YWJjZA", nullptr, "illegal base64 data at input byte 4"},
      {"url alphabet", "-_-_", nullptr, "illegal base64 data at input byte 0"},
      {"space", "YWJj ZA==", nullptr, "illegal base64 data at input byte 4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The data is pasted into the JSON text unchanged, so the \r\n in the line-break row is a JSON
    // escape and reaches the base64 codec as real CR and LF characters.
    auto got = unmarshalContent(std::string(R"({"type":"audio","mimeType":"a/b","data":")") + row.data + "\"}");
    if (row.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), row.error);
      // Refused rows have a null written field, which must not reach the string concatenation
      // below.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(encode(*got->front()), std::string(R"({"type":"audio","mimeType":"a/b","data":")") + row.written + "\"}");
  }
}

}  // namespace
}  // namespace tavrin
