/*
 * Checks the untyped side of the JSON library: text built call by call through Writer, text
 * checked and squeezed by Compact, and text read into a Value by Parse. Many tests are tables
 * whose rows run under SCOPED_TRACE, so a failure names its row. The same malformed or very deep
 * inputs go through more than one entry point, which ties Parse, Compact, Valid and Unmarshal to
 * the same verdict. Where an expected text is too large to spell out, it is built from smaller
 * pieces that other tests pin down.
 */
#include <tavrin/json/json.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <boost/json/monotonic_resource.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrin/json/stream.h>

namespace tavrin::json {
namespace {

// Builds depth openers followed by depth closers: Nested(3) gives "[[[]]]". The reserved size fits
// one-byte brackets; longer ones still work, since the string grows as needed.
std::string Nested(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  s.reserve(depth * 2);
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// {"k":{"k":...0...}} with depth objects.
std::string NestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
  // A number in the middle adds no level of its own, so the depth stays exact: depth 2 gives
  // {"k":{"k":0}}.
  s += "0";
  s.append(depth, '}');
  return s;
}

// Quotes one string with a fresh Writer, so no separator or earlier state can leak into the
// result. The returned text includes the surrounding quotes.
std::string WriteString(std::string_view s, bool html) {
  Writer w(WriteOptions{.html_safe = html});
  w.String(s);
  return w.Take();
}

// Pins the escaping of a single string with html_safe off and on. The two settings differ for the
// characters <, > and &; the separators U+2028 and U+2029 come out escaped under both.
TEST(WriterTest, StringEscaping) {
  struct Row {
    const char* name;
    std::string in;
    std::string plain;  // html_safe off
    std::string html;   // html_safe on
  };
  const Row rows[] = {
      {"ascii", "abc xyz~\x7f", "\"abc xyz~\x7f\"", "\"abc xyz~\x7f\""},
      {"quote and backslash", "a\"b\\c/", R"("a\"b\\c/")", R"("a\"b\\c/")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")"},
      {"html characters", "<a href=x>&amp;</a>", "\"<a href=x>&amp;</a>\"",
       R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")",
       R"("a\u2028b\u2029c")"},
      {"valid multibyte kept", "\u00e9\u20ac\U0001F600\uFFFD", "\"\u00e9\u20ac\U0001F600\uFFFD\"",
       "\"\u00e9\u20ac\U0001F600\uFFFD\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"empty", "", R"("")", R"("")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WriteString(row.in, false), row.plain);
    EXPECT_EQ(WriteString(row.in, true), row.html);
    // Long strings are read sixteen bytes at a time: the same bytes at every
    // place in and across those blocks, twice over.
    for (size_t before = 0; before <= 40; before++) {
      SCOPED_TRACE("after " + std::to_string(before) + " plain bytes");
      const std::string pad(before, 'p');
      // Seventeen bytes, one more than a block, so with an empty row the second copy sits one
      // place further along its block than the first. Starting with an ASCII digit, it also cannot
      // complete a truncated sequence before it.
      const std::string tail = "0123456789abcdefq";
      // Drops the outer quotes so that quoted pieces can be joined into one longer expectation. It
      // needs at least those two characters; the two quotes of an empty string give an empty body.
      auto inner = [](const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); };
      const std::string in = pad + row.in + tail + row.in + pad;
      EXPECT_EQ(WriteString(in, false),
                "\"" + pad + inner(row.plain) + tail + inner(row.plain) + pad + "\"");
      EXPECT_EQ(WriteString(in, true), "\"" + pad + inner(row.html) + tail + inner(row.html) + pad + "\"");
    }
  }
}

