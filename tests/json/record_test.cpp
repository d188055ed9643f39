/*
 * Checks how C++ structs map to and from JSON text. A type takes part by having a JSONFields
 * overload that lists its members, a JSONEnum table of names, or its own EncodeJSON and DecodeJSON
 * functions. Most tests send a value through Marshal or Unmarshal and compare the resulting text,
 * so the order in a field list matters as much as the values. The sections build on one another:
 * reading rules and errors first, then omission, embedding, schema data, hooks, depth limits and
 * finally stored weather answers.
 */
#include <tavrin/json/record.h>

#include <array>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrin/json/stream.h>

namespace recordtest {

// The comparison operator lets tests check a decoded record as a whole instead of member by
// member.
struct Inner {
  std::string A;
  int64_t B = 0;
  bool operator==(const Inner&) const = default;
};
// The overload is selected by Tag<Inner>, so the description can be had without an Inner object.
// Because b is omitempty, a B of 0 leaves no trace, and Inner{} is written as {"a":""}; several
// expectations below rely on that.
constexpr auto JSONFields(tavrin::json::Tag<Inner>) {
  return tavrin::json::Fields(tavrin::json::Field("a", &Inner::A), tavrin::json::Field("b", &Inner::B, tavrin::json::omitempty));
}

// One member of every kind, for the reading rules.
struct All {
  std::string S;
  int64_t I = 0;
  // The narrow integers have their own range checks: 255 fits and 256 does not, and for the signed
  // one below -128 fits and -129 does not.
  uint8_t U8 = 0;
  int8_t I8 = 0;
  uint64_t U = 0;
  double D = 0;
  float F = 0;
  bool B = false;
  std::vector<std::string> L;
  std::optional<std::string> O;
  // A shared record may have other owners, so decoding into it follows its own rule, checked in
  // SharedRecordIsNeverWrittenThrough.
  std::shared_ptr<Inner> P;
  // Can tell an absent list from an empty one, which the plain vector L cannot.
  std::optional<std::vector<int64_t>> OL;
  // The size is fixed by the type, so surplus elements in the text are dropped and missing ones
  // are set to zero.
  std::array<int64_t, 2> A2{};
  tavrin::json::Value V;
  tavrin::json::RawMessage R;
  std::map<std::string, int64_t> M;
  Inner In;
};
// Members are written in this order. kPrefilledJSON lists them in the same order, and Want depends
// on that.
constexpr auto JSONFields(tavrin::json::Tag<All>) {
  return tavrin::json::Fields(
      tavrin::json::Field("s", &All::S), tavrin::json::Field("i", &All::I), tavrin::json::Field("u8", &All::U8),
      tavrin::json::Field("i8", &All::I8), tavrin::json::Field("u", &All::U), tavrin::json::Field("d", &All::D),
      tavrin::json::Field("f", &All::F), tavrin::json::Field("b", &All::B), tavrin::json::Field("l", &All::L),
      tavrin::json::Field("o", &All::O), tavrin::json::Field("p", &All::P), tavrin::json::Field("ol", &All::OL),
      tavrin::json::Field("a2", &All::A2), tavrin::json::Field("v", &All::V), tavrin::json::Field("r", &All::R),
      tavrin::json::Field("m", &All::M), tavrin::json::Field("in", &All::In));
}

// Gives most members a value unlike their default, so a test can tell a member that was left alone
// from one that was reset. U8, I8, U and F stay at zero.
All Prefilled() {
  All a;
  a.S = "keep";
  a.I = 7;
  a.D = 1.5;
  a.B = true;
  a.L = {"x", "y"};
  a.O = "o";
  a.P = std::make_shared<Inner>(Inner{"pa", 1});
  a.OL = std::vector<int64_t>{1};
  a.A2 = {1, 2};
  a.V = "v";
  a.R = tavrin::json::RawMessage("[0]");
  a.M = {{"k", 1}};
  a.In = Inner{"ia", 2};
  return a;
}

// Has to equal the encoding of Prefilled() byte for byte, in member order. The row named "nothing"
// compares the two, so a change to either needs the matching change here.
constexpr const char* kPrefilledJSON =
    R"({"s":"keep","i":7,"u8":0,"i8":0,"u":0,"d":1.5,"f":0,"b":true,"l":["x","y"],"o":"o",)"
    R"("p":{"a":"pa","b":1},"ol":[1],"a2":[1,2],"v":"v","r":[0],"m":{"k":1},"in":{"a":"ia","b":2}})";

// Splices members into the prefilled record's JSON form: {"s":"keep",...} with
// the named members replaced.
std::string Want(std::map<std::string, std::string> replace) {
  auto v = tavrin::json::Parse(kPrefilledJSON);
  // Iterating this object follows the order of the parsed text, which keeps the rebuilt members in
  // the order Marshal uses.
  tavrin::json::Object o = v->as_object();
  std::string out = "{";
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out += ',';
    first = false;
    out += '"' + std::string(kv.key()) + "\":";
    // A replacement is pasted in verbatim, so it has to be compact JSON already. A name that the
    // prefilled record does not have is never looked up and has no effect.
    auto it = replace.find(std::string(kv.key()));
    if (it != replace.end()) {
      out += it->second;
    } else {
      tavrin::json::Writer w;
      // Parsing turned the numbers into doubles, but the shortest form brings back the same text:
      // 7 is read as 7.0 and written as 7.
      tavrin::json::WriteValue(w, kv.value());
      out += w.str();
    }
  }
  return out + "}";
}

