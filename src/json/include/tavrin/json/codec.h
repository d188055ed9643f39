// The encoder and decoder behind Marshal and Unmarshal; include json/json.h
// or json/record.h rather than this header. Everything in namespace detail
// may change.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <tavrin/base/error.h>
#include <tavrin/json/record.h>
#include <tavrin/json/value.h>

namespace tavrin::json::detail {

// ---- type classification ----

template <class T>
struct OptionalOf : std::false_type {};
template <class T>
struct OptionalOf<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct SharedOf : std::false_type {};
template <class T>
struct SharedOf<std::shared_ptr<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct VectorOf : std::false_type {};
template <class T, class A>
struct VectorOf<std::vector<T, A>> : std::true_type {
  using Inner = T;
};
template <class T>
struct ArrayOf : std::false_type {};
template <class T, size_t N>
struct ArrayOf<std::array<T, N>> : std::true_type {
  using Inner = T;
  static constexpr size_t kSize = N;
};
template <class T>
struct MapOf : std::false_type {};
template <class T, class C, class A>
struct MapOf<std::map<std::string, T, C, A>> : std::true_type {
  using Inner = T;
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

// ---- type names for error texts ----

std::string ShortTypeName(const std::type_info& t);

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "double";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "json.Value";
  } else if constexpr (std::is_same_v<T, Object>) {
    return "json.Object";
  } else if constexpr (std::is_same_v<T, Array>) {
    return "json.Array";
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return "json.RawMessage";
  } else if constexpr (OptionalOf<T>::value) {
    return TypeName<typename OptionalOf<T>::Inner>();
  } else if constexpr (SharedOf<T>::value) {
    return TypeName<typename SharedOf<T>::Inner>();
  } else if constexpr (VectorOf<T>::value) {
    return "[]" + TypeName<typename VectorOf<T>::Inner>();
  } else if constexpr (ArrayOf<T>::value) {
    return "[" + std::to_string(ArrayOf<T>::kSize) + "]" + TypeName<typename ArrayOf<T>::Inner>();
  } else if constexpr (MapOf<T>::value) {
    return "map[string]" + TypeName<typename MapOf<T>::Inner>();
  } else {
    return ShortTypeName(typeid(T));
  }
}

// ---- the decoder ----

// SmallStack keeps its first N elements inline, so the common shallow case
// costs no allocation.
template <class T, size_t N>
class SmallStack {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push_back(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      more_.push_back(v);
    }
    ++size_;
  }
  void pop_back() {
    --size_;
    if (size_ >= N) more_.pop_back();
  }
  T& back() { return (*this)[size_ - 1]; }
  T& operator[](size_t i) { return i < N ? inline_[i] : more_[i - N]; }
  const T& operator[](size_t i) const { return i < N ? inline_[i] : more_[i - N]; }
  void resize(size_t n) {  // shrinking only
    while (size_ > n) pop_back();
  }

 private:
  std::array<T, N> inline_{};
  std::vector<T> more_;
  size_t size_ = 0;
};

enum class Kind : uint8_t { kEnd, kInvalid, kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

constexpr std::array<Kind, 256> MakeKinds() {
  std::array<Kind, 256> t{};
  for (auto& k : t) k = Kind::kInvalid;
  t['{'] = Kind::kObject;
  t['['] = Kind::kArray;
  t['"'] = Kind::kString;
  t['-'] = Kind::kNumber;
  for (int c = '0'; c <= '9'; ++c) t[c] = Kind::kNumber;
  t['t'] = Kind::kTrue;
  t['f'] = Kind::kFalse;
  t['n'] = Kind::kNull;
  return t;
}
inline constexpr std::array<Kind, 256> kKindOf = MakeKinds();

struct Entry;
struct RecordTable;

// Decoder is a pull tokenizer over one text. Every reading call returns
// false once a syntax error is recorded; decoding then unwinds. Type errors
// are recorded (the first one kept) and the offending value skipped, so the
// rest of the text is still checked.
class Decoder {
 public:
  using TypeNameFn = std::string (*)();