// A long text is written a part at a time (sixteen-byte blocks, a room that
// grows as the text is written): quoted, it must read as its pieces quoted
// one after another, wherever those parts begin and end.
TEST(WriterTest, LongTextsReadAsTheirPiecesQuotedInARow) {
  // No piece starts with a UTF-8 continuation byte. A piece that ends in a cut-off sequence
  // therefore stays invalid whatever follows it, and quoting the pieces separately gives the same
  // text as quoting them joined. A new piece has to keep to this.
  const std::string pieces[] = {"plain words ", "a\"b\\c/", "\n\r\t\b\f", std::string("\x00\x01\x1f", 3),
                                "<a href=x>&amp;</a>", "a\u2028b\u2029c", "\u00e9\u20ac\U0001F600",
                                "a\xff" "b", "\xe2\x82", "\xed\xa0\x80"};
  auto inner = [](const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); };
  for (bool html : {false, true}) {
    SCOPED_TRACE(html ? "html_safe" : "plain");
    std::string text;
    std::string want = "\"";
    // The fixed seed makes the run repeatable, and unsigned arithmetic wraps around by definition,
    // so the sequence is the same on each platform.
    uint32_t seed = 7;
    while (text.size() < 300000) {
      seed = seed * 1103515245 + 12345;
      // The index comes from the upper bits because the low bits of such a generator repeat after
      // a short cycle.
      const std::string& piece = pieces[(seed >> 16) % std::size(pieces)];
      // Mostly short runs of plain bytes between the pieces, now and then one
      // of many kilobytes.
      const std::string filler(seed % 16 == 0 ? (seed >> 8) % 40000 : (seed >> 8) % 41, 'p');
      text += filler + piece;
      // The expectation comes from the same function applied to short inputs. This test therefore
      // shows that long and short texts agree, while StringEscaping shows that the short ones are
      // right.
      want += filler + inner(WriteString(piece, html));
    }
    want += '"';
    EXPECT_EQ(WriteString(text, html), want);
  }
}

// A text made only of escapes is written at up to six times its size, after
// whatever the writer holds already.
TEST(WriterTest, TextsThatGrowWhenEscaped) {
  const std::string controls(100000, '\x01');
  std::string want = "[\"x\",\"";
  // One control byte becomes six characters, so 100000 bytes of input grow to 600000.
  for (size_t i = 0; i < controls.size(); i++) want += "\\u0001";
  want += "\",\"";
  // Here a quote and a newline, two bytes, turn into four characters, which gives a second growth
  // rate after the sixfold one.
  for (int i = 0; i < 50000; i++) want += "\\\"\\n";
  want += "\"]";
  std::string quotes;
  for (int i = 0; i < 50000; i++) quotes += "\"\n";
  Writer w(WriteOptions{});
  w.BeginArray();
  w.String("x");
  w.String(controls);
  w.String(quotes);
  w.EndArray();
  EXPECT_EQ(w.Take(), want);
}

// Fixes where plain digits give way to an exponent: 1e20 is written out in full and 1e21 is not,
// 1e-6 is written out and 1e-7 is not. Exponents carry an explicit sign and no leading zeros.
TEST(WriterTest, DoublesInShortestStandardLayout) {
  struct Row {
    double in;
    const char* want;
  };
  // The last row is a literal that no double can hold: 9007199254740993 is 2^53 + 1, which rounds
  // to the even neighbour before the writer sees it. The row for -0.0 shows that the sign of zero
  // is kept.
  const Row rows[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e22, "1.5e+22"},
      {1e100, "1e+100"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    Writer w;
    w.Double(row.in);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.str(), row.want);
  }
}

TEST(WriterTest, FloatsAndIntegers) {
  Writer w;
  w.BeginArray();
  w.Float(0.1f);
  w.Float(1e21f);
  w.Float(3.4028235e38f);
  w.Float(1e-7f);
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Int(0);
  w.EndArray();
  // A float is printed with the digits that identify it as a float: 0.1f stays 0.1, although
  // widened to double it would need 0.10000000149011612. The two integer extremes come out digit
  // for digit, which a detour through double would not allow.
  EXPECT_EQ(w.str(), "[0.1,1e+21,3.4028235e+38,1e-7,-9223372036854775808,18446744073709551615,0]");
}

// Failure is a state of the writer: the calls after a bad number are still made, and ok() is asked
// once at the end. Callers can therefore write a whole structure before checking.
TEST(WriterTest, NonFiniteNumbersFailWithFirstErrorKept) {
  struct Row {
    double in;
    const char* want;
  };
  const Row rows[] = {
      {std::nan(""), "unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "unsupported value: -Inf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    Writer w;
    w.BeginArray();
    w.Double(row.in);
    w.Double(std::nan(""));  // a second failure does not replace the first
    w.EndArray();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Text(), row.want);
  }
}