// Each row decodes into a prefilled record, which shows what happens to earlier contents. A record
// is merged, so two "in" members setting a and b leave both set. A list is replaced by the later
// one. A map keeps its entries and adds or overwrites those named.
TEST(UnmarshalTest, ReadingRules) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;  // the record re-encoded
  };
  // Null does not mean the same for each kind of member. Numbers, strings, booleans, fixed arrays
  // and plain records keep what they had. Lists and maps become empty, optionals and shared
  // records become absent, a Value becomes null, and a RawMessage holds the text null.
  const Row rows[] = {
      {"nothing", "{}", Want({})},
      {"exact names", R"({"s":"new","i":-3,"d":2})", Want({{"s", "\"new\""}, {"i", "-3"}, {"d", "2"}})},
      {"names differing in case do not match", R"({"S":"new","I":3})", Want({})},
      {"unknown members skipped", R"({"zz":{"a":[1,{"b":null}],"c":"\u0041"},"s":"new","yy":[]})",
       Want({{"s", "\"new\""}})},
      {"repeated member: later wins", R"({"s":"a","i":1,"s":"b","i":2})", Want({{"s", "\"b\""}, {"i", "2"}})},
      {"repeated record member decodes into the same record", R"({"in":{"a":"x"},"in":{"b":5}})",
       Want({{"in", R"({"a":"x","b":5})"}})},
      {"list decoded again is replaced", R"({"l":["a","b","c"],"l":["d"]})", Want({{"l", R"(["d"])"}})},
      {"leading whitespace, first value only", " \r\n\t{\"s\":\"a\"} {\"s\":\"b\"}", Want({{"s", "\"a\""}})},
      {"bytes after the value not examined", "{\"s\":\"a\"}\x01garbage{", Want({{"s", "\"a\""}})},
      {"null sets nothing",
       R"({"s":null,"i":null,"d":null,"b":null,"in":null,"a2":null,"l":null,"o":null,"p":null,"ol":null,"m":null,"v":null,"r":null})",
       Want({{"l", "[]"}, {"o", "null"}, {"p", "null"}, {"ol", "null"}, {"m", "{}"}, {"v", "null"},
             {"r", "null"}})},
      {"empty list into optional list", R"({"ol":[]})", Want({{"ol", "[]"}})},
      {"numbers into a value become doubles", R"({"v":{"x":1,"y":[2,3.5,-0]}})",
       Want({{"v", R"({"x":1,"y":[2,3.5,-0]})"}})},
      {"integer edges", R"({"i":-9223372036854775808,"u":18446744073709551615,"u8":255,"i8":-128})",
       Want({{"i", "-9223372036854775808"}, {"u", "18446744073709551615"}, {"u8", "255"}, {"i8", "-128"}})},
      {"minus zero into an integer", R"({"i":-0})", Want({{"i", "0"}})},
      {"double underflow reads as zero", R"({"d":1e-400})", Want({{"d", "0"}})},
      {"float", R"({"f":0.1})", Want({{"f", "0.1"}})},
      {"fixed array: extra dropped", R"({"a2":[5,6,7]})", Want({{"a2", "[5,6]"}})},
      {"fixed array: missing zeroed", R"({"a2":[5]})", Want({{"a2", "[5,0]"}})},
      {"map entries added and replaced", R"({"m":{"k":2,"n":3}})", Want({{"m", R"({"k":2,"n":3})"}})},
      {"escaped key matches", R"({"\u0073":"esc"})", Want({{"s", "\"esc\""}})},
      {"shared record decoded into", R"({"p":{"b":9}})", Want({{"p", R"({"a":"pa","b":9})"}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so nothing decoded by one row reaches the next.
    All a = Prefilled();
    tavrin::base::Error err = tavrin::json::Unmarshal(row.in, a);
    ASSERT_TRUE(err.IsNil()) << err.Text();
    // Encoding the whole record also catches changes to members that the row never mentioned.
    auto got = tavrin::json::Marshal(a);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, row.want);
  }
}

// Looks at the kind directly because the text cannot show it: an integer 1 and a double 1.0 are
// both written as 1.
TEST(UnmarshalTest, NumberIntoValueIsDouble) {
  All a;
  ASSERT_TRUE(tavrin::json::Unmarshal(R"({"v":1})", a).IsNil());
  EXPECT_TRUE(a.V.is_double());
  EXPECT_EQ(a.V.as_double(), 1.0);
}

TEST(UnmarshalTest, SharedRecordIsNeverWrittenThrough) {
  All a;
  // A second owner of the same record stands in for other code that still reads it. Decoding has
  // to give P a record of its own.
  auto shared = std::make_shared<Inner>(Inner{"orig", 1});
  a.P = shared;
  ASSERT_TRUE(tavrin::json::Unmarshal(R"({"p":{"a":"new"}})", a).IsNil());
  EXPECT_EQ(shared->A, "orig");
  // B is still 1 although the text did not name it, so the new record starts as a copy of the old
  // one and is then changed.
  EXPECT_EQ(*a.P, (Inner{"new", 1}));
}

// Fixes the wording of type errors. A number that does not fit a numeric member is quoted as
// written, while one meant for another kind of member is just called a number. The integer check
// looks at the spelling, so 1.0 and 1e2 are refused although both are whole.
TEST(UnmarshalTest, TypeErrors) {
  struct Row {
    std::string in;
    std::string want;
  };
  // Inner members are named by a dotted path, as in in.b. A bad list element is reported under the
  // list's own name but with the element type: a number in l is said not to fit string, an object
  // in place of l not to fit []string.
  const Row rows[] = {
      {R"({"i":1.5})", "cannot unmarshal number 1.5 into field i of type int64"},
      {R"({"i":1e2})", "cannot unmarshal number 1e2 into field i of type int64"},
      {R"({"i":1.0})", "cannot unmarshal number 1.0 into field i of type int64"},
      {R"({"i":9223372036854775808})", "cannot unmarshal number 9223372036854775808 into field i of type int64"},
      {R"({"i":-9223372036854775809})", "cannot unmarshal number -9223372036854775809 into field i of type int64"},
      {R"({"u":-1})", "cannot unmarshal number -1 into field u of type uint64"},
      {R"({"u8":256})", "cannot unmarshal number 256 into field u8 of type uint8"},
      {R"({"i8":-129})", "cannot unmarshal number -129 into field i8 of type int8"},
      {R"({"d":1e400})", "cannot unmarshal number 1e400 into field d of type double"},
      {R"({"f":1e39})", "cannot unmarshal number 1e39 into field f of type float"},
      {R"({"v":[1e400]})", "cannot unmarshal number 1e400 into field v of type double"},
      {R"({"i":"1"})", "cannot unmarshal string into field i of type int64"},
      {R"({"s":1})", "cannot unmarshal number into field s of type string"},
      {R"({"s":true})", "cannot unmarshal bool into field s of type string"},
      {R"({"b":"true"})", "cannot unmarshal string into field b of type bool"},
      {R"({"l":{}})", "cannot unmarshal object into field l of type []string"},
      {R"({"l":[1]})", "cannot unmarshal number into field l of type string"},
      {R"({"m":[]})", "cannot unmarshal array into field m of type map[string]int64"},
      {R"({"a2":{}})", "cannot unmarshal object into field a2 of type [2]int64"},
      {R"({"in":[]})", "cannot unmarshal array into field in of type Inner"},
      {R"({"in":{"b":"x"}})", "cannot unmarshal string into field in.b of type int64"},
      {R"({"p":"x"})", "cannot unmarshal string into field p of type Inner"},
      {R"([])", "cannot unmarshal array into a value of type All"},
      {R"("x")", "cannot unmarshal string into a value of type All"},
      // The first type error is kept; decoding goes on.
      {R"({"i":"x","s":2})", "cannot unmarshal string into field i of type int64"},
      // A syntax error wins over an earlier type error.
      {R"({"i":"x","s":})", "invalid character '}' looking for beginning of value"},
      {R"({"i":"x","zz":[1 2]})", "invalid character '2' after array element"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    All a;
    tavrin::base::Error err = tavrin::json::Unmarshal(row.in, a);
    ASSERT_FALSE(err.IsNil());
    EXPECT_EQ(err.Text(), row.want);
  }
}

// One bad member does not cost the others: s comes after the faulty i and is still filled,
// although the call reports an error.
TEST(UnmarshalTest, DecodingGoesOnAfterATypeError) {
  All a;
  tavrin::base::Error err = tavrin::json::Unmarshal(R"({"i":"x","s":"after"})", a);
  EXPECT_FALSE(err.IsNil());
  EXPECT_EQ(a.S, "after");
}

// Covers three places where broken text can appear: a raw byte in a string, a lone lead byte in a
// map key, and an escaped lone surrogate in a list. Each becomes one U+FFFD, also in the key,
// which has to be looked up under its replaced form.
TEST(UnmarshalTest, InvalidUtf8InStringsAndKeysIsReplaced) {
  All a;
  ASSERT_TRUE(tavrin::json::Unmarshal("{\"s\":\"a\xff" "b\",\"m\":{\"\xc3\":1},\"l\":[\"\\udc00\"]}", a).IsNil());
  EXPECT_EQ(a.S, "a\uFFFDb");
  EXPECT_EQ(a.M.count("\uFFFD"), 1u);
  EXPECT_EQ(a.L, std::vector<std::string>{"\uFFFD"});
}

// Two members are named A and a, so a match that ignores case has two candidates. The expected
// values in the test fill these members by position: {0, 1, 2} means Name 0, Upper 1 and Lower 2.
struct Cased {
  int64_t Name = 0;
  int64_t Upper = 0;
  int64_t Lower = 0;
  int64_t Kind = 0;
  int64_t Sun = 0;
};
constexpr auto JSONFields(tavrin::json::Tag<Cased>) {
  return tavrin::json::Fields(tavrin::json::Field("userName", &Cased::Name), tavrin::json::Field("A", &Cased::Upper),
                      tavrin::json::Field("a", &Cased::Lower), tavrin::json::Field("kind", &Cased::Kind),
                      tavrin::json::Field("sun", &Cased::Sun));
}

// Runs the same text through both readers. Unmarshal takes exact names only; UnmarshalStandard
// tries the exact name first and then one that differs in case.
TEST(UnmarshalStandardTest, FallsBackToCaseInsensitiveMatch) {
  struct Row {
    const char* name;
    std::string in;
    Cased want_exact;     // Unmarshal
    Cased want_standard;  // UnmarshalStandard
  };
  // USERNAME and username both fall back to userName, so the later 2 wins. The Kelvin sign folds
  // to k and the long s to s, which sends their values 4 and 5 to kind and sun, so folding is not
  // limited to ASCII.
  const Row rows[] = {
      {"exact", R"({"userName":1})", {1}, {1}},
      {"other case", R"({"USERNAME":1,"username":2})", {}, {2}},
      {"exact match preferred", R"({"A":1,"a":2})", {0, 1, 2}, {0, 1, 2}},
      {"upper key only goes to its exact field", R"({"A":3})", {0, 3, 0}, {0, 3, 0}},
      {"Kelvin sign and long s fold", "{\"\u212Aind\":4,\"\u017Fun\":5}", {}, {0, 0, 0, 4, 5}},
      {"no partial matches", R"({"user":1,"userNameX":2})", {}, {}},
  };
  // Cased has no comparison operator, so records are compared through their encoding. That covers
  // the five members because none of them is omitted when zero.
  auto encode = [](const Cased& c) { return *tavrin::json::Marshal(c); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cased exact;
    ASSERT_TRUE(tavrin::json::Unmarshal(row.in, exact).IsNil());
    EXPECT_EQ(encode(exact), encode(row.want_exact));
    Cased standard;
    ASSERT_TRUE(tavrin::json::UnmarshalStandard(row.in, standard).IsNil());
    EXPECT_EQ(encode(standard), encode(row.want_standard));
  }
}

// The looser rule is handed down to inner records, both a direct member and one behind a shared
// pointer. P starts out null, so decoding also has to create the record.
TEST(UnmarshalStandardTest, AppliesToNestedRecords) {
  All a;
  ASSERT_TRUE(tavrin::json::UnmarshalStandard(R"({"IN":{"A":"x"},"P":{"B":3}})", a).IsNil());
  EXPECT_EQ(a.In.A, "x");
  ASSERT_NE(a.P, nullptr);
  EXPECT_EQ(a.P->B, 3);
}

// A RawMessage takes the text from the first to the last byte of the value. Whitespace around the
// value is left out, while spaces, escapes and invalid bytes inside it stay as written.
TEST(RawMessageTest, KeepsTheExactOriginalBytes) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"spaces and escapes kept", R"({"r": [ 1 ,  "a\u0041\/" , {"k" : null} ] , "s":"x"})",
       R"([ 1 ,  "a\u0041\/" , {"k" : null} ])"},
      {"scalar", R"({"r":  -1.50e+3  })", "-1.50e+3"},
      {"string with invalid utf-8", "{\"r\":\"\xff\"}", "\"\xff\""},
      {"null kept as text", R"({"r":null})", "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    All a;
    ASSERT_TRUE(tavrin::json::Unmarshal(row.in, a).IsNil());
    EXPECT_EQ(a.R.data, row.want);
  }
}