  // A decoder made while another is active on the same thread (a custom
  // DecodeJSON decoding its raw text) continues the outer one's depth and
  // stack accounting.
  Decoder(std::string_view src, const DecodeOptions& opts);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const DecodeOptions& options() const { return opts_; }

  // Peek skips whitespace and classifies the next value by its first byte.
  Kind Peek() {
    const size_t n = src_.size();
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(src_[pos_]);
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return kKindOf[c];
      ++pos_;
      // Indentation (pretty-printed answers are full of it) comes in runs
      // of spaces: taken eight at a time.
      constexpr uint64_t kSpaces = 0x2020202020202020ull;
      uint64_t w;
      while (pos_ + 8 <= n && (std::memcpy(&w, src_.data() + pos_, 8), w == kSpaces)) pos_ += 8;
    }
    return Kind::kEnd;
  }

  // At a value of the kind Peek reported:
  bool ReadNull();
  bool ReadBool(bool& out);
  bool ReadString(std::string& out);           // unescaped, invalid UTF-8 replaced
  bool ReadNumber(std::string_view& literal);  // the number's text, grammar checked
  bool Skip();                                 // any value, checked
  bool ReadValue(Value& out);                  // any value; numbers as doubles
  bool ReadRaw(std::string_view& raw);         // any value's exact text
  bool ExpectEnd();                            // only whitespace is left

  // Containers. Enter consumes the opening bracket. Next is called before
  // each member or element; it sets more to false after consuming the
  // closing bracket. ReadKey reads a member's key and its colon; the view
  // lasts until the next ReadKey.
  bool EnterObject();
  bool EnterArray();
  bool NextMember(bool first, bool& more);
  bool NextElement(bool first, bool& more);
  bool ReadKey(std::string_view& key);
  // NextField goes on to the value of the next member of the open record
  // that table has a field for, skipping the members before it, and sets
  // entry to that field; to null once the record has ended (its closing
  // brace consumed). first is true before the first member and false after.
  bool NextField(const RecordTable& table, bool& first, const Entry*& entry);

  // Mismatch records "cannot unmarshal <kind> into ..." for the value at
  // hand (unless it is not a value at all) and skips it.
  bool Mismatch(Kind got, TypeNameFn type_name);
  // NumberMismatch records the error for a number already read.
  void NumberMismatch(std::string_view literal, TypeNameFn type_name);
  // UnknownName records the error for a string, already read, that names no
  // value of an enumeration; names[0..count) are the names it has.
  void UnknownName(std::string_view got, TypeNameFn type_name, const std::string_view* names, size_t count);
  // Fail records an error returned by a custom decoder.
  void Fail(base::Error err);

  void PushField(std::string_view key) { path_.push_back(key); }
  void PopField() { path_.pop_back(); }

  // Finish returns the syntax error, else the first type error, else nil.
  base::Error Finish();

 private:
  bool Syntax(std::string text);
  bool SyntaxAt(std::string_view context, size_t at);
  bool Unexpected();
  bool ScanString(bool decode, std::string* out);
  bool ScanText(std::string_view& s, std::string& scratch);
  template <class Sink>
  bool Walk(Sink& sink);
  template <class Sink>
  bool WalkKey(Sink& sink);
  bool ScanNumber();
  bool ScanLiteral(std::string_view word);
  bool Enter();
  bool StackLeft() const;
  std::string Target(TypeNameFn type_name) const;

  static thread_local Decoder* active_;

  Decoder* outer_;
  std::string_view src_;
  size_t pos_ = 0;
  DecodeOptions opts_;
  int depth_ = 0;
  const char* stack_base_;
  bool failed_ = false;
  base::Error syntax_;
  base::Error first_;
  SmallStack<std::string_view, 16> path_;
  std::string key_scratch_;
  SmallStack<uint64_t, 32> counts_;  // ReadValue's and Skip's explicit stack
};

// ---- encoding and decoding of every supported type ----