// The calls contain no commas or colons; the writer works them out, including after a closed
// container and after an empty one. Raw counts as one member value and loses its outer and inner
// whitespace.
TEST(WriterTest, StructureAndSeparators) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b<");
  w.Bool(true);
  w.Key("c");
  w.Raw(" { \"x\" : [ 1 , 2 ] } ");
  w.Key("d");
  w.String("e");
  w.EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(), R"({"a":[1,{},[],null],"b<":true,"c":{"x":[1,2]},"d":"e"})");
}

TEST(WriterTest, HtmlSafeScopeCoversStringsKeysAndRawThenRestores) {
  Writer w;
  w.BeginArray();
  w.String("<");
  {
    // The guard switches escaping on for this block and its destructor puts the former setting
    // back, so the closing brace is part of what is tested.
    Writer::HtmlSafeScope scope(w);
    EXPECT_TRUE(w.html_safe());
    w.BeginObject();
    w.Key("<k>");
    w.String("a&b");
    w.Key("raw");
    // The raw text mixes a bare < with an already escaped one. The bare one gains an escape and
    // the escaped one is left as it is, so nothing gets escaped twice.
    w.Raw("[\"<\\u003c>\", \"\u2028\"]");
    w.EndObject();
  }
  EXPECT_FALSE(w.html_safe());
  w.String(">");
  w.Raw("\"<&>\"");
  w.EndArray();
  EXPECT_EQ(w.str(),
            R"(["<",{"\u003ck\u003e":"a\u0026b","raw":["\u003c\u003c\u003e","\u2028"]},">","<&>"])");
}

TEST(WriterTest, InvalidRawFails) {
  Writer w;
  w.Raw("{\"a\":}");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "invalid raw JSON: invalid character '}' looking for beginning of value");
  // The text gained the prefix "invalid raw JSON: ", yet the SyntaxError can still be found
  // through As, so callers need not compare strings.
  EXPECT_NE(base::As<SyntaxError>(w.error()), nullptr);
}

// Order follows the UTF-8 bytes of the keys, not insertion: the empty key, then B (0x42), a
// (0x61), b, and é, whose first byte is 0xC3. The same holds inside the nested object. A double of
// 1.0 is written as 1.
TEST(WriteValueTest, KeysInByteOrderNumbersShortest) {
  Value v = {{"b", 1}, {"a", Array{2.5, nullptr, "x"}}, {"B", Object{{"z", true}, {"\u00e9", 1.0}, {"y", false}}},
             {"\u00e9", -0.0}, {"", static_cast<uint64_t>(18446744073709551615u)}};
  Writer w;
  WriteValue(w, v);
  EXPECT_EQ(w.str(), "{\"\":18446744073709551615,\"B\":{\"y\":false,\"z\":true,\"\u00e9\":1},"
                     "\"a\":[2.5,null,\"x\"],\"b\":1,\"\u00e9\":-0}");
}

TEST(WriteValueTest, DeepValueWritesWithoutRecursion) {
  Value v = Array{};
  Value* leaf = &v;
  for (int i = 0; i < 4999; ++i) {
    // The pointer to the innermost value stays good because a container is not touched again once
    // it has its single child. A second insertion higher up could move what leaf points to.
    leaf = &leaf->as_array().emplace_back(Object{});
    leaf = &leaf->as_object()["k"];
    *leaf = Array{};
  }
  Writer w;
  WriteValue(w, v);
  ASSERT_TRUE(w.ok());
  // The outermost [] gives 2 characters. Each round adds {"k": and } around a further [], which is
  // 5 + 1 + 2 = 8, so the total is 39994. Two levels per round plus the first make 9999, just
  // inside the limit.
  EXPECT_EQ(w.str().size(), 2 + 4999 * 8u);
  EXPECT_TRUE(Valid(w.str()));  // 9999 levels
  EXPECT_EQ(*Parse(w.str()), v);
}

