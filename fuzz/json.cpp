// The JSON layer: Parse, Compact, Valid, the writer's round trip, and the
// record mapping's decoders (both reading rules) over a few representative
// records, each decoded value re-encoded and decoded again.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/utf8.h>
#include "check.h"
#include <tavrin/json/json.h>
#include <tavrin/json/stream.h>
#include <tavrin/json/value.h>

namespace {

// The three members cover three writing rules: name has no option, count uses omitempty and ratio
// uses omitzero. Leaf is reused inside Everything as a plain member, an optional, a shared
// pointer, a list element and a map value.
struct Leaf {
  std::string Name;
  int64_t Count = 0;
  double Ratio = 0;
};
// The Tag<Leaf> parameter lets an unqualified call find this overload by argument-dependent
// lookup, because Leaf's namespace is searched too. It therefore has to stay in the same namespace
// as Leaf.
constexpr auto JSONFields(tavrin::json::Tag<Leaf>) {
  return tavrin::json::Fields(tavrin::json::Field("name", &Leaf::Name), tavrin::json::Field("count", &Leaf::Count, tavrin::json::omitempty),
                      tavrin::json::Field("ratio", &Leaf::Ratio, tavrin::json::omitzero));
}

struct Base {
  std::string Kind;
  bool Flag = false;
};
constexpr auto JSONFields(tavrin::json::Tag<Base>) {
  return tavrin::json::Fields(tavrin::json::Field("kind", &Base::Kind), tavrin::json::Field("flag", &Base::Flag, tavrin::json::omitempty));
}

// Every member kind the mapping supports, once.
struct Everything {
  // Mapped with Embed and so given no JSON name of its own, unlike the members mapped with Field.
  Base Embedded;
  std::string Text;
  bool On = false;
  int8_t Small = 0;
  uint16_t Port = 0;
  int64_t Big = 0;
  // Reaches 18446744073709551615, about twice the largest value Big can hold, so the top half of
  // the unsigned range is covered as well.
  uint64_t Huge = 0;
  float Single = 0;
  double Number = 0;
  tavrin::json::Value Any;
  tavrin::json::Object Obj;
  tavrin::json::Array Arr;
  tavrin::json::RawMessage Raw;
  Leaf Child;
  std::optional<Leaf> Maybe;
  // Mapped without omitempty, unlike Maybe, so an unset Leaf is tried under both writing rules.
  std::shared_ptr<Leaf> Shared;
  std::vector<Leaf> List;
  std::optional<std::vector<int32_t>> MaybeList;
  // The braces zero both elements. RoundTrip declares its record as a plain "T first;", so without
  // them an input that leaves out "pair" could have indeterminate doubles encoded.
  std::array<double, 2> Pair{};
  std::map<std::string, Leaf> ByName;
  std::optional<std::map<std::string, std::string>> MaybeMap;
  std::vector<std::vector<std::string>> Nested;
};
// A member added to Everything is exercised only once it is listed here too.
constexpr auto JSONFields(tavrin::json::Tag<Everything>) {
  using E = Everything;
  return tavrin::json::Fields(tavrin::json::Embed(&E::Embedded), tavrin::json::Field("text", &E::Text),
                      tavrin::json::Field("on", &E::On, tavrin::json::omitempty), tavrin::json::Field("small", &E::Small),
                      tavrin::json::Field("port", &E::Port), tavrin::json::Field("big", &E::Big, tavrin::json::omitempty),
                      tavrin::json::Field("huge", &E::Huge), tavrin::json::Field("single", &E::Single),
                      tavrin::json::Field("number", &E::Number), tavrin::json::Field("any", &E::Any),
                      tavrin::json::Field("obj", &E::Obj, tavrin::json::omitempty), tavrin::json::Field("arr", &E::Arr),
                      tavrin::json::Field("raw", &E::Raw, tavrin::json::omitempty), tavrin::json::Field("child", &E::Child),
                      tavrin::json::Field("maybe", &E::Maybe, tavrin::json::omitempty), tavrin::json::Field("shared", &E::Shared),
                      tavrin::json::Field("list", &E::List), tavrin::json::Field("maybeList", &E::MaybeList),
                      tavrin::json::Field("pair", &E::Pair), tavrin::json::Field("byName", &E::ByName, tavrin::json::omitempty),
                      tavrin::json::Field("maybeMap", &E::MaybeMap), tavrin::json::Field("nested", &E::Nested));
}

// A record that contains itself, for deep typed nesting.
struct Tree {
  std::string Label;
  // A vector of the still incomplete Tree is allowed as a member since C++17. Kids nests through
  // an array and an object per level, Next through objects alone, as in {"next":{"next":{}}}.
  std::vector<Tree> Kids;
  std::shared_ptr<Tree> Next;
};
constexpr auto JSONFields(tavrin::json::Tag<Tree>) {
  return tavrin::json::Fields(tavrin::json::Field("label", &Tree::Label, tavrin::json::omitempty),
                      tavrin::json::Field("kids", &Tree::Kids, tavrin::json::omitempty),
                      tavrin::json::Field("next", &Tree::Next, tavrin::json::omitempty));
}

// OneByOne hands out the text one byte per read.
class OneByOne final : public tavrin::json::ByteSource {
 public:
  // With whole set, a read is limited only by the buffer and the text left; otherwise it gives at
  // most one byte. The text is viewed, not copied, so it must outlive this object.
  explicit OneByOne(std::string_view data, bool whole) : data_(data), whole_(whole) {}
  tavrin::base::Result<size_t> Read(const tavrin::base::Context&, std::span<char> buf) override {
    // With 5 bytes left and a buffer of 3, whole reads return 3, 2 and then 0, while the others
    // return 1 five times and then 0. The end of the text is thus a read of 0 bytes, not an error.
    size_t n = std::min({buf.size(), data_.size(), whole_ ? data_.size() : size_t{1}});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  bool whole_;
};

// CheckStream compares the stream reader, the validator and the parser on
// the same text: exactly one value with only whitespace around it is what
// Valid accepts, and the first value the reader frames is what Parse reads.
void CheckStream(std::string_view data) {
  // The same text is read in large chunks and then byte by byte. Both passes are held to the same
  // Valid and Parse results, so where a read happens to split the text must not matter.
  for (bool whole : {true, false}) {
    OneByOne src(data, whole);
    tavrin::json::StreamReader reader(src, whole ? tavrin::json::StreamReader::kChunkSize : 1);
    auto first = reader.Next(tavrin::base::Context::Background());
    bool one = false;
    std::string text;
    if (first && *first) {
      // Copied before Next is called again, so the comparison with Parse below does not depend on
      // what the reader does with its buffer.
      text = std::string(**first);
      auto second = reader.Next(tavrin::base::Context::Background());
      // True only if the second read succeeds and finds no value. " 1 " passes; "1 2" does not,
      // because a second value follows, and trailing garbage does not either, whether it fails or
      // is framed.
      one = second && !*second;
    }
    FUZZ_CHECK(one == tavrin::json::Valid(data), "Valid accepts exactly one framed value", data);
    auto parsed = tavrin::json::Parse(data);
    // Only this direction is checked: a text that is framed and Valid may still be refused by
    // Parse without stopping the run.
    if (parsed) {
      FUZZ_CHECK(!text.empty(), "what Parse reads, the reader frames", data);
      auto again = tavrin::json::Parse(text);
      FUZZ_CHECK(again.has_value() && *again == *parsed, "the framed text is the parsed value", text);
    }
  }
  tavrin::json::Value v;
  tavrin::base::Error err = tavrin::json::Unmarshal(data, v);
  auto parsed = tavrin::json::Parse(data);
  FUZZ_CHECK(err.IsNil() == parsed.has_value(), "Unmarshal into a Value and Parse agree", err);
  if (parsed) FUZZ_CHECK(v == *parsed, "Unmarshal into a Value and Parse read the same");
}

// A writer error aborts here, so callers get a finished text and need no check of their own.
std::string Write(const tavrin::json::Value& v, bool html_safe) {
  tavrin::json::Writer w(tavrin::json::WriteOptions{.html_safe = html_safe});
  tavrin::json::WriteValue(w, v);
  FUZZ_CHECK(w.ok(), "writing a parsed value", w.error());
  return w.Take();
}

// A value that decoded must encode, and its encoding must decode to a value
// that encodes the same way.
template <class T>
void RoundTrip(std::string_view data, bool standard) {
  T first;
  // The reading rule varies for this first decode only. The second always uses Unmarshal, so
  // whatever UnmarshalStandard accepted must be encoded in a form the other rule reads.
  tavrin::base::Error err = standard ? tavrin::json::UnmarshalStandard(data, first) : tavrin::json::Unmarshal(data, first);
  // Input that does not fit T is an ordinary outcome; the promises start once a decode succeeds.
  if (err) return;
  auto text = tavrin::json::Marshal(first);
  FUZZ_CHECK(text.has_value(), "encoding a decoded record", text.error());
  FUZZ_CHECK(tavrin::json::Valid(*text), "encoding is JSON", *text);
  T second;
  err = tavrin::json::Unmarshal(*text, second);
  FUZZ_CHECK(!err, "decoding an encoded record", err);
  auto again = tavrin::json::Marshal(second);
  FUZZ_CHECK(again.has_value(), "encoding a decoded record again", again.error());
  // The texts are compared because the records define no equality. This shows that encoding is
  // stable, not that every part of the input was kept.
  FUZZ_CHECK(*again == *text, *text, *again);
}

void CheckParse(std::string_view data) {
  auto parsed = tavrin::json::Parse(data);
  if (!parsed) return;
  for (bool html_safe : {false, true}) {
    std::string text = Write(*parsed, html_safe);
    FUZZ_CHECK(tavrin::json::Valid(text), "written value is JSON", text);
    auto back = tavrin::json::Parse(text);
    FUZZ_CHECK(back.has_value(), text, back.error());
    FUZZ_CHECK(*back == *parsed, "parse(write(v)) == v", text);
    // Stricter than comparing values: the spelling has to repeat too, under the same html_safe
    // setting.
    FUZZ_CHECK(Write(*back, html_safe) == text, "writing is stable", text);
  }
}

void CheckCompact(std::string_view data) {
  auto compact = tavrin::json::Compact(data);
  FUZZ_CHECK(compact.has_value() == tavrin::json::Valid(data), "Compact accepts what Valid accepts");
  if (!compact) return;
  FUZZ_CHECK(tavrin::json::Valid(*compact), "compacted text is JSON", *compact);
  auto twice = tavrin::json::Compact(*compact);
  FUZZ_CHECK(twice.has_value() && *twice == *compact, "compacting is idempotent", *compact);
  auto a = tavrin::json::Parse(data);
  auto b = tavrin::json::Parse(*compact);
  // Both may fail, since Valid can accept a text that Parse refuses; they just have to agree. This
  // also makes it sound to dereference b below when only a is tested.
  FUZZ_CHECK(a.has_value() == b.has_value(), "compacting keeps the value parseable");
  if (a) FUZZ_CHECK(*a == *b, "compacting keeps the value", *compact);

  std::string html;
  tavrin::base::Error err = tavrin::json::AppendCompact(html, data, /*html_safe=*/true);
  FUZZ_CHECK(!err, "html-safe compaction of valid JSON", err);
  FUZZ_CHECK(html.find_first_of("<>&") == std::string::npos, "html-safe compaction escapes", html);
  auto c = tavrin::json::Parse(html);
  FUZZ_CHECK(a.has_value() == c.has_value(), "html-safe compaction keeps the value parseable");
  if (a) FUZZ_CHECK(*a == *c, "html-safe compaction keeps the value", html);
}

// The writer on values that did not come from the parser: the input as a
// string and as a key, its first bytes as a double, and as raw JSON.
void CheckWriter(std::string_view data) {
  for (bool html_safe : {false, true}) {
    tavrin::json::Writer w(tavrin::json::WriteOptions{.html_safe = html_safe});
    w.BeginObject();
    // The input may be any bytes, including invalid UTF-8. Using it as both key and value lets the
    // two escaping paths be compared with each other.
    w.Key(data);
    w.String(data);
    w.EndObject();
    FUZZ_CHECK(w.ok(), "writing strings", w.error());
    auto back = tavrin::json::Parse(w.str());
    FUZZ_CHECK(back.has_value() && back->is_object(), "written strings parse", w.str());
    const tavrin::json::Object& obj = back->get_object();
    FUZZ_CHECK(obj.size() == 1, w.str());
    const auto& [key, value] = *obj.begin();
    FUZZ_CHECK(value.is_string(), w.str());
    std::string_view got(value.get_string());
    FUZZ_CHECK(std::string_view(key) == got, "key and string escape alike", w.str());
    FUZZ_CHECK(tavrin::base::utf8::Valid(got), "strings are written as UTF-8", w.str());
    // Exact bytes are required only of valid UTF-8. An input holding the byte FF cannot come back
    // unchanged, since the check above demands valid UTF-8 in the output.
    if (tavrin::base::utf8::Valid(data)) FUZZ_CHECK(got == data, "valid UTF-8 survives", w.str());
  }

  // The guard keeps both copies below within the input: the double takes its first bytes, and the
  // float reuses the start of the same ones.
  if (data.size() >= sizeof(double)) {
    double d;
    std::memcpy(&d, data.data(), sizeof d);
    tavrin::json::Writer w;
    w.Double(d);
    if (!std::isfinite(d)) {
      FUZZ_CHECK(!w.ok(), "NaN and infinities fail", w.str());
    } else {
      FUZZ_CHECK(w.ok(), w.str(), w.error());
      auto back = tavrin::json::Parse(w.str());
      // The result must be a double even for whole numbers: 1.0 may not be written so that Parse
      // reads it as an integer.
      FUZZ_CHECK(back.has_value() && back->is_double(), "written double parses", w.str());
      FUZZ_CHECK(back->get_double() == d, "doubles round trip", w.str());
      // Needed besides the equality check, because -0.0 == 0.0 is true and would hide a lost sign.
      FUZZ_CHECK(std::signbit(back->get_double()) == std::signbit(d), "the sign of zero survives", w.str());
    }
    float f;
    std::memcpy(&f, data.data(), sizeof f);
    tavrin::json::Writer wf;
    wf.Float(f);
    if (std::isfinite(f)) {
      FUZZ_CHECK(wf.ok(), wf.str(), wf.error());
      float back = 0;
      tavrin::base::Error err = tavrin::json::Unmarshal(wf.str(), back);
      FUZZ_CHECK(!err && back == f, "floats round trip", wf.str());
    }
  }

  // Checking the finished array alone would not do: "1,2" would give the valid [1,2] and empty
  // input the valid []. Raw itself has to refuse both, as neither is exactly one value.
  tavrin::json::Writer raw;
  raw.BeginArray();
  raw.Raw(data);
  raw.EndArray();
  FUZZ_CHECK(raw.ok() == tavrin::json::Valid(data), "Raw accepts exactly one value", raw.str());
  if (raw.ok()) FUZZ_CHECK(tavrin::json::Valid(raw.str()), "raw copy is JSON", raw.str());
  if (raw.ok()) {
    tavrin::json::Writer safe;
    {
      // Html-safe writing is switched on by this scope rather than by WriteOptions, and the block
      // ends it before the text is examined.
      tavrin::json::Writer::HtmlSafeScope scope(safe);
      safe.Raw(data);
    }
    FUZZ_CHECK(safe.ok() && tavrin::json::Valid(safe.str()), "html-safe raw copy is JSON", safe.str());
    FUZZ_CHECK(safe.str().find_first_of("<>&") == std::string::npos, "html-safe raw copy escapes", safe.str());
    // These three bytes are U+2028 in UTF-8. JSON allows it unescaped in a string, so a plain copy
    // of valid input could contain it.
    FUZZ_CHECK(safe.str().find("\xe2\x80\xa8") == std::string::npos, "html-safe raw copy escapes U+2028");
    auto a = tavrin::json::Parse(data);
    auto b = tavrin::json::Parse(safe.str());
    FUZZ_CHECK(a.has_value() == b.has_value(), "html-safe raw copy parses alike");
    if (a) FUZZ_CHECK(*a == *b, "html-safe raw copy keeps the value", safe.str());
  }
}

}  // namespace

// The whole input is the JSON text, with no control byte, so a seed can be a plain JSON file. Each
// check starts again from the same bytes, and both reading rules are tried on every input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  CheckParse(data);
  CheckStream(data);
  CheckCompact(data);
  CheckWriter(data);
  for (bool standard : {false, true}) {
    RoundTrip<Everything>(data, standard);
    RoundTrip<Tree>(data, standard);
    RoundTrip<std::map<std::string, tavrin::json::Value>>(data, standard);
    RoundTrip<std::vector<tavrin::json::RawMessage>>(data, standard);
  }
  return 0;
}