template <class T>
void EncodeAny(Writer& w, const T& v);
template <class T>
bool DecodeAny(Decoder& d, T& out);
template <class T>
bool IsEmptyValue(const T& v);
template <class T>
bool IsZeroValue(const T& v);
template <class T>
size_t SizeHintAny(const T& v);

// One member of a record's flattened field table.
struct Entry {
  std::string_view key;
  std::string quoted;       // "key": as written with html_safe off
  std::string quoted_html;  // and with html_safe on
  int depth;
  bool (*decode)(Decoder&, void*);
  void (*encode)(Writer&, const void*);
  bool (*omit)(const void*);  // null: always written
  bool (*zero)(const void*);
  size_t (*size)(const void*);  // SizeHint of the member's value
};

struct RecordTable {
  std::vector<Entry> entries;
  // Keys fall into classes by their length and their first and last bytes
  // (ASCII letters in lower case), mixed into one byte: classes[c] is the
  // entry of class c plus one, 0 when no key is of that class, kShared when
  // several are. A member's key is then matched against one entry at most:
  // most of a service's answer is members no field wants.
  static constexpr uint8_t kShared = 0xFF;
  std::array<uint8_t, 256> classes{};
  const Entry* Find(std::string_view key, bool fold) const;
};

// Builds the key texts and drops the fields hidden by others of the same key.
void FinishTable(RecordTable& t);

template <class Root, auto... MPs>
bool DecodeEntry(Decoder& d, void* p) {
  auto& m = (*static_cast<Root*>(p).*....*MPs);
  return DecodeAny(d, m);
}
template <class Root, auto... MPs>
void EncodeEntry(Writer& w, const void* p) {
  const auto& m = (*static_cast<const Root*>(p).*....*MPs);
  EncodeAny(w, m);
}
template <class Root, unsigned Opts, auto... MPs>
bool OmitEntry(const void* p) {
  const auto& m = (*static_cast<const Root*>(p).*....*MPs);
  if ((Opts & omitempty.bits) && IsEmptyValue(m)) return true;
  if ((Opts & omitzero.bits) && IsZeroValue(m)) return true;
  return false;
}
template <class Root, auto... MPs>
bool ZeroEntry(const void* p) {
  const auto& m = (*static_cast<const Root*>(p).*....*MPs);
  return IsZeroValue(m);
}
template <class Root, auto... MPs>
size_t SizeEntry(const void* p) {
  const auto& m = (*static_cast<const Root*>(p).*....*MPs);
  return SizeHintAny(m);
}

template <class Root, class T, int Depth, auto... Prefix>
void AddEntries(RecordTable& t);

template <class Root, class T, size_t I, int Depth, auto... Prefix>
void AddEntry(RecordTable& t) {
  constexpr auto f = std::get<I>(kFieldsOf<T>.items);
  using Def = std::remove_cvref_t<decltype(f)>;
  if constexpr (Def::kEmbed) {
    static_assert(IsRecord<typename Def::Member>, "json::Embed needs a record member");
    AddEntries<Root, typename Def::Member, Depth + 1, Prefix..., f.member>(t);
  } else {
    bool (*omit)(const void*) = nullptr;
    constexpr unsigned kOmit = f.options.bits & (omitempty.bits | omitzero.bits);
    if constexpr (kOmit != 0) omit = &OmitEntry<Root, kOmit, Prefix..., f.member>;
    t.entries.push_back(Entry{f.key, {}, {}, Depth, &DecodeEntry<Root, Prefix..., f.member>,
                              &EncodeEntry<Root, Prefix..., f.member>, omit,
                              &ZeroEntry<Root, Prefix..., f.member>, &SizeEntry<Root, Prefix..., f.member>});
  }
}

template <class Root, class T, int Depth, auto... Prefix>
void AddEntries(RecordTable& t) {
  using List = std::remove_cvref_t<decltype(kFieldsOf<T>)>;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (AddEntry<Root, T, I, Depth, Prefix...>(t), ...);
  }(std::make_index_sequence<List::size>{});
}