// Compacting copies tokens as they stand: 2.5e3 is not rewritten, escapes are not decoded, and an
// invalid byte survives, whereas Writer::String would replace it.
TEST(CompactTest, RemovesWhitespaceOutsideStringsOnly) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  // The last row holds a string that is one escaped backslash. Taking its closing quote for an
  // escaped one would treat the following separator as string content and keep its spaces.
  const Row rows[] = {
      {"object", " {\n\t\"a\" : [ 1 , 2.5e3 ] ,\r\n \"b\" : { } } ", R"({"a":[1,2.5e3],"b":{}})"},
      {"strings keep spaces and escapes", R"([ "a b" , "\u003c \" \\ " , "<&>" ])",
       R"(["a b","\u003c \" \\ ","<&>"])"},
      {"scalar", "  true ", "true"},
      {"invalid utf-8 kept", "[ \"\xff\" ]", "[\"\xff\"]"},
      {"escaped quote before space", R"([ "\\" , "x" ])", R"(["\\","x"])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = Compact(row.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, row.want);
  }
}

// The whole input has to be one value, unlike Parse, which stops after the first. In [01] the 0 is
// already a complete number, so the 1 is reported as following an array element.
TEST(CompactTest, RejectsAnythingButOneValue) {
  struct Row {
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = Compact(row.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), row.want);
    EXPECT_FALSE(Valid(row.in));
  }
}

TEST(CompactTest, HtmlSafeAppend) {
  // Starting from a non-empty string shows that the result is added behind what is there and does
  // not replace it.
  std::string out = "x";
  ASSERT_TRUE(AppendCompact(out, " [\"<a>&\u2028\u2029\"] ", true).IsNil());
  EXPECT_EQ(out, R"(x["\u003ca\u003e\u0026\u2028\u2029"])");
  EXPECT_FALSE(AppendCompact(out, "[", true).IsNil());
  EXPECT_EQ(out, R"(x["\u003ca\u003e\u0026\u2028\u2029"])");  // unchanged on failure
}

// Parse stores a number as a double even when it is written as an integer, so readers of a parsed
// Value can use as_double without looking at the kind.
TEST(ParseTest, NumbersBecomeDoubles) {
  auto v = Parse(R"({"i":1,"neg":-0,"big":9223372036854775808,"huge":123456789012345678901234567890,"f":0.5})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  const Object& o = v->as_object();
  for (const auto& kv : o) {
    SCOPED_TRACE(std::string(kv.key()));
    EXPECT_TRUE(kv.value().is_double());
  }
  EXPECT_EQ(o.at("i").as_double(), 1.0);
  // Checked through the sign bit because -0.0 == 0.0 holds, so a comparison would not notice a
  // lost sign.
  EXPECT_TRUE(std::signbit(o.at("neg").as_double()));
  EXPECT_EQ(o.at("big").as_double(), 9223372036854775808.0);
  EXPECT_EQ(o.at("huge").as_double(), 1.2345678901234568e29);
}

TEST(ParseTest, FirstValueOnlyAfterLeadingWhitespace) {
  for (std::string_view text : {" \n\t\r{\"a\":[true,false,null]} trailing garbage", "{\"a\":[true,false,null]}{"}) {
    SCOPED_TRACE(text);
    auto v = Parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(*v, (Value{{"a", Array{true, false, nullptr}}}));
  }
  // The number ends at the first byte that cannot continue it, and that byte is not an error here.
  // Compact would reject the same text.
  auto n = Parse("123abc");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->as_double(), 123);
}

TEST(ParseTest, StringsDecodeLikeAStandardReader) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"escapes", R"("\"\\\/\b\f\n\r\t\u0041\u00e9")", "\"\\/\b\f\n\r\tA\u00e9"},
      {"surrogate pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"lone high surrogate", R"("\ud83dx")", "\uFFFDx"},
      {"lone low surrogate", R"("\ude00")", "\uFFFD"},
      {"high then non-low escape", R"("\ud83d\u0041")", "\uFFFDA"},
      {"invalid utf-8 bytes", "\"a\xff\xfe" "b\"", "a\uFFFD\uFFFDb"},
      {"truncated sequence", "\"\xe2\x82x\"", "\uFFFD\uFFFDx"},
      {"valid utf-8 kept", "\"\u00e9\U0001F600\"", "\u00e9\U0001F600"},
      {"nul escape", R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = Parse(row.in);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(std::string_view(v->as_string()), row.want);
  }
}

