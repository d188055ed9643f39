// Raw text the writer made itself: copied without a second scan, but still
// escaped in an HTML-safe scope, and never trusted once decoded.
#include <gtest/gtest.h>

#include <string>

#include <tavrin/json/json.h>

namespace writertest {

struct Holder {
  tavrin::json::RawMessage R;
};
constexpr auto JSONFields(tavrin::json::Tag<Holder>) { return tavrin::json::Fields(tavrin::json::Field("r", &Holder::R)); }

TEST(RawCompact, CopiesTheWritersOwnTextAsItIs) {
  auto inner = tavrin::json::Marshal(Holder{tavrin::json::RawMessage(R"({"a": [1, "<x>"]})")});
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, R"({"r":{"a":[1,"<x>"]}})");

  tavrin::json::Writer w;
  w.BeginArray();
  w.RawCompact(*inner);
  w.Raw(tavrin::json::RawMessage::Compacted(*inner));
  w.EndArray();
  EXPECT_EQ(w.str(), "[" + *inner + "," + *inner + "]");

  // An HTML-safe scope escapes it as Raw would.
  tavrin::json::Writer safe(tavrin::json::WriteOptions{.html_safe = true});
  safe.RawCompact(*inner);
  EXPECT_EQ(safe.str(), R"({"r":{"a":[1,"\u003cx\u003e"]}})");
}

// In an HTML-safe scope the writer's own text gets exactly the escapes Raw
// gives it, wherever the bytes to escape stand.
TEST(RawCompact, EscapesForHTMLAsRawDoes) {
  const std::string long_run(40, 'a');
  const char* rows[] = {
      R"("<")",
      R"({"a&b":[">","x<y>z&w"]})",
      "[\"\xE2\x80\xA8\",\"\xE2\x80\xA9 tail\"]",  // U+2028, U+2029
      "\"\xE2\x82\xAC \xE2\x80\xA0\"",  // other code points after 0xE2
      "\"\xE2\x80\"",  // cut short at the end
      R"("\\<\"&")",  // next to escapes
  };
  for (std::string text : rows) {
    for (const std::string& pad : {std::string(), long_run}) {
      // Padding moves the bytes to escape across the sixteen-byte blocks.
      std::string padded = text.front() == '"' ? "\"" + pad + text.substr(1) : text;
      SCOPED_TRACE(padded);
      tavrin::json::Writer raw(tavrin::json::WriteOptions{.html_safe = true});
      raw.Raw(std::string_view(padded));
      ASSERT_TRUE(raw.ok());
      tavrin::json::Writer compact(tavrin::json::WriteOptions{.html_safe = true});
      compact.RawCompact(padded);
      EXPECT_EQ(compact.str(), raw.str());
    }
  }
}

TEST(RawCompact, AdoptedTextIsTakenOnlyWhenItIsTheWholeOutput) {
  const std::string text = R"({"a":[1,"<x>"]})";
  {
    SCOPED_TRACE("fresh writer: the text itself becomes the output");
    tavrin::json::Writer w;
    w.Reserve(16);
    std::string given = text + std::string(64, ' ');  // past any inline size
    given.resize(text.size());
    const char* bytes = given.data();
    w.AdoptRawCompact(std::move(given));
    EXPECT_EQ(w.str(), text);
    EXPECT_EQ(w.str().data(), bytes);
    w.Null();  // the writer goes on after it as after any value
    EXPECT_EQ(w.str(), text + ",null");
  }
  {
    SCOPED_TRACE("inside an array: copied after a comma");
    tavrin::json::Writer w;
    w.BeginArray();
    w.Null();
    w.AdoptRawCompact(std::string(text));
    w.EndArray();
    EXPECT_EQ(w.str(), "[null," + text + "]");
  }
  {
    SCOPED_TRACE("HTML-safe: escaped as RawCompact does");
    tavrin::json::Writer w(tavrin::json::WriteOptions{.html_safe = true});
    w.AdoptRawCompact(std::string(text));
    EXPECT_EQ(w.str(), R"({"a":[1,"\u003cx\u003e"]})");
  }
}

TEST(RawCompact, DecodedTextIsCompactedAgain) {
  // A compact-marked member that decoding overwrites holds the text as it
  // came, whitespace and all, and is compacted when written.
  Holder h{tavrin::json::RawMessage::Compacted("1")};
  ASSERT_FALSE(tavrin::json::Unmarshal(R"({"r": [ 1, 2 ]})", h));
  EXPECT_EQ(h.R.data, "[ 1, 2 ]");
  EXPECT_FALSE(h.R.compact);
  EXPECT_EQ(tavrin::json::Marshal(h).value(), R"({"r":[1,2]})");
  // Whether text is marked compact is no part of its value.
  EXPECT_EQ(tavrin::json::RawMessage::Compacted("[1,2]"), tavrin::json::RawMessage("[1,2]"));
}

}  // namespace writertest