// Follows one raw text in and out. Reading keeps the space before the colon and ignores what
// trails the value; writing compacts it.
TEST(RawMessageTest, TopLevelAndEncoding) {
  tavrin::json::RawMessage r;
  ASSERT_TRUE(tavrin::json::Unmarshal("  {\"a\" : 1}  trailing", r).IsNil());
  EXPECT_EQ(r.data, "{\"a\" : 1}");
  EXPECT_EQ(*tavrin::json::Marshal(r), R"({"a":1})");
  // An empty RawMessage is written as null, so the output stays valid JSON.
  EXPECT_EQ(*tavrin::json::Marshal(tavrin::json::RawMessage()), "null");
  // The text is not checked when a RawMessage is built from a string, so a broken one shows up as
  // an error of Marshal.
  auto bad = tavrin::json::Marshal(tavrin::json::RawMessage("{"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid raw JSON: unexpected end of JSON input");
}

// ---- lists, optionals, omission ----

struct Lists {
  // Has no absent state: a vector without elements is written as [], not as null.
  std::vector<int64_t> Vec;
  std::optional<std::vector<int64_t>> Opt;
  std::optional<int64_t> Num;
  std::shared_ptr<Inner> Ptr;
  std::map<std::string, std::string> Map;
  // The same distinction for maps: an optional without a value is written as null, one that holds
  // an empty map as {}.
  std::optional<std::map<std::string, std::string>> OptMap;
};
constexpr auto JSONFields(tavrin::json::Tag<Lists>) {
  return tavrin::json::Fields(tavrin::json::Field("vec", &Lists::Vec), tavrin::json::Field("opt", &Lists::Opt),
                      tavrin::json::Field("num", &Lists::Num), tavrin::json::Field("ptr", &Lists::Ptr),
                      tavrin::json::Field("map", &Lists::Map), tavrin::json::Field("optMap", &Lists::OptMap));
}

// Keeps apart three things that are easily mixed up when writing and reading: no value, a null,
// and a value that is empty.
TEST(ListsTest, NullVersusEmptyVersusAbsent) {
  Lists empty;
  EXPECT_EQ(*tavrin::json::Marshal(empty), R"({"vec":[],"opt":null,"num":null,"ptr":null,"map":{},"optMap":null})");
  Lists present;
  present.Opt.emplace();
  present.Num = 0;
  present.Ptr = std::make_shared<Inner>();
  present.OptMap.emplace();
  // A present 0 and a present empty list are written as values. The record behind ptr shows just
  // a, since its b is 0 and is left out.
  EXPECT_EQ(*tavrin::json::Marshal(present), R"({"vec":[],"opt":[],"num":0,"ptr":{"a":""},"map":{},"optMap":{}})");

  struct Row {
    const char* in;
    bool opt_present;
    size_t opt_size;
  };
  // A missing member and an explicit null both leave the optional empty; an empty list in the text
  // makes it present with no elements.
  const Row rows[] = {{"{}", false, 0}, {R"({"opt":null})", false, 0}, {R"({"opt":[]})", true, 0},
                      {R"({"opt":[4,5]})", true, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    Lists l;
    ASSERT_TRUE(tavrin::json::Unmarshal(row.in, l).IsNil());
    EXPECT_EQ(l.Opt.has_value(), row.opt_present);
    if (l.Opt) {
      EXPECT_EQ(l.Opt->size(), row.opt_size);
    }
  }
}

// Calls 42 its zero, so a test can tell whether omitzero asks the type or compares with a default
// value: n of 0 is kept and n of 42 is left out.
struct WithZero {
  int64_t N = 0;
  bool IsZero() const { return N == 42; }  // its own idea of zero
};
constexpr auto JSONFields(tavrin::json::Tag<WithZero>) { return tavrin::json::Fields(tavrin::json::Field("n", &WithZero::N)); }

// Holds the data for the omission tests and has no field list itself; OmitAs adds one with the
// options under test.
struct Omit {
  std::string S;
  int64_t I = 0;
  double D = 0;
  bool B = false;
  std::vector<int64_t> L;
  std::optional<std::vector<int64_t>> OL;
  std::optional<std::string> O;
  std::shared_ptr<Inner> P;
  std::map<std::string, int64_t> M;
  tavrin::json::Value V;
  tavrin::json::RawMessage R;
  Inner Rec;
  WithZero Z;
};
// Adds nothing but a distinct type for each set of options, which allows one struct to have
// several field lists.
template <tavrin::json::FieldOptions kOpt>
struct OmitAs : Omit {};
// A single template serves the different option sets. Each member gets the same kOpt, so
// differences in the output come from the kind of member alone.
template <tavrin::json::FieldOptions kOpt>
constexpr auto JSONFields(tavrin::json::Tag<OmitAs<kOpt>>) {
  using T = OmitAs<kOpt>;
  return tavrin::json::Fields(tavrin::json::Field("s", &T::S, kOpt), tavrin::json::Field("i", &T::I, kOpt), tavrin::json::Field("d", &T::D, kOpt),
                      tavrin::json::Field("b", &T::B, kOpt), tavrin::json::Field("l", &T::L, kOpt), tavrin::json::Field("ol", &T::OL, kOpt),
                      tavrin::json::Field("o", &T::O, kOpt), tavrin::json::Field("p", &T::P, kOpt), tavrin::json::Field("m", &T::M, kOpt),
                      tavrin::json::Field("v", &T::V, kOpt), tavrin::json::Field("r", &T::R, kOpt), tavrin::json::Field("rec", &T::Rec, kOpt),
                      tavrin::json::Field("z", &T::Z, kOpt));
}

template <tavrin::json::FieldOptions kOpt>
std::string EncodeOmit(const Omit& o) {
  OmitAs<kOpt> t;
  // Copies the base part into the derived object. Nothing can get lost, because OmitAs has no
  // members of its own.
  static_cast<Omit&>(t) = o;
  return *tavrin::json::Marshal(t);
}

// Compares the two omission rules on the same data. Omitempty goes by content and does not count a
// record as empty, so rec and z stay. Omitzero compares with the zero value or asks IsZero, so an
// all-zero rec goes while z with n of 0 stays.
TEST(OmitTest, OmitEmptyAndOmitZero) {
  Omit zero;
  Omit near;  // values that are empty to one option and not to the other
  // With this data, omitempty drops -0 and the present but empty list, yet keeps the present empty
  // string. Omitzero keeps all three, since -0 is not taken for zero and a present optional is not
  // the zero value, and drops z because 42 is its zero.
  near.D = -0.0;
  near.OL.emplace();
  near.O = "";
  near.Z.N = 42;
  Omit full;
  full.S = "s";
  full.I = 1;
  full.D = 0.5;
  full.B = true;
  full.L = {1};
  full.OL = std::vector<int64_t>{2};
  full.O = "o";
  // Points to a default record and is still written: what counts is whether the pointer is null,
  // not what it points to.
  full.P = std::make_shared<Inner>();
  full.M = {{"k", 1}};
  // The number 0 in a Value is content, unlike null, so both options keep it. The raw text 0 below
  // is treated alike.
  full.V = 0;
  full.R = tavrin::json::RawMessage("0");
  full.Rec.A = "a";
  full.Z.N = 1;
  const char* kFull =
      R"({"s":"s","i":1,"d":0.5,"b":true,"l":[1],"ol":[2],"o":"o","p":{"a":""},"m":{"k":1},"v":0,"r":0,"rec":{"a":"a"},"z":{"n":1}})";

  struct Row {
    const char* name;
    const Omit* in;
    std::string empty;
    std::string zero;
  };
  const Row rows[] = {
      {"zero values", &zero, R"({"rec":{"a":""},"z":{"n":0}})", R"({"z":{"n":0}})"},
      {"-0, present empty list and string, own IsZero", &near,
       R"({"o":"","rec":{"a":""},"z":{"n":42}})", R"({"d":-0,"ol":[],"o":""})"},
      {"every member set", &full, kFull, kFull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EncodeOmit<tavrin::json::omitempty>(*row.in), row.empty);
    EXPECT_EQ(EncodeOmit<tavrin::json::omitzero>(*row.in), row.zero);
  }
  // Both options: left out when either says so.
  EXPECT_EQ(EncodeOmit<tavrin::json::omitempty | tavrin::json::omitzero>(near), R"({"o":""})");
}

// ---- size hints ----

// A writer's room for a value: the exact size where everything is text with
// nothing to escape, never less where numbers and booleans come in.
TEST(SizeHintTest, ExactForPlainTextAtLeastTheSizeOfNumbers) {
  // Compares SizeHint with the length Marshal really produces. For numbers the hint may be too
  // large but must not be too small.
  Lists texts;
  texts.Ptr = std::make_shared<Inner>(Inner{"inner", 0});
  texts.Map = {{"k", "v"}, {"key", "value"}};
  texts.OptMap.emplace();
  // With an exact match required, a member left out by omitempty must not be counted in the hint
  // either.
  std::vector<Inner> list = {{"one", 0}, {"", 0}, {"three", 0}};  // "b" left out
  Lists numbers;
  // The last entry is the longest 64-bit integer in text form: a minus sign and nineteen digits.
  numbers.Vec = {0, -1, std::numeric_limits<int64_t>::min()};
  numbers.Num = 12345;
  numbers.Ptr = std::make_shared<Inner>(Inner{"b", std::numeric_limits<int64_t>::max()});
  OmitAs<tavrin::json::omitempty> full;
  // As spelled here this takes 24 characters: a sign, seventeen digits, a point, and an exponent
  // with its own sign and three digits.
  full.D = -1.2345678901234567e-300;
  full.B = true;

  struct Row {
    const char* name;
    size_t hint;
    std::string text;
    bool exact;
  };
  // Computes hint and text from the same object, so they cannot drift apart. It is a generic
  // lambda because the rows use different types.
  auto row = [](const char* name, const auto& v, bool exact) {
    return Row{name, tavrin::json::SizeHint(v), *tavrin::json::Marshal(v), exact};
  };
  const Row rows[] = {
      row("record of texts, lists, maps and nulls", texts, true),
      row("list of records, a member left out", list, true),
      row("empty text", std::string(), true),
      row("numbers", numbers, false),
      row("booleans and the widest double", full, false),
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.exact) {
      EXPECT_EQ(r.hint, r.text.size()) << r.text;
    } else {
      EXPECT_GE(r.hint, r.text.size()) << r.text;
    }
  }
}

// ---- embedding ----

struct Meta {
  // Empty by default, so together with omitempty the _meta key shows up only once something has
  // been added.
  std::map<std::string, tavrin::json::Value> M;
};
constexpr auto JSONFields(tavrin::json::Tag<Meta>) { return tavrin::json::Fields(tavrin::json::Field("_meta", &Meta::M, tavrin::json::omitempty)); }

struct Cache {
  int64_t TTL = 0;
  std::string Scope;
  std::string Name;  // hidden by the embedding record's own "name"
};
// Lists name although the record that embeds it may have one too. Which of the two counts is
// settled where the records are combined, not here.
constexpr auto JSONFields(tavrin::json::Tag<Cache>) {
  return tavrin::json::Fields(tavrin::json::Field("ttlMs", &Cache::TTL), tavrin::json::Field("cacheScope", &Cache::Scope),
                      tavrin::json::Field("name", &Cache::Name));
}

struct Layer {
  Cache C;
  std::string Extra;
};
// Embed takes no key: the members of Cache appear directly among those of Layer, at the place
// where the Embed stands.
constexpr auto JSONFields(tavrin::json::Tag<Layer>) {
  return tavrin::json::Fields(tavrin::json::Embed(&Layer::C), tavrin::json::Field("extra", &Layer::Extra, tavrin::json::omitempty));
}

// Combines embeddings of different depth. Its own name sits at the top, while the one in Cache
// lies two embeddings further down.
struct Listing {
  Meta meta;
  std::string Name;
  Layer layer;
  int64_t Last = 0;
};
constexpr auto JSONFields(tavrin::json::Tag<Listing>) {
  return tavrin::json::Fields(tavrin::json::Embed(&Listing::meta), tavrin::json::Field("name", &Listing::Name), tavrin::json::Embed(&Listing::layer),
                      tavrin::json::Field("last", &Listing::Last));
}

// Of two members with the same key, the one with fewer embeddings around it is used, both for
// writing and for reading. The embedded members keep their place, so ttlMs and cacheScope come
// between name and last.
TEST(EmbedTest, FieldsInlinedInPlaceShallowerWins) {
  Listing l;
  l.Name = "outer";
  l.layer.C.TTL = 5;
  l.layer.C.Name = "hidden";
  l.meta.M["k"] = 1;
  // The key extra is missing because it is omitempty and empty, while cacheScope has no such
  // option and is written as an empty string.
  EXPECT_EQ(*tavrin::json::Marshal(l), R"({"_meta":{"k":1},"name":"outer","ttlMs":5,"cacheScope":"","last":0})");

  Listing d;
  ASSERT_TRUE(tavrin::json::Unmarshal(R"({"name":"n","ttlMs":9,"cacheScope":"public","extra":"e","_meta":{"x":"y"}})", d)
                  .IsNil());
  EXPECT_EQ(d.Name, "n");
  // The value of name went to the outer record alone; the hidden member is not filled as a second
  // copy.
  EXPECT_EQ(d.layer.C.Name, "");
  EXPECT_EQ(d.layer.C.TTL, 9);
  EXPECT_EQ(d.layer.C.Scope, "public");
  EXPECT_EQ(d.layer.Extra, "e");
  EXPECT_EQ(d.meta.M.at("x"), tavrin::json::Value("y"));
}

// Walking the fields opens up the embeddings but does not settle name clashes, so name is reported
// twice. A caller that needs unique keys has to choose the shallower one itself.
TEST(EmbedTest, ForEachFieldExpandsEmbeddingsWithoutFiltering) {
  std::vector<std::string> keys;
  tavrin::json::ForEachField<Listing>([&](const auto& f) { keys.emplace_back(f.key); });
  EXPECT_THAT(keys, testing::ElementsAre("_meta", "name", "ttlMs", "cacheScope", "name", "extra", "last"));
}

// ---- schema support ----

struct Described {
  double Latitude = 0;
  std::optional<std::vector<std::string>> Tags;
  Inner In;
};
// Description returns a field again, which lets it be chained inside the list. Options are
// combined with | and can be queried one by one afterwards.
constexpr auto JSONFields(tavrin::json::Tag<Described>) {
  return tavrin::json::Fields(tavrin::json::Field("latitude", &Described::Latitude).Description("Latitude of the location"),
                      tavrin::json::Field("tags", &Described::Tags, tavrin::json::omitempty | tavrin::json::omitzero),
                      tavrin::json::Field("in", &Described::In, tavrin::json::omitzero));
}

TEST(SchemaSupportTest, FieldsCarryKeyDescriptionOptionsAndType) {
  // Settled at compile time. Having a field list makes a type a record; a vector of records is not
  // one, and neither are strings or Value.
  static_assert(tavrin::json::IsRecord<Described>);
  static_assert(tavrin::json::IsRecord<Inner>);
  static_assert(!tavrin::json::IsRecord<std::string>);
  static_assert(!tavrin::json::IsRecord<std::vector<Inner>>);
  static_assert(!tavrin::json::IsRecord<tavrin::json::Value>);

  // A plain copy of what was seen. The field objects have a different type for each member, so
  // they could not be put in one vector themselves.
  struct Seen {
    std::string key, description;
    bool omitempty, omitzero;
    std::string type;
  };
  std::vector<Seen> seen;
  // The callback is instantiated once per field, which is why Class and Member are available as
  // types and can be used in a static_assert.
  tavrin::json::ForEachField<Described>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    static_assert(std::is_same_v<typename F::Class, Described>);
    seen.push_back({std::string(f.key), std::string(f.description), f.omitempty(), f.omitzero(),
                    tavrin::json::TypeName<typename F::Member>()});
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].key, "latitude");
  EXPECT_EQ(seen[0].description, "Latitude of the location");
  EXPECT_FALSE(seen[0].omitempty || seen[0].omitzero);
  EXPECT_EQ(seen[0].type, "double");
  EXPECT_TRUE(seen[1].omitempty && seen[1].omitzero);
  // The optional around the list does not appear in the type name; whether a member may be absent
  // has to be learned from elsewhere.
  EXPECT_EQ(seen[1].type, "[]string");
  EXPECT_TRUE(!seen[2].omitempty && seen[2].omitzero);
  EXPECT_EQ(seen[2].type, "Inner");
}

