/*
 * Feeds JSON text to StreamReader through scripted byte sources and checks the values, the final
 * error and what the reader has buffered. The table tests turn a run into an Outcome and compare
 * it with the expected one, repeating the run with the input cut at different places, because
 * where a read ends must not change the result. ReadAll drives the reader through Next alone,
 * while ReadTaking mixes in Pending, Wait and Take. A source is used up by a run, so each run
 * builds a new one.
 */
#include <tavrin/json/stream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::json {
namespace {

// PieceSource hands out its data in the given pieces (a piece longer than
// the room offered is handed out over several reads).
class PieceSource : public ByteSource {
 public:
  explicit PieceSource(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  // Pieces of at most `size` bytes.
  static PieceSource Sized(std::string_view data, size_t size) {
    std::vector<std::string> pieces;
    // The last piece may be shorter: "12345" with size 2 gives "12", "34", "5". Size must be above
    // zero, or i would never advance. Empty data gives no pieces, so the first Read reports the
    // end.
    for (size_t i = 0; i < data.size(); i += size) pieces.emplace_back(data.substr(i, size));
    return PieceSource(std::move(pieces));
  }

  base::Result<size_t> Read(const base::Context&, std::span<char> buf) override {
    ++reads;
    // Empty pieces are skipped here because a returned 0 means end of input. The split tests do
    // create them, by cutting before the first byte and after the last.
    while (next_ < pieces_.size() && offset_ == pieces_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    // Nothing moves past this point, so later reads report the end again.
    if (next_ == pieces_.size()) return size_t{0};
    const std::string& p = pieces_[next_];
    // With room for 3 bytes and a piece of 5, this read gives 3 and the next gives the remaining
    // 2. An empty buf would also yield 0 and look like the end of input.
    size_t n = std::min(buf.size(), p.size() - offset_);
    std::copy_n(p.data() + offset_, n, buf.data());
    offset_ += n;
    return n;
  }

  int reads = 0;

 private:
  std::vector<std::string> pieces_;
  // Index of the piece being handed out; offset_ counts the bytes of that piece already given.
  size_t next_ = 0;
  size_t offset_ = 0;
};

// Equality covers both members, so a run that ends in the right error still fails if a value
// before it was lost or changed.
struct Outcome {
  std::vector<std::string> values;
  std::string error;  // "" for a clean end
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest finds this by argument-dependent lookup when it prints a mismatch, so it has to stay
// in the namespace of Outcome.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  for (const auto& v : o.values) os << "[" << v << "] ";
  return os << "error=" << o.error;
}

Outcome ReadAll(ByteSource& src, size_t chunk = StreamReader::kChunkSize) {
  StreamReader r(src, chunk);
  Outcome out;
  for (;;) {
    // Next has three answers: an error, a success holding nothing (the clean end), and a success
    // holding a value.
    auto v = r.Next(base::Context::Background());
    if (!v) {
      out.error = v.error().Message();
      // An error is final.
      auto again = r.Next(base::Context::Background());
      EXPECT_FALSE(again.has_value());
      // EXPECT_FALSE does not stop the function, so error() is read only once the second call is
      // known to have failed.
      if (!again) {
        EXPECT_EQ(again.error(), v.error());
      }
      return out;
    }
    if (!*v) return out;
    // Stored as a string of its own, since the Outcome outlives the reader, which is local to this
    // function.
    out.values.emplace_back(**v);
  }
}

// Reads input whole, split in two at every byte, and one byte at a time
// (with a tiny buffer, so values also straddle buffer growth and
// compaction); every way must give the same outcome.
void ExpectEverySplit(std::string_view input, const Outcome& want) {
  {
    PieceSource src({std::string(input)});
    EXPECT_EQ(ReadAll(src), want) << "whole";
  }
  // Both ends are included: "42" is read as "" and "42", "4" and "2", then "42" and "".
  for (size_t k = 0; k <= input.size(); ++k) {
    PieceSource src({std::string(input.substr(0, k)), std::string(input.substr(k))});
    // A failed ASSERT leaves only this helper, so one bad row reports its first failing split and
    // the caller goes on to the next row.
    ASSERT_EQ(ReadAll(src), want) << "split at " << k;
  }
  for (size_t chunk : {1, 3}) {
    PieceSource src = PieceSource::Sized(input, 1);
    EXPECT_EQ(ReadAll(src, chunk), want) << "bytewise, chunk " << chunk;
  }
}

// Values come back as the bytes of the input, with inner whitespace and escapes untouched. No
// separator is needed between them: "[1,-2]01 7" gives "[1,-2]", "0", "1" and "7", since no digit
// can follow a leading 0 within one number.
TEST(StreamReader, YieldsEachValueExactlyAtEverySplit) {
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> values;
  } rows[] = {
      {"empty", "", {}},
      {"only whitespace", " \t\r\n \n", {}},
      {"one object per line", "{\"a\":1}\n{\"b\":[true,false,null]}\n",
       {"{\"a\":1}", "{\"b\":[true,false,null]}"}},
      {"surrounding whitespace dropped, inner kept", "  \r\n\t{ \"k\" : [ 1 , 2 ] }\r\n",
       {"{ \"k\" : [ 1 , 2 ] }"}},
      {"pretty-printed over lines", "{\n  \"a\": {\n    \"b\": []\n  }\n}\n",
       {"{\n  \"a\": {\n    \"b\": []\n  }\n}"}},
      {"every scalar", "\"s\" -0.5e+10 0 12E-3 1.25 true false null",
       {"\"s\"", "-0.5e+10", "0", "12E-3", "1.25", "true", "false", "null"}},
      {"numbers end where a non-number byte begins", "[1,-2]01 7", {"[1,-2]", "0", "1", "7"}},
      {"top-level number at end of input", "42", {"42"}},
      {"values back to back", "{}[]\"\"{}", {"{}", "[]", "\"\"", "{}"}},
      {"escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\uD83D\ude00", "}]{"])",
       {R"(["\"\\\/\b\f\n\r\t\u00e9\uD83D\ude00", "}]{"])"}},
      {"non-ASCII and invalid UTF-8 bytes pass through", "\"h\xc3\xa9 \xff\xfe\"", {"\"h\xc3\xa9 \xff\xfe\""}},
      {"deep mix", R"({"a":[{"b":{}},[[],[{}]],{"c":"]"}],"d":-1})",
       {R"({"a":[{"b":{}},[[],[{}]],{"c":"]"}],"d":-1})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectEverySplit(row.input, Outcome{row.values, ""});
  }
}