template <class T>
const RecordTable& TableOf() {
  static const RecordTable table = [] {
    RecordTable t;
    AddEntries<T, T, 0>(t);
    FinishTable(t);
    return t;
  }();
  return table;
}

template <class T>
void EncodeRecordFields(Writer& w, const T& v) {
  const RecordTable& t = TableOf<T>();
  for (const Entry& e : t.entries) {
    if (e.omit != nullptr && e.omit(&v)) continue;
    w.RawKey(w.html_safe() ? e.quoted_html : e.quoted);
    e.encode(w, &v);
  }
}

// The loops of every container: DecodeElements enters the array at hand
// and calls element(i) for each element, DecodeMembers enters the object
// and calls member(key) for each member with its key read (the view lasts
// until the next key). Each call decodes its value and returns false to
// stop on a syntax error.
template <class F>
bool DecodeElements(Decoder& d, F&& element) {
  if (!d.EnterArray()) return false;
  for (size_t i = 0;; ++i) {
    bool more;
    if (!d.NextElement(i == 0, more)) return false;
    if (!more) return true;
    if (!element(i)) return false;
  }
}
template <class F>
bool DecodeMembers(Decoder& d, F&& member) {
  if (!d.EnterObject()) return false;
  for (bool first = true;; first = false) {
    bool more;
    if (!d.NextMember(first, more)) return false;
    if (!more) return true;
    std::string_view key;
    if (!d.ReadKey(key)) return false;
    if (!member(key)) return false;
  }
}

// NullOrMismatch settles a list or map member (T) whose value at hand,
// of kind k, is not its container (want): null empties it, anything else is
// a type mismatch. It gives what the decoding returns then, and nothing when
// the container is there to be read.
template <class T>
std::optional<bool> NullOrMismatch(Decoder& d, Kind k, Kind want, T& out) {
  if (k == Kind::kNull) {
    out.clear();
    return d.ReadNull();
  }
  if (k != want) return d.Mismatch(k, &TypeName<T>);
  return std::nullopt;
}

template <class T>
bool DecodeRecord(Decoder& d, T& out) {
  const RecordTable& t = TableOf<T>();
  if (!d.EnterObject()) return false;
  for (bool first = true;;) {
    const Entry* e;
    if (!d.NextField(t, first, e)) return false;
    if (e == nullptr) return true;
    d.PushField(e->key);
    const bool ok = e->decode(d, &out);
    d.PopField();
    if (!ok) return false;
  }
}

template <class T>
bool DecodeInteger(Decoder& d, T& out) {
  std::string_view lit;
  if (!d.ReadNumber(lit)) return false;
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  Wide v{};
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || end != lit.data() + lit.size() ||
      v < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      v > static_cast<Wide>(std::numeric_limits<T>::max())) {
    d.NumberMismatch(lit, &TypeName<T>);
    return true;
  }
  out = static_cast<T>(v);
  return true;
}

template <class E>
bool DecodeEnum(Decoder& d, E& out) {
  std::string name;
  if (!d.ReadString(name)) return false;
  using Names = EnumNamesOf<E>;
  if (const E* v = Names::table.ValueOf(name)) {
    out = *v;
  } else {
    d.UnknownName(name, &TypeName<E>, Names::names.data(), Names::size);
  }
  return true;
}

// UnnamedEnumValue is the encoding failure for a value its table lacks.
base::Error UnnamedEnumValue(std::string_view type_name, std::string_view value);

// ParseDouble converts a checked number literal; false when it lies beyond
// the range of T (underflow gives zero, as it does for any reader).
bool ParseDouble(std::string_view lit, double& out);
bool ParseFloat(std::string_view lit, float& out);