// ---- enumerations and what descriptions carry ----

enum class Unit : uint8_t { Celsius, Fahrenheit, Kelvin };
// The table decides what is written and accepted. Its order is also the order in which error
// messages list the allowed names.
constexpr auto JSONEnum(tavrin::json::Tag<Unit>) {
  // Kelvin has no name: it can be neither written nor read.
  return tavrin::json::EnumNames(std::pair{Unit::Celsius, "celsius"}, std::pair{Unit::Fahrenheit, "fahrenheit"});
}

struct Reading {
  Unit U = Unit::Celsius;
  std::optional<Unit> Maybe;
  std::vector<Unit> List;
  std::map<std::string, Unit> ByPlace;
  // Celsius has the underlying value 0 and counts as empty here, so omitempty hides it; Fahrenheit
  // is written.
  Unit Quiet = Unit::Celsius;
  bool operator==(const Reading&) const = default;
};
constexpr auto JSONFields(tavrin::json::Tag<Reading>) {
  namespace j = tavrin::json;
  return j::Fields(j::Field("u", &Reading::U), j::Field("maybe", &Reading::Maybe), j::Field("list", &Reading::List),
                   j::Field("byPlace", &Reading::ByPlace), j::Field("quiet", &Reading::Quiet, j::omitempty));
}