// Input that stops too early is told apart from input that is wrong: "nul" is an unexpected EOF,
// "trux" an invalid character. "[01]" fails although 01 at top level is two values, because an
// array needs a comma between them. The last row shows that the message names the single offending
// byte, 0xC3, as U+00C3 and does not decode the two-byte character.
TEST(StreamReader, ReportsTruncationAndSyntaxErrorsAtEverySplit) {
  struct Row {
    std::string input;
    std::vector<std::string> values;  // delivered before the error
    std::string error;
  } rows[] = {
      {"{\"a\":1", {}, "unexpected EOF"},
      {"{\"a\":1}\n{\"b\"", {"{\"a\":1}"}, "unexpected EOF"},
      {"[1,", {}, "unexpected EOF"},
      {"\"abc", {}, "unexpected EOF"},
      {"\"ab\\u00", {}, "unexpected EOF"},
      {"tru", {}, "unexpected EOF"},
      {"-", {}, "unexpected EOF"},
      {"1.", {}, "unexpected EOF"},
      {"1e+", {}, "unexpected EOF"},
      {"x", {}, "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", {}, "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", {}, "invalid character '\"' after object key:value pair"},
      {"[1 2]", {}, "invalid character '2' after array element"},
      {"[01]", {}, "invalid character '1' after array element"},
      {"{1:2}", {}, "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", {}, "invalid character '}' looking for beginning of object key string"},
      {"[1,]", {}, "invalid character ']' looking for beginning of value"},
      {"[}", {}, "invalid character '}' looking for beginning of value"},
      {"{]", {}, "invalid character ']' looking for beginning of object key string"},
      {"[1}", {}, "invalid character '}' after array element"},
      {"trux", {}, "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", {}, "unexpected EOF"},
      {"fals3", {}, "invalid character '3' in literal false (expecting 'e')"},
      {"\"\\x\"", {}, "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", {}, "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", {}, "invalid character '\\n' in string literal"},
      {"-x", {}, "invalid character 'x' in numeric literal"},
      {"1.e5", {}, "invalid character 'e' after decimal point in numeric literal"},
      {"1e*", {}, "invalid character '*' in exponent of numeric literal"},
      {"1 }", {"1"}, "invalid character '}' looking for beginning of value"},
      {"'a'", {}, "invalid character '\\'' looking for beginning of value"},
      {"\xc3\xa9", {}, "invalid character '\u00c3' looking for beginning of value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    ExpectEverySplit(row.input, Outcome{row.values, row.error});
  }
}

TEST(StreamReader, SyntaxErrorKnowsItsOffset) {
  PieceSource src({"[1,", " x]"});
  StreamReader r(src);
  auto v = r.Next(base::Context::Background());
  ASSERT_FALSE(v);
  const SyntaxError* se = base::As<SyntaxError>(v.error());
  ASSERT_NE(se, nullptr);
  // The offset counts from zero over the whole input, not within a piece: "[1," fills 0 to 2, the
  // space is 3 and x is 4, though x is the second byte of its own piece.
  EXPECT_EQ(se->offset(), 4);
}

TEST(StreamReader, NestingLimitHasNoRecursion) {
  const size_t max = StreamReader::kMaxDepth;
  struct Row {
    const char* name;
    std::string input;
    std::string error;
  } rows[] = {
      {"arrays at the limit", std::string(max, '[') + std::string(max, ']'), ""},
      {"objects at the limit", [&] {
         std::string s;
         // For a limit of 2 this would build {"a":{"a":0}}. The 0 is needed because the innermost
         // key must have a value.
         for (size_t i = 0; i < max; ++i) s += "{\"a\":";
         s += "0";
         s.append(max, '}');
         return s;
       }(), ""},
      {"one deeper", std::string(max + 1, '[') + std::string(max + 1, ']'), "exceeded max depth"},
      {"far deeper, unclosed", std::string(10 * max, '['), "exceeded max depth"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cutting the input into pieces makes the reader carry its nesting depth from one read to the
    // next.
    PieceSource src = PieceSource::Sized(row.input, 777);
    Outcome want;
    // Input within the limit is one single value. Past the limit nothing is delivered, so
    // want.values stays empty.
    if (row.error.empty()) want.values.push_back(row.input);
    want.error = row.error;
    EXPECT_EQ(ReadAll(src), want);
  }
}

// "{}" is complete at its own last byte, so the reader asks for no more and a line feed in the
// next piece does not show. A number is complete only once the byte after it is seen, so "12"
// forces another read and '\r' shows.
TEST(StreamReader, BufferedByteShowsOnlyWhatWasAlreadyRead) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<char> want;
  } rows[] = {
      {"line feed in the same read", {"{}\n"}, '\n'},
      {"space in the same read", {"{} \n"}, ' '},
      {"next value in the same read", {"{}{}"}, '{'},
      {"read ends with the value", {"{}", "\n"}, std::nullopt},
      {"number's closing byte was needed", {"12", "\r\n"}, '\r'},
      {"number at end of input", {"12"}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PieceSource src(row.pieces);
    StreamReader r(src);
    auto v = r.Next(base::Context::Background());
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(r.BufferedByte(), row.want);
  }
}

// ReadTaking reads like ReadAll, but every value that Pending shows whole
// is taken with Take instead of Next, as a caller that recognises it would,
// waiting for input (Wait) first when nothing is pending; values are known
// from want. taken counts those.
Outcome ReadTaking(ByteSource& src, const std::vector<std::string>& want, size_t chunk, int& taken) {
  StreamReader r(src, chunk);
  Outcome out;
  for (;;) {
    std::string_view pending = r.Pending();
    if (pending.empty()) {
      // An error here is Next's to report, below.
      (void)r.Wait(base::Context::Background());
      pending = r.Pending();
    }
    // The count of values so far is the index of the next one expected, and it is checked before
    // it is used. A value only partly pending, such as "{" of "{}", does not match and is left to
    // Next.
    if (out.values.size() < want.size() && pending.starts_with(want[out.values.size()])) {
      const std::string& value = want[out.values.size()];
      // The pending view is read again just below, so this relies on Take leaving the buffered
      // bytes in place.
      r.Take(value.size());
      // The byte after it shows as it would after Next.
      EXPECT_EQ(r.BufferedByte(), pending.size() > value.size() ? std::optional<char>(pending[value.size()])
                                                                 : std::nullopt);
      out.values.push_back(value);
      ++taken;
      continue;
    }
    auto v = r.Next(base::Context::Background());
    if (!v) {
      out.error = v.error().Message();
      EXPECT_TRUE(r.Pending().empty()) << "nothing pending after an error";
      return out;
    }
    if (!*v) return out;
    out.values.emplace_back(**v);
  }
}

TEST(StreamReader, TakingWhatIsPendingGoesOnAsNextWould) {
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> values;
    std::string error;
  } rows[] = {
      {"lines", "{\"a\":1}\n{\"b\":[true]}\r\n  {}\n", {"{\"a\":1}", "{\"b\":[true]}", "{}"}, ""},
      {"values back to back", "{}[]\"\"{\"c\":\"]\"}", {"{}", "[]", "\"\"", "{\"c\":\"]\"}"}, ""},
      {"a number among them", "[1] 12 {}", {"[1]", "12", "{}"}, ""},
      {"cut short after a taken one", "{\"a\":1}\n{\"b\"", {"{\"a\":1}"}, "unexpected EOF"},
      {"syntax error after a taken one", "{}\n{x}", {"{}"},
       "invalid character 'x' looking for beginning of object key string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome want{row.values, row.error};
    // Shared by all runs of the row but checked only after the whole-input run, the one where a
    // complete value is sure to be pending. Without that check the test could pass with Next doing
    // all the work.
    int taken = 0;
    {
      PieceSource src({row.input});
      EXPECT_EQ(ReadTaking(src, row.values, StreamReader::kChunkSize, taken), want) << "whole";
      EXPECT_GT(taken, 0) << "whole";
    }
    for (size_t k = 0; k <= row.input.size(); ++k) {
      PieceSource src({row.input.substr(0, k), row.input.substr(k)});
      ASSERT_EQ(ReadTaking(src, row.values, StreamReader::kChunkSize, taken), want) << "split at " << k;
    }
    for (size_t chunk : {1, 3}) {
      PieceSource src = PieceSource::Sized(row.input, 2);
      EXPECT_EQ(ReadTaking(src, row.values, chunk, taken), want) << "in pairs, chunk " << chunk;
    }
  }
}

TEST(StreamReader, PassesOnTheSourceError) {
  struct Failing : ByteSource {
    base::Error err = base::New("read /dev/stdin: input/output error");
    int calls = 0;
    base::Result<size_t> Read(const base::Context&, std::span<char> buf) override {
      // The first read opens an array, so the reader must read again and meets the error in the
      // middle of a value. It must pass that error on and not report an unexpected EOF.
      if (calls++ == 0) {
        buf[0] = '[';
        return size_t{1};
      }
      return base::Unexpected(err);
    }
  } src;
  StreamReader r(src);
  auto v = r.Next(base::Context::Background());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), src.err);
}

