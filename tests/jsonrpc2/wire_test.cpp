/*
 * Checks the values that messages are made of: ids, their JSON form, and errors with codes. The id
 * tests go from comparison and printing to MakeID, which turns a decoded JSON value into an id,
 * and IDToJSON, which turns an id back into a value. The error tests then show that matching goes
 * by code and pin the code and text of the named error values.
 */
#include <tavrin/jsonrpc2/wire.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include <tavrin/base/format.h>
#include <tavrin/json/json.h>

namespace tavrin::jsonrpc2 {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ID, IntegerAndStringIdsDiffer) {
  EXPECT_EQ(ID::Int64(1), ID::Int64(1));
  EXPECT_EQ(ID::String("1"), ID::String("1"));
  EXPECT_EQ(ID(), ID());
  EXPECT_NE(ID::Int64(1), ID::String("1"));
  EXPECT_NE(ID::Int64(0), ID());
  EXPECT_NE(ID::String(""), ID());
  EXPECT_TRUE(ID::Int64(0).IsValid());
  EXPECT_FALSE(ID().IsValid());

  // The set needs hashing that agrees with equality: an equal id built separately must be found
  // again, while 1 and "1" stay two entries.
  std::unordered_set<ID> set{ID::Int64(1), ID::String("1"), ID()};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.count(ID::Int64(1)), 1u);
  EXPECT_EQ(set.count(ID::String("1")), 1u);
  EXPECT_EQ(set.count(ID::Int64(2)), 0u);
}