template <class T>
bool DecodeAny(Decoder& d, T& out) {
  Kind k = d.Peek();
  if constexpr (OptionalOf<T>::value) {
    if (k == Kind::kNull) {
      out.reset();
      return d.ReadNull();
    }
    if (!out.has_value()) out.emplace();
    return DecodeAny(d, *out);
  } else if constexpr (SharedOf<T>::value) {
    using Inner = typename SharedOf<T>::Inner;
    if (k == Kind::kNull) {
      out.reset();
      return d.ReadNull();
    }
    if (out == nullptr) {
      out = std::make_shared<Inner>();
    } else if (out.use_count() > 1) {
      // Never write through a pointer someone else also holds.
      if constexpr (std::is_copy_constructible_v<Inner>) {
        out = std::make_shared<Inner>(*out);
      } else {
        out = std::make_shared<Inner>();
      }
    }
    return DecodeAny(d, *out);
  } else if constexpr (HasDecodeHook<T>) {
    std::string_view raw;
    if (!d.ReadRaw(raw)) return false;
    base::Error err = DecodeJSON(raw, out, d.options());
    if (err) d.Fail(std::move(err));
    return true;
  } else if constexpr (IsNamedEnum<T>) {
    if (k == Kind::kString) return DecodeEnum(d, out);
    if (k == Kind::kNull) return d.ReadNull();
    return d.Mismatch(k, &TypeName<T>);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (k == Kind::kString) return d.ReadString(out);
    if (k == Kind::kNull) return d.ReadNull();
    return d.Mismatch(k, &TypeName<T>);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (k == Kind::kTrue || k == Kind::kFalse) return d.ReadBool(out);
    if (k == Kind::kNull) return d.ReadNull();
    return d.Mismatch(k, &TypeName<T>);
  } else if constexpr (kIsInteger<T>) {
    if (k == Kind::kNumber) return DecodeInteger(d, out);
    if (k == Kind::kNull) return d.ReadNull();
    return d.Mismatch(k, &TypeName<T>);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (k == Kind::kNumber) {
      std::string_view lit;
      if (!d.ReadNumber(lit)) return false;
      bool ok;
      if constexpr (std::is_same_v<T, float>) {
        ok = ParseFloat(lit, out);
      } else {
        double v;
        ok = ParseDouble(lit, v);
        if (ok) out = static_cast<T>(v);
      }
      if (!ok) d.NumberMismatch(lit, &TypeName<T>);
      return true;
    }
    if (k == Kind::kNull) return d.ReadNull();
    return d.Mismatch(k, &TypeName<T>);
  } else if constexpr (std::is_same_v<T, Value>) {
    return d.ReadValue(out);
  } else if constexpr (std::is_same_v<T, Object> || std::is_same_v<T, Array>) {
    constexpr Kind kWant = std::is_same_v<T, Object> ? Kind::kObject : Kind::kArray;
    if (auto done = NullOrMismatch(d, k, kWant, out)) return *done;
    Value v;
    if (!d.ReadValue(v)) return false;
    if constexpr (std::is_same_v<T, Object>) {
      out = std::move(v.get_object());
    } else {
      out = std::move(v.get_array());
    }
    return true;
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    std::string_view raw;
    if (!d.ReadRaw(raw)) return false;
    out.data.assign(raw);
    out.compact = false;  // as received, whitespace and all
    return true;
  } else if constexpr (VectorOf<T>::value) {
    using E = typename VectorOf<T>::Inner;
    if (auto done = NullOrMismatch(d, k, Kind::kArray, out)) return *done;
    size_t n = 0;
    bool ok = DecodeElements(d, [&](size_t i) {
      n = i + 1;
      if constexpr (std::is_same_v<E, bool>) {
        bool b = i < out.size() ? static_cast<bool>(out[i]) : false;
        if (!DecodeAny(d, b)) return false;
        if (i < out.size()) {
          out[i] = b;
        } else {
          out.push_back(b);
        }
        return true;
      } else {
        // Elements already there are decoded into, as a repeated member is.
        if (i >= out.size()) out.emplace_back();
        return DecodeAny(d, out[i]);
      }
    });
    if (!ok) return false;
    out.resize(n);
    return true;
  } else if constexpr (ArrayOf<T>::value) {
    if (k == Kind::kNull) return d.ReadNull();
    if (k != Kind::kArray) return d.Mismatch(k, &TypeName<T>);
    size_t n = 0;
    bool ok = DecodeElements(d, [&](size_t i) {
      n = i + 1;
      return i < out.size() ? DecodeAny(d, out[i]) : d.Skip();
    });
    if (!ok) return false;
    for (size_t i = n; i < out.size(); ++i) out[i] = typename ArrayOf<T>::Inner{};
    return true;
  } else if constexpr (MapOf<T>::value) {
    using E = typename MapOf<T>::Inner;
    if (auto done = NullOrMismatch(d, k, Kind::kObject, out)) return *done;
    return DecodeMembers(d, [&](std::string_view key_view) {
      std::string key(key_view);  // the view does not outlive nested keys
      E elem{};
      if (!DecodeAny(d, elem)) return false;
      out.insert_or_assign(std::move(key), std::move(elem));
      return true;
    });
  } else if constexpr (IsRecord<T>) {
    if (k == Kind::kObject) return DecodeRecord(d, out);
    if (k == Kind::kNull) return d.ReadNull();
    return d.Mismatch(k, &TypeName<T>);
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON mapping (JSONFields, JSONEnum or DecodeJSON)");
    return false;
  }
}