// Sends each value out and back and compares both directions. The map is filled with b before a,
// but the text has a first, since a std::map is ordered by key.
TEST(EnumTest, WrittenAndReadThroughItsTable) {
  struct Row {
    const char* name;
    Reading value;
    const char* json;
  };
  const Row rows[] = {
      {"zero values", Reading{}, R"({"u":"celsius","maybe":null,"list":[],"byPlace":{}})"},
      {"every kind of member",
       Reading{Unit::Fahrenheit, Unit::Celsius, {Unit::Fahrenheit, Unit::Celsius},
               {{"b", Unit::Celsius}, {"a", Unit::Fahrenheit}}, Unit::Fahrenheit},
       R"({"u":"fahrenheit","maybe":"celsius","list":["fahrenheit","celsius"],)"
       R"("byPlace":{"a":"fahrenheit","b":"celsius"},"quiet":"fahrenheit"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(*tavrin::json::Marshal(row.value), row.json);
    Reading back;
    back.U = Unit::Fahrenheit;  // overwritten
    ASSERT_TRUE(tavrin::json::Unmarshal(row.json, back).IsNil());
    EXPECT_EQ(back, row.value);
  }
  Unit top = Unit::Celsius;
  ASSERT_TRUE(tavrin::json::Unmarshal(R"( "fahrenheit" )", top).IsNil());
  EXPECT_EQ(top, Unit::Fahrenheit);
  ASSERT_TRUE(tavrin::json::Unmarshal("null", top).IsNil());  // null sets nothing
  EXPECT_EQ(top, Unit::Fahrenheit);
}

// Names have to match exactly, also under the rule that ignores case for member names: Celsius
// with a capital is refused. The message quotes the text in escaped form and lists what would have
// been accepted.
TEST(EnumTest, ReadingOtherThanANameIsATypeError) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {R"({"u":"kelvin"})", R"(cannot unmarshal string "kelvin" into field u of type Unit: not one of "celsius", "fahrenheit")"},
      {R"({"maybe":"Celsius"})",
       R"(cannot unmarshal string "Celsius" into field maybe of type Unit: not one of "celsius", "fahrenheit")"},
      {R"({"list":["celsius","f\"x"]})",
       R"(cannot unmarshal string "f\"x" into field list of type Unit: not one of "celsius", "fahrenheit")"},
      {R"({"byPlace":{"a":""}})",
       R"(cannot unmarshal string "" into field byPlace of type Unit: not one of "celsius", "fahrenheit")"},
      {R"({"u":0})", "cannot unmarshal number into field u of type Unit"},
      {R"({"u":["celsius"]})", "cannot unmarshal array into field u of type Unit"},
      {R"("kelvin")", R"(cannot unmarshal string "kelvin" into a value of type Unit: not one of "celsius", "fahrenheit")"},
      // The first error is kept; a later syntax error still wins.
      {R"({"u":"x","maybe":"y"})", R"(cannot unmarshal string "x" into field u of type Unit: not one of "celsius", "fahrenheit")"},
      {R"({"u":"x","maybe":})", "invalid character '}' looking for beginning of value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    Reading r;
    // The standard rule folds the case of member names, never of values.
    tavrin::base::Error err = std::string_view(row.in).front() == '{' ? tavrin::json::UnmarshalStandard(row.in, r)
                                                                      : tavrin::json::Unmarshal(row.in, r.U);
    EXPECT_EQ(err.Text(), row.want);
  }
  // Decoding goes on after the bad name.
  Reading r;
  EXPECT_FALSE(tavrin::json::Unmarshal(R"({"u":"kelvin","maybe":"fahrenheit"})", r).IsNil());
  // The member after the bad name is still read, just as with other type errors.
  EXPECT_EQ(r.Maybe, Unit::Fahrenheit);
}