TEST(StreamReader, HugeValuesInLinearTime) {
  // 64 MiB for each of the two large values. No clock is checked; rescanning from the start after
  // each read would show as a very slow run.
  constexpr size_t kBig = 64 << 20;
  std::string str;
  str.reserve(kBig + 2);
  str += '"';
  // The loop ends on the length of the string; i only picks the letter.
  for (size_t i = 0; str.size() < kBig; ++i) str += static_cast<char>('a' + i % 26);
  str += '"';
  std::string arr = "[";
  arr.reserve(kBig + 2);
  while (arr.size() < kBig) arr += "123456,-7.5e3,";
  // The repeated text ends in a comma, so a last element is needed before the bracket.
  arr += "0]";
  std::string input = str + "\n" + arr + "\n{}\n";

  // Irregular pieces so values and buffer boundaries never line up.
  std::vector<std::string> pieces;
  // Piece lengths run 1, 8, 57, 400, 2801, 19608, 37254 and so on, between 1 and 100003, so the
  // loop always advances. The step i += n uses the old n, the length just cut.
  for (size_t i = 0, n = 1; i < input.size(); i += n, n = n * 7 % 100003 + 1) {
    pieces.emplace_back(input.substr(i, n));
  }
  PieceSource src(std::move(pieces));
  StreamReader r(src);
  auto v = r.Next(base::Context::Background());
  ASSERT_TRUE(v && *v);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both huge strings.
  EXPECT_TRUE(**v == str);
  v = r.Next(base::Context::Background());
  ASSERT_TRUE(v && *v);
  EXPECT_TRUE(**v == arr);
  v = r.Next(base::Context::Background());
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "{}");
  v = r.Next(base::Context::Background());
  ASSERT_TRUE(v);
  // A success holding nothing: the line feed after "{}" is not taken for the start of another
  // value.
  EXPECT_FALSE(*v);
}

}  // namespace
}  // namespace tavrin::json