template <class T>
void EncodeAny(Writer& w, const T& v) {
  if constexpr (HasEncodeHook<T>) {
    Writer::HtmlSafeScope html(w);
    EncodeJSON(w, v);
  } else if constexpr (IsNamedEnum<T>) {
    if (const std::string_view* name = EnumNamesOf<T>::table.NameOf(v)) {
      w.String(*name);
    } else {
      w.Fail(UnnamedEnumValue(TypeName<T>(), std::to_string(+static_cast<std::underlying_type_t<T>>(v))));
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (kIsInteger<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Object> ||
                       std::is_same_v<T, Array>) {
    WriteValue(w, v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v);
    }
  } else if constexpr (OptionalOf<T>::value || SharedOf<T>::value) {
    if (v) {
      EncodeAny(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (VectorOf<T>::value || ArrayOf<T>::value) {
    w.BeginArray();
    for (const auto& e : v) EncodeAny(w, static_cast<const typename T::value_type&>(e));
    w.EndArray();
  } else if constexpr (MapOf<T>::value) {
    w.BeginObject();
    for (const auto& [key, e] : v) {
      w.Key(key);
      EncodeAny(w, e);
    }
    w.EndObject();
  } else if constexpr (IsRecord<T>) {
    w.BeginObject();
    EncodeRecordFields(w, v);
    w.EndObject();
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON mapping (JSONFields, JSONEnum or EncodeJSON)");
  }
}

template <class T>
size_t SizeHintAny(const T& v) {
  if constexpr (HasEncodeHook<T> || std::is_same_v<T, Value> || std::is_same_v<T, Object> ||
                std::is_same_v<T, Array>) {
    return 0;
  } else if constexpr (IsNamedEnum<T>) {
    const std::string_view* name = EnumNamesOf<T>::table.NameOf(v);
    return name ? name->size() + 2 : 4;
  } else if constexpr (std::is_same_v<T, bool>) {
    return 5;
  } else if constexpr (std::is_floating_point_v<T>) {
    return 24;  // -2.2250738585072014e-308
  } else if constexpr (std::is_arithmetic_v<T>) {
    return 20;  // -9223372036854775808
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).size() + 2;
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.empty() ? 4 : v.data.size();
  } else if constexpr (OptionalOf<T>::value || SharedOf<T>::value) {
    return v ? SizeHintAny(*v) : 4;
  } else if constexpr (VectorOf<T>::value || ArrayOf<T>::value) {
    // The brackets, and a comma after each element but the last.
    size_t n = v.empty() ? 2 : 1;
    for (const auto& e : v) n += SizeHintAny(static_cast<const typename T::value_type&>(e)) + 1;
    return n;
  } else if constexpr (MapOf<T>::value) {
    size_t n = v.empty() ? 2 : 1;
    for (const auto& [key, e] : v) n += key.size() + 4 + SizeHintAny(e);  // "key": and a comma
    return n;
  } else if constexpr (IsRecord<T>) {
    size_t n = 2;
    bool any = false;
    for (const Entry& e : TableOf<T>().entries) {
      if (e.omit != nullptr && e.omit(&v)) continue;
      n += e.quoted.size() + 1 + e.size(&v);  // "key": with its comma
      any = true;
    }
    return any ? n - 1 : n;
  } else {
    return 0;
  }
}

// IsEmptyValue is omitempty's test and IsZeroValue omitzero's: one
// definition, the two told apart by kZero where they differ.
template <bool kZero, class T>
bool IsOmitted(const T& v) {
  if constexpr (!kZero && requires { { v.IsEmpty() } -> std::convertible_to<bool>; }) {
    return v.IsEmpty();
  } else if constexpr (kZero && requires { { v.IsZero() } -> std::convertible_to<bool>; }) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kZero && std::is_floating_point_v<T>) {
    return v == 0 && !std::signbit(v);  // -0.0 is empty, not zero
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawMessage>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (OptionalOf<T>::value) {
    using Inner = typename OptionalOf<T>::Inner;
    if (!v.has_value()) return true;
    // An optional list or map stands for a list that may be missing; like
    // the list itself, it is empty (but not zero) when it has no elements.
    if constexpr (!kZero && (VectorOf<Inner>::value || MapOf<Inner>::value)) return v->empty();
    return false;
  } else if constexpr (SharedOf<T>::value) {
    return v == nullptr;
  } else if constexpr (VectorOf<T>::value || MapOf<T>::value || std::is_same_v<T, Object> ||
                       std::is_same_v<T, Array>) {
    return v.empty();
  } else if constexpr (ArrayOf<T>::value) {
    if constexpr (!kZero) return ArrayOf<T>::kSize == 0;
    for (const auto& e : v) {
      if (!IsOmitted<true>(e)) return false;
    }
    return true;
  } else if constexpr (kZero && IsRecord<T>) {
    for (const Entry& e : TableOf<T>().entries) {
      if (!e.zero(&v)) return false;
    }
    return true;
  } else if constexpr (IsNamedEnum<T> ||
                       (kZero && std::is_default_constructible_v<T> &&
                        requires(const T& a, const T& b) { { a == b } -> std::convertible_to<bool>; })) {
    return v == T{};
  } else {
    return false;
  }
}

template <class T>
bool IsEmptyValue(const T& v) {
  return IsOmitted<false>(v);
}
template <class T>
bool IsZeroValue(const T& v) {
  return IsOmitted<true>(v);
}

}  // namespace tavrin::json::detail

namespace tavrin::json {

template <class T>
std::string TypeName() {
  return detail::TypeName<T>();
}

template <class T>
void Encode(Writer& w, const T& v) {
  detail::EncodeAny(w, v);
}

template <class T>
void EncodeFields(Writer& w, const T& v) {
  detail::EncodeRecordFields(w, v);
}

template <class T>
size_t SizeHint(const T& v) {
  return detail::SizeHintAny(v);
}

template <class T>
base::Result<std::string> Marshal(const T& v, WriteOptions opts) {
  Writer w(opts);
  // Raw text knows its size (an empty result then needs no allocation at
  // all); anything else starts with room for a small record.
  if constexpr (std::is_same_v<T, RawMessage>) {
    w.Reserve(v.data.size());
  } else {
    w.Reserve(128);
  }
  detail::EncodeAny(w, v);
  if (!w.ok()) return base::Unexpected(w.error());
  return w.Take();
}

template <class T>
base::Error Decode(std::string_view data, T& out, const DecodeOptions& opts) {
  detail::Decoder d(data, opts);
  detail::DecodeAny(d, out);
  return d.Finish();
}

template <class T>
base::Error Unmarshal(std::string_view data, T& out) {
  return Decode(data, out, DecodeOptions{});
}

template <class T>
base::Error UnmarshalStandard(std::string_view data, T& out) {
  return Decode(data, out, DecodeOptions{.case_insensitive = true});
}

}  // namespace tavrin::json