TEST(EnumTest, AValueWithoutANameFailsTheEncoding) {
  Reading r;
  // The value without a name comes second in a list, so the failure has to travel up from an
  // element to the whole encoding. As the third enumerator it has the number 2, which the message
  // shows.
  r.List = {Unit::Celsius, Unit::Kelvin};
  auto got = tavrin::json::Marshal(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "unsupported value: Unit(2) has no name");
}

// A Literal holds a constant of one of several kinds, and ToValue turns it into a JSON value. The
// result is compared as text, which covers the whole range from null to a piece of ready-made
// JSON.
TEST(LiteralTest, EveryKindBecomesItsJSONValue) {
  using tavrin::json::Literal;
  struct Row {
    const char* name;
    Literal literal;
    const char* want;
  };
  const Row rows[] = {
      {"null", nullptr, "null"},
      {"bool", false, "false"},
      {"negative", int8_t{-3}, "-3"},
      {"largest unsigned", UINT64_MAX, "18446744073709551615"},
      {"double", 2.5, "2.5"},
      {"float", 0.25f, "0.25"},
      {"string", "a\"b", R"("a\"b")"},
      {"string view", std::string_view("sv"), R"("sv")"},
      {"enumeration value", Unit::Fahrenheit, R"("fahrenheit")"},
      {"JSON text", Literal::JSON(R"( [1, {"k" : null}] )"), R"([1,{"k":null}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = row.literal.ToValue();
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    tavrin::json::Writer w;
    tavrin::json::WriteValue(w, *v);
    EXPECT_EQ(w.str(), row.want);
  }
  // Building a literal from JSON text does not report mistakes; they come out of ToValue, with the
  // text quoted in front. The text has to be exactly one value, so a second one after [1] is
  // refused.
  EXPECT_EQ(Literal::JSON("[1] 2").ToValue().error().Text(),
            R"(JSON literal "[1] 2": invalid character '2' after top-level value)");
  EXPECT_EQ(Literal::JSON("").ToValue().error().Text(), R"(JSON literal "": unexpected end of JSON input)");
}

// The values set here are the C++ defaults. They differ on purpose from those in the field list,
// where precision defaults to 1 and to defaults to Fahrenheit.
struct Tuned {
  int64_t Precision = 0;
  std::vector<int64_t> Steps;
  Unit To = Unit::Celsius;
};
constexpr auto JSONFields(tavrin::json::Tag<Tuned>) {
  namespace j = tavrin::json;
  // Enum, Default and Description record facts about a member for a schema. They change neither
  // what is written nor what is accepted.
  return j::Fields(j::Field("precision", &Tuned::Precision).Enum(0, 1, 2).Default(1).Description("Digits"),
                   j::Field("steps", &Tuned::Steps, j::nonnull),
                   j::Field("to", &Tuned::To).Default(Unit::Fahrenheit));
}

// The description is a constant, and its schema parts leave the mapping
// alone.
constexpr auto kTuned = JSONFields(tavrin::json::Tag<Tuned>{});
static_assert(std::get<0>(kTuned.items).enum_values.size() == 3);
static_assert(std::get<0>(kTuned.items).default_value->kind() == tavrin::json::Literal::Kind::kInt);
static_assert(std::get<0>(kTuned.items).description == "Digits");
static_assert(std::get<1>(kTuned.items).nonnull() && !std::get<1>(kTuned.items).omitempty());
// A default given as an enumerator is stored as a string, its name in the table, and no longer as
// a number.
static_assert(std::get<2>(kTuned.items).default_value->kind() == tavrin::json::Literal::Kind::kString);
// Having a name table is what counts: Literal::Kind is an enumeration as well but has none.
static_assert(tavrin::json::IsNamedEnum<Unit> && !tavrin::json::IsNamedEnum<tavrin::json::Literal::Kind>);

// Shows that the schema data is not applied while reading. The 7 is outside the listed 0, 1, 2 and
// is accepted, null for a nonnull list empties it, and the missing to stays Celsius although its
// schema default is Fahrenheit.
TEST(SchemaSupportTest, EnumDefaultAndNonNullAreForTheSchemaOnly) {
  EXPECT_EQ(*tavrin::json::Marshal(Tuned{}), R"({"precision":0,"steps":[],"to":"celsius"})");
  Tuned t;
  t.Steps = {1};
  ASSERT_TRUE(tavrin::json::Unmarshal(R"({"precision":7,"steps":null})", t).IsNil());
  EXPECT_EQ(t.Precision, 7);
  EXPECT_TRUE(t.Steps.empty());
  EXPECT_EQ(t.To, Unit::Celsius);
}

// ---- custom hooks ----

// Block has an encoder of its own, and a decoder that sees the raw text.
struct Block {
  // The two members after Text record what the decoder was given, the raw text and the case rule,
  // so a test can check the call itself. Broken makes the encoder fail on request.
  std::string Text;
  std::string SeenRaw;
  bool SawFold = false;
  bool Broken = false;
};
void EncodeJSON(tavrin::json::Writer& w, const Block& b) {
  if (b.Broken) {
    // Reports the problem through the writer, since the function returns nothing. Leaving at once
    // without writing a value is fine because the encoding as a whole has now failed.
    w.Fail(tavrin::base::New("block is broken"));
    return;
  }
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(b.Text);
  w.EndObject();
}
// Reads through a generic Value first and picks the member from there. The options are passed on
// to Decode, so that the caller's rule also holds for the inner text.
tavrin::base::Error DecodeJSON(std::string_view raw, Block& out, const tavrin::json::DecodeOptions& opts) {
  // Copied into a string of its own because a string_view does not keep the bytes alive.
  out.SeenRaw = std::string(raw);
  out.SawFold = opts.case_insensitive;
  // Accepts null without touching Text. A plain member gets here with null, whereas an optional
  // deals with it before the hook is called.
  if (raw == "null") return tavrin::base::Error();
  tavrin::json::Value v;
  if (tavrin::base::Error err = tavrin::json::Decode(raw, v, opts)) return err;
  // Both conditions are checked before the access below, since at() needs an object that has the
  // key.
  if (!v.is_object() || !v.as_object().contains("text")) return tavrin::base::New("block without text");
  out.Text = std::string(v.as_object().at("text").as_string());
  return tavrin::base::Error();
}

// Before and After surround the members that use the hooks. They show whether a setting made for a
// hook leaks out, and whether reading continues after a hook has failed.
struct Holder {
  std::string Before;
  Block B;
  std::optional<Block> Opt;
  std::vector<Block> List;
  std::string After;
};
constexpr auto JSONFields(tavrin::json::Tag<Holder>) {
  return tavrin::json::Fields(tavrin::json::Field("before", &Holder::Before), tavrin::json::Field("b", &Holder::B),
                      tavrin::json::Field("opt", &Holder::Opt), tavrin::json::Field("list", &Holder::List, tavrin::json::omitempty),
                      tavrin::json::Field("after", &Holder::After));
}

// A type with its own encoder is written with HTML escaping, whatever the caller chose. In the
// first case b.text is escaped while before and after, its neighbours, are not; with html_safe on,
// the three are treated alike.
TEST(HookTest, EncoderRunsHtmlSafeForItsSubtreeOnly) {
  Holder h;
  h.Before = "<b>";
  h.B.Text = "<i>&";
  h.After = ">";
  EXPECT_EQ(*tavrin::json::Marshal(h),
            R"({"before":"<b>","b":{"type":"text","text":"\u003ci\u003e\u0026"},"opt":null,"after":">"})");
  auto html = tavrin::json::Marshal(h, tavrin::json::WriteOptions{.html_safe = true});
  EXPECT_EQ(*html,
            R"({"before":"\u003cb\u003e","b":{"type":"text","text":"\u003ci\u003e\u0026"},"opt":null,"after":"\u003e"})");
}

TEST(HookTest, EncoderErrorFailsTheWholeEncoding) {
  Holder h;
  // The first block is intact and the second is broken, so the error arises after part of the text
  // has been written. Marshal must return the error and not the unfinished text.
  h.List.resize(2);
  h.List[1].Broken = true;
  auto got = tavrin::json::Marshal(h);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "block is broken");
}