// The verb applies to the value inside the braces. So %q quotes a string but reads an integer as a
// character code: 65 gives 'A', and the unprintable 1 gives '\x01'.
TEST(ID, Formatting) {
  struct Row {
    const char* format;
    ID id;
    std::string want;
  } rows[] = {
      {"%v", ID::Int64(7), "{7}"},
      {"%v", ID::Int64(-3), "{-3}"},
      {"%v", ID::String("abc"), "{abc}"},
      {"%v", ID(), "{<nil>}"},
      {"%s", ID::String("abc"), "{abc}"},
      {"%q", ID::String("abc"), "{\"abc\"}"},
      {"%q", ID::String("a\"b"), "{\"a\\\"b\"}"},
      {"%q", ID::Int64(65), "{'A'}"},
      {"%q", ID::Int64(1), "{'\\x01'}"},
      {"%q", ID(), "{<nil>}"},
      {"request ID %v already in use", ID::Int64(5), "request ID {5} already in use"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(base::Sprintf(row.format, row.id), row.want);
  }
}

TEST(MakeID, FromDecodedValues) {
  struct Row {
    const char* json;
    ID want;
  } rows[] = {
      {"null", ID()},
      {"1", ID::Int64(1)},
      {"0", ID::Int64(0)},
      {"1.9", ID::Int64(1)},
      {"-1.9", ID::Int64(-1)},
      {"2.0", ID::Int64(2)},
      {"\"1\"", ID::String("1")},
      {"\"\"", ID::String("")},
      {"-9223372036854775808", ID::Int64(kMin)},
      // Beyond the int64 range: saturates (the double nearest 2^63 - 1 is 2^63).
      {"9223372036854775807", ID::Int64(kMax)},
      {"1e300", ID::Int64(kMax)},
      {"-1e300", ID::Int64(kMin)},
      // Above 2^53 the id has already become the nearest double.
      {"9007199254740993", ID::Int64(9007199254740992)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    // Parsing comes first and may already round: 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so MakeID starts from 9007199254740992.
    auto v = json::Parse(row.json);
    ASSERT_TRUE(v) << v.error().Text();
    auto id = MakeID(*v);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, row.want) << base::Sprintf("%v", *id);
  }
}

// In C++ a plain cast of NaN or of a double outside the int64 range is undefined, so the results
// are pinned down here. 2^63 is one past kMax and must become kMax; -2^63 is kMin itself.
TEST(MakeID, OutOfRangeDoublesAreDefined) {
  EXPECT_EQ(MakeIDFromDouble(std::nan("")), 0);
  EXPECT_EQ(MakeIDFromDouble(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(MakeIDFromDouble(-std::numeric_limits<double>::infinity()), kMin);
  EXPECT_EQ(MakeIDFromDouble(9223372036854775808.0), kMax);
  EXPECT_EQ(MakeIDFromDouble(-9223372036854775808.0), kMin);
  // Doubles just above -2^63 are 1024 apart, so the next one toward zero is kMin + 1024. It must
  // convert exactly and not be pulled to the limit.
  EXPECT_EQ(MakeIDFromDouble(std::nextafter(-9223372036854775808.0, 0.0)), -9223372036854774784);
  EXPECT_EQ(MakeIDFromDouble(-0.5), 0);
}

TEST(MakeID, WrongTypesWrapParseError) {
  struct Row {
    const char* json;
    const char* want;
  } rows[] = {
      {"true", "parse error: invalid ID type bool"},
      {"{}", "parse error: invalid ID type object"},
      {"[1]", "parse error: invalid ID type array"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    auto v = json::Parse(row.json);
    ASSERT_TRUE(v);
    auto id = MakeID(*v);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), row.want);
    // The detail about the type is added around ErrParse, so a caller can still recognise a parse
    // error whichever type was found.
    EXPECT_TRUE(base::Is(id.error(), ErrParse));
  }
}

TEST(IDToJSON, WritesTheValueThatMakeIDReadsBack) {
  struct Row {
    ID id;
    const char* json;
  } rows[] = {
      {ID(), "null"},
      {ID::Int64(0), "0"},
      {ID::Int64(kMin), "-9223372036854775808"},
      {ID::Int64(kMax), "9223372036854775807"},
      {ID::String("1"), R"("1")"},
      {ID::String(""), R"("")"},
      {ID::String("a\"b"), R"("a\"b")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    json::Value v = IDToJSON(row.id);
    EXPECT_EQ(json::Marshal(v).value_or("(error)"), row.json);
    // MakeID gets the Value itself, not the written text, so kMax returns without passing through
    // the parser, which would round it to a double.
    auto back = MakeID(v);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, row.id);
  }
}

TEST(WireError, MatchesByCodeOnly) {
  base::Error other = NewWireError(-32601, "no such thing");
  EXPECT_EQ(other.Text(), "no such thing");
  EXPECT_TRUE(base::Is(other, ErrMethodNotFound));
  EXPECT_TRUE(base::Is(base::Errorf("outer: %w", other), ErrMethodNotFound));
  EXPECT_FALSE(base::Is(other, ErrInvalidParams));
  EXPECT_FALSE(base::Is(ErrNotHandled, ErrMethodNotFound));
  // The same text without a code must not match, just as a different text with the same code does
  // match above.
  EXPECT_FALSE(base::Is(base::New("method not found"), ErrMethodNotFound));
  // Through joined errors too.
  base::Error joined = base::Join({base::New("a"), base::Errorf("b: %w", ErrInvalidParams)});
  EXPECT_TRUE(base::Is(joined, ErrInvalidParams));
}

TEST(WireError, EngineErrorValues) {
  struct Row {
    const base::Error* err;
    int64_t code;
    const char* text;
  } rows[] = {
      {&ErrParse, -32700, "parse error"},
      {&ErrInvalidRequest, -32600, "invalid request"},
      {&ErrMethodNotFound, -32601, "method not found"},
      {&ErrInvalidParams, -32602, "invalid params"},
      {&ErrInternal, -32603, "internal error"},
      {&ErrUnknown, -32001, "unknown error"},
      {&ErrClientClosing, -32003, "client is closing"},
      {&ErrServerClosing, -32004, "server is closing"},
      {&ErrRejected, -32005, "rejected by transport"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.err->Text(), row.text);
    const auto* we = base::As<WireError>(*row.err);
    ASSERT_NE(we, nullptr);
    EXPECT_EQ(we->Code, row.code);
  }
  EXPECT_EQ(ErrNotHandled.Text(), "JSON RPC not handled");
  EXPECT_EQ(base::As<WireError>(ErrNotHandled), nullptr);
  EXPECT_EQ(ErrEOF.Text(), "EOF");
}

}  // namespace
}  // namespace tavrin::jsonrpc2
