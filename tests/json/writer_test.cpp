// Raw text the writer made itself: copied without a second scan, but still
// escaped in an HTML-safe scope, and never trusted once decoded.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace writertest {

struct Holder {
  json::RawMessage R;
};
constexpr auto JSONFields(json::Tag<Holder>) { return json::Fields(json::Field("r", &Holder::R)); }

TEST(RawCompact, CopiesTheWritersOwnTextAsItIs) {
  auto inner = json::Marshal(Holder{json::RawMessage(R"({"a": [1, "<x>"]})")});
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, R"({"r":{"a":[1,"<x>"]}})");

  json::Writer w;
  w.BeginArray();
  w.RawCompact(*inner);
  w.Raw(json::RawMessage::Compacted(*inner));
  w.EndArray();
  EXPECT_EQ(w.str(), "[" + *inner + "," + *inner + "]");

  // An HTML-safe scope escapes it as Raw would.
  json::Writer safe(json::WriteOptions{.html_safe = true});
  safe.RawCompact(*inner);
  EXPECT_EQ(safe.str(), R"({"r":{"a":[1,"\u003cx\u003e"]}})");
}

TEST(RawCompact, DecodedTextIsCompactedAgain) {
  // A compact-marked member that decoding overwrites holds the text as it
  // came, whitespace and all, and is compacted when written.
  Holder h{json::RawMessage::Compacted("1")};
  ASSERT_FALSE(json::Unmarshal(R"({"r": [ 1, 2 ]})", h));
  EXPECT_EQ(h.R.data, "[ 1, 2 ]");
  EXPECT_FALSE(h.R.compact);
  EXPECT_EQ(json::Marshal(h).value(), R"({"r":[1,2]})");
  // Whether text is marked compact is no part of its value.
  EXPECT_EQ(json::RawMessage::Compacted("[1,2]"), json::RawMessage("[1,2]"));
}

}  // namespace writertest