TEST(HookTest, DecoderGetsRawTextAndRule) {
  Holder h;
  // The spaces around the value of b are left out of the raw text, while those inside the braces
  // are kept.
  ASSERT_TRUE(tavrin::json::Unmarshal(R"({"b": { "text" : "x" } ,"opt":null,"list":[{"text":"y"}, null]})", h).IsNil());
  EXPECT_EQ(h.B.SeenRaw, R"({ "text" : "x" })");
  EXPECT_EQ(h.B.Text, "x");
  EXPECT_FALSE(h.B.SawFold);
  EXPECT_FALSE(h.Opt.has_value());  // null makes an optional absent without asking the hook
  ASSERT_EQ(h.List.size(), 2u);
  EXPECT_EQ(h.List[0].Text, "y");
  EXPECT_EQ(h.List[1].SeenRaw, "null");  // a plain member gets the text null

  Holder s;
  // The key is written as a capital B and is found only through the looser rule, which the hook
  // then sees in its options.
  ASSERT_TRUE(tavrin::json::UnmarshalStandard(R"({"B":{"text":"z"}})", s).IsNil());
  EXPECT_TRUE(s.B.SawFold);
  EXPECT_EQ(s.B.Text, "z");
}

// The text of a hook's own error is passed on without a field path, yet it behaves like a type
// error otherwise: members that follow are still read.
TEST(HookTest, DecoderErrorIsReportedAsIs) {
  Holder h;
  tavrin::base::Error err = tavrin::json::Unmarshal(R"({"b":{"other":1},"after":"a"})", h);
  EXPECT_EQ(err.Text(), "block without text");
  EXPECT_EQ(h.After, "a");
  // Broken syntax inside the hooked value is found before the hook runs.
  err = tavrin::json::Unmarshal(R"({"b":{"text":}})", h);
  EXPECT_EQ(err.Text(), "invalid character '}' looking for beginning of value");
}

// A result with an encoder of its own that writes a marker in the middle of
// the members of an ordinary record.
struct Page {
  std::string Cursor;
  std::vector<std::string> Items;
};
// Only the cursor is omitempty; items is written even when the list is empty.
constexpr auto JSONFields(tavrin::json::Tag<Page>) {
  return tavrin::json::Fields(tavrin::json::Field("nextCursor", &Page::Cursor, tavrin::json::omitempty), tavrin::json::Field("items", &Page::Items));
}
struct PageResult {
  std::string Kind;
  Page page;
};
// Opens and closes the object itself and lets EncodeFields add the mapped members in between. That
// function writes no braces, so it has to be called inside an open object.
void EncodeJSON(tavrin::json::Writer& w, const PageResult& r) {
  w.BeginObject();
  // Without a kind, neither key nor value is written. Writing the key first and then skipping the
  // value would leave the object broken.
  if (!r.Kind.empty()) {
    w.Key("resultType");
    tavrin::json::Encode(w, r.Kind);
  }
  tavrin::json::EncodeFields(w, r.page);
  w.EndObject();
}

TEST(HookTest, CustomEncoderReusesTheMapping) {
  PageResult r{"complete", Page{"", {"<a>", "b"}}};
  // The items are escaped although they are ordinary strings, because they are written from within
  // a custom encoder and share its setting.
  EXPECT_EQ(*tavrin::json::Marshal(r), R"({"resultType":"complete","items":["\u003ca\u003e","b"]})");
  // Now the marker is absent and the cursor present, which swaps the member that comes first and
  // checks the comma after each choice.
  r.Kind.clear();
  r.page.Cursor = "c";
  EXPECT_EQ(*tavrin::json::Marshal(r), R"({"nextCursor":"c","items":["\u003ca\u003e","b"]})");
}

struct Dyn {
  tavrin::json::Object O;
  tavrin::json::Array A;
};
constexpr auto JSONFields(tavrin::json::Tag<Dyn>) {
  return tavrin::json::Fields(tavrin::json::Field("o", &Dyn::O, tavrin::json::omitempty), tavrin::json::Field("a", &Dyn::A));
}

// Object and Array can be members directly, without a Value around them. Keys are sorted when
// written, so z and a change places, and null empties the object.
TEST(DynamicMembersTest, ObjectAndArrayMembers) {
  Dyn d;
  ASSERT_TRUE(tavrin::json::Unmarshal(R"({"o":{"z":1,"a":"x"},"a":[1,{"k":null}]})", d).IsNil());
  EXPECT_TRUE(d.O.at("z").is_double());
  EXPECT_EQ(*tavrin::json::Marshal(d), R"({"o":{"a":"x","z":1},"a":[1,{"k":null}]})");
  ASSERT_TRUE(tavrin::json::Unmarshal(R"({"o":null})", d).IsNil());
  // The list is still there because the second text did not mention it; the emptied object is
  // hidden by omitempty.
  EXPECT_EQ(*tavrin::json::Marshal(d), R"({"a":[1,{"k":null}]})");
  EXPECT_EQ(tavrin::json::Unmarshal(R"({"o":[]})", d).Text(), "cannot unmarshal array into field o of type json.Object");
  EXPECT_EQ(tavrin::json::Unmarshal(R"({"a":{}})", d).Text(), "cannot unmarshal object into field a of type json.Array");
}

// ---- deep nesting ----

struct Tree {
  // A vector of the type being defined is allowed here, and it is what lets records nest to any
  // depth.
  std::vector<Tree> Kids;
  tavrin::json::Value V;
  tavrin::json::RawMessage R;
};
// With omitempty on all three members, a tree without content is written as {}. Kids relies on
// this for its innermost record.
constexpr auto JSONFields(tavrin::json::Tag<Tree>) {
  return tavrin::json::Fields(tavrin::json::Field("kids", &Tree::Kids, tavrin::json::omitempty), tavrin::json::Field("v", &Tree::V, tavrin::json::omitempty),
                      tavrin::json::Field("r", &Tree::R, tavrin::json::omitempty));
}