TEST(ParseTest, IntoGivenStorage) {
  // Nested containers, a long string (outside the inline size) and an escaped one.
  const std::string text = R"({"a":[1,{"long":"a string longer than any inline one","e":"x\ny"}],"b":null})";
  // Declared before the value that uses it, so that it is destroyed later. The value holds a plain
  // pointer to this storage and does not keep it alive.
  boost::json::monotonic_resource arena;
  auto v = Parse(text, &arena);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->storage().get(), &arena);
  // Checks a nested container as well, since a child built in default storage would be missed by
  // looking at the root alone.
  EXPECT_EQ(v->as_object().at("a").as_array().storage().get(), &arena);
  EXPECT_EQ(*v, *Parse(text));
  auto bad = Parse("[1,", &arena);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), Parse("[1,").error().Text());
}

TEST(ParseTest, DuplicateKeysLaterWins) {
  auto v = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  // The repeated key replaces the earlier entry instead of adding one, so three members in the
  // text leave two in the object.
  EXPECT_EQ(v->as_object().size(), 2u);
  EXPECT_EQ(v->as_object().at("a").as_double(), 3);
}

TEST(ParseTest, SyntaxErrors) {
  struct Row {
    std::string in;
    std::string want;
  };
  // Input that stops too early has one message wherever it stops. Otherwise the message quotes the
  // offending byte: control characters and quotes are shown escaped, and a byte above ASCII is
  // shown as the character with that number, so 0xFF appears as U+00FF.
  const Row rows[] = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\u00ff' looking for beginning of value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto v = Parse(row.in);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), row.want);
    EXPECT_NE(base::As<SyntaxError>(v.error()), nullptr);
    // Skipping a value (Compact checks it that way) and reading members
    // by key report the same.
    auto compacted = Compact(row.in);
    ASSERT_FALSE(compacted.has_value());
    EXPECT_EQ(compacted.error().Text(), row.want);
    std::map<std::string, RawMessage> members;
    // Several inputs start with an array or a scalar, which would not fit a map either. Expecting
    // the syntax message shows that it takes precedence over the type mismatch.
    EXPECT_EQ(Unmarshal(row.in, members).Text(), row.want);
  }
}

TEST(ParseTest, SyntaxErrorOffset) {
  auto v = Parse("[1, 2, x]");
  ASSERT_FALSE(v.has_value());
  const SyntaxError* se = base::As<SyntaxError>(v.error());
  ASSERT_NE(se, nullptr);
  // Counts the bytes before the offending one: "[1, 2, " is seven long, so x is at 7.
  EXPECT_EQ(se->offset(), 7);
}

// Too large and too small are treated differently: 1e400 is refused with the number's own text,
// while 1e-400 quietly becomes zero and keeps its sign.
TEST(ParseTest, OutOfRangeNumbers) {
  auto v = Parse("[1e400]");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "cannot unmarshal number 1e400 into a value of type double");
  auto tiny = Parse("[1e-400, -1e-400]");
  ASSERT_TRUE(tiny.has_value()) << tiny.error().Text();
  EXPECT_EQ(tiny->as_array()[0].as_double(), 0.0);
  EXPECT_TRUE(std::signbit(tiny->as_array()[1].as_double()));
}

TEST(ParseTest, NestingLimit) {
  struct Row {
    const char* name;
    std::string in;
    bool ok;
  };
  // The limit of 10000 levels is inclusive and counts arrays and objects alike; the 0 inside the
  // nested objects does not count. The rows with 100000 levels check that input far beyond the
  // limit ends in the same ordinary error.
  const Row rows[] = {
      {"arrays at the limit", Nested(10000), true},
      {"objects at the limit", NestedObjects(10000), true},
      {"one past the limit", Nested(10001), false},
      {"far past the limit", Nested(100000), false},
      {"objects far past the limit", NestedObjects(100000), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = Parse(row.in);
    EXPECT_EQ(v.has_value(), row.ok);
    EXPECT_EQ(Valid(row.in), row.ok);
    EXPECT_EQ(Compact(row.in).has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(v.error().Text(), "exceeded max depth");
    }
  }
}

}  // namespace
}  // namespace tavrin::json