// Unlike a nested record, this nesting has no type of its own, so it suits members that hold any
// value as well as members that are skipped.
std::string Arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The depth limit has to hold however a member is treated: turned into a Value, kept as raw text,
// or skipped as unknown. With 9999 arrays the text reaches exactly 10000 levels; one more fails.
TEST(DeepTest, ValueRawAndSkippedMembersUpToTheLimit) {
  struct Row {
    const char* name;
    std::string in;
    bool ok;
  };
  // The record's own braces count as one level.
  const Row rows[] = {
      {"value at the limit", R"({"v":)" + Arrays(9999) + "}", true},
      {"value past the limit", R"({"v":)" + Arrays(10000) + "}", false},
      {"value far past the limit", R"({"v":)" + Arrays(100000) + "}", false},
      {"raw at the limit", R"({"r":)" + Arrays(9999) + "}", true},
      {"raw far past the limit", R"({"r":)" + Arrays(100000) + "}", false},
      {"skipped at the limit", R"({"zz":)" + Arrays(9999) + "}", true},
      {"skipped far past the limit", R"({"zz":)" + Arrays(100000) + "}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree t;
    tavrin::base::Error err = tavrin::json::Unmarshal(row.in, t);
    EXPECT_EQ(err.IsNil(), row.ok) << err.Text();
    if (!row.ok) {
      EXPECT_EQ(err.Text(), "exceeded max depth");
    }
  }
}

// Builds the text that Marshal gives for such a tree: depth 1 is {"kids":[{}]}. Each step adds an
// object and an array, so the text has 2 * depth + 1 levels.
std::string Kids(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"kids":[)";
  s += "{}";
  for (size_t i = 0; i < depth; ++i) s += "]}";
  return s;
}

TEST(DeepTest, RecursiveRecordsStopBeforeTheStackEnds) {
  Tree shallow;
  ASSERT_TRUE(tavrin::json::Unmarshal(Kids(1000), shallow).IsNil());
  // Equal text proves that the levels were all read and written back, without walking the tree.
  EXPECT_EQ(*tavrin::json::Marshal(shallow), Kids(1000));
  // 9999 levels: within the syntax limit, but typed decoding recurses per
  // record; it either fits its stack budget or stops cleanly.
  Tree deep;
  tavrin::base::Error err = tavrin::json::Unmarshal(Kids(4999), deep);
  // Both outcomes are accepted, since the result depends on how much stack a record needs. If it
  // fails, it has to be with the usual depth message.
  if (!err.IsNil()) {
    EXPECT_EQ(err.Text(), "exceeded max depth");
  }
  Tree deeper;
  // With 200001 levels this lies beyond the syntax limit too, so here the error is required.
  err = tavrin::json::Unmarshal(Kids(100000), deeper);
  EXPECT_EQ(err.Text(), "exceeded max depth");
}

}  // namespace recordtest

// ---- real weather service answers ----

namespace nws {

// Names just the members the tests need. Whatever else an answer contains is skipped as unknown.
struct Period {
  std::string Name;
  int64_t Temperature = 0;
  std::string TemperatureUnit, WindSpeed, WindDirection, DetailedForecast;
};
constexpr auto JSONFields(tavrin::json::Tag<Period>) {
  return tavrin::json::Fields(tavrin::json::Field("name", &Period::Name), tavrin::json::Field("temperature", &Period::Temperature),
                      tavrin::json::Field("temperatureUnit", &Period::TemperatureUnit),
                      tavrin::json::Field("windSpeed", &Period::WindSpeed), tavrin::json::Field("windDirection", &Period::WindDirection),
                      tavrin::json::Field("detailedForecast", &Period::DetailedForecast));
}
// Mirrors one level of the answer. The path properties, then periods, needs a struct per level
// because the mapping follows the nesting of the text.
struct ForecastProps {
  std::vector<Period> Periods;
};
constexpr auto JSONFields(tavrin::json::Tag<ForecastProps>) { return tavrin::json::Fields(tavrin::json::Field("periods", &ForecastProps::Periods)); }
struct Forecast {
  ForecastProps Properties;
};
constexpr auto JSONFields(tavrin::json::Tag<Forecast>) { return tavrin::json::Fields(tavrin::json::Field("properties", &Forecast::Properties)); }

// The texts of one alert. They are plain strings, so a null in the answer leaves them empty
// instead of causing an error.
struct AlertProps {
  std::string Event, AreaDesc, Severity, Description, Instruction;
};
constexpr auto JSONFields(tavrin::json::Tag<AlertProps>) {
  return tavrin::json::Fields(tavrin::json::Field("event", &AlertProps::Event), tavrin::json::Field("areaDesc", &AlertProps::AreaDesc),
                      tavrin::json::Field("severity", &AlertProps::Severity),
                      tavrin::json::Field("description", &AlertProps::Description),
                      tavrin::json::Field("instruction", &AlertProps::Instruction));
}
// Wraps the properties of a single alert, as the list holds features and not the properties
// themselves.
struct Feature {
  AlertProps Properties;
};
constexpr auto JSONFields(tavrin::json::Tag<Feature>) { return tavrin::json::Fields(tavrin::json::Field("properties", &Feature::Properties)); }
struct Alerts {
  std::vector<Feature> Features;
};
constexpr auto JSONFields(tavrin::json::Tag<Alerts>) { return tavrin::json::Fields(tavrin::json::Field("features", &Alerts::Features)); }

// Returns an empty string when the file cannot be opened, so callers have to check for that before
// decoding.
std::string ReadFile(const std::string& name) {
  std::string path = std::string(WEATHER_TESTDATA_DIR) + "/nws/" + name;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string s;
  char buf[65536];
  // Appends exactly the bytes each read delivered and ends when a read delivers none, which also
  // covers an empty file.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

TEST(WeatherDataTest, ForecastAndAlertsDecodeWithTheStandardRule) {
  std::string forecast_text = ReadFile("forecast-bmx-32-69-tuscaloosa-al.json");
  // Stops here if the file was not found; otherwise the failure would appear as a JSON error about
  // missing input.
  ASSERT_FALSE(forecast_text.empty());
  Forecast f;
  tavrin::base::Error err = tavrin::json::UnmarshalStandard(forecast_text, f);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  // An assertion instead of an expectation, because the lines below access the first element.
  ASSERT_FALSE(f.Properties.Periods.empty());
  EXPECT_EQ(f.Properties.Periods[0].Name, "This Afternoon");
  EXPECT_EQ(f.Properties.Periods[0].Temperature, 69);
  EXPECT_EQ(f.Properties.Periods[0].TemperatureUnit, "F");

  std::string alerts_text = ReadFile("alerts-area-tx.json");
  ASSERT_FALSE(alerts_text.empty());
  Alerts a;
  err = tavrin::json::UnmarshalStandard(alerts_text, a);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_FALSE(a.Features.empty());
  for (const Feature& feature : a.Features) EXPECT_FALSE(feature.Properties.Event.empty());
}

// A temperature with a fraction is neither rounded nor cut off: 72.5 in an int64 member is a type
// error. The path in the message goes through the list without giving an index.
TEST(WeatherDataTest, FractionalTemperatureFailsTheWholeAnswer) {
  Forecast f;
  tavrin::base::Error err = tavrin::json::UnmarshalStandard(R"({"properties":{"periods":[{"name":"x","temperature":72.5}]}})", f);
  EXPECT_EQ(err.Text(), "cannot unmarshal number 72.5 into field properties.periods.temperature of type int64");
}

}  // namespace nws
