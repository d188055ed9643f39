// Declarative record mapping.
//
// A record is described once, next to its struct, by a constexpr function
// found by argument-dependent lookup:
//
//   struct ForecastPeriod { std::string Name; int64_t Temperature = 0; };
//   constexpr auto JSONFields(json::Tag<ForecastPeriod>) {
//     return json::Fields(
//         json::Field("name", &ForecastPeriod::Name),
//         json::Field("temperature", &ForecastPeriod::Temperature),
//         json::Field("title", &X::Title, json::omitempty),
//         json::Field("latitude", &F::Latitude).Description("Latitude of the location"),
//         json::Embed(&X::base));  // the fields of an embedded record, inlined here
//   }
//
// The one description drives Encode/Marshal, Unmarshal/UnmarshalStandard and
// schema inference (jsonschema/infer.h). Members are written in declaration order,
// embedded fields in the embedding's place. When two fields share a key, the
// less deeply embedded one wins (at equal depth the first declared); the
// other is neither written nor read.
//
// Member types: std::string, bool, signed and unsigned integers, float,
// double, json::Value (also json::Object and json::Array), json::RawMessage,
// records, enumerations with a name table (below),
// std::optional<T> and std::shared_ptr<T> (absent: null),
// std::vector<T> (always an array, [] when empty),
// std::optional<std::vector<T>> (absent: null, empty: []), std::array<T, N>,
// std::map<std::string, T> (keys in byte order) and std::optional of a map,
// and any type with custom hooks. Decoding into a shared_ptr that others
// also hold replaces it with a fresh copy rather than writing through it.
//
// Inside custom encoders, json::Encode(w, member) writes any supported value
// and json::EncodeFields(w, record) writes a record's members into the object
// w has open.
//
// Options (combined with |):
//   omitempty  leaves out "", 0, false, absent optional/shared_ptr, an empty
//              list or map (also an empty one inside an optional), a null
//              Value, an empty RawMessage, an enumeration's zero value;
//              records are never empty unless they have
//              `bool IsEmpty() const`.
//   omitzero   leaves out the zero value: what `bool IsZero() const` says when
//              the type has it; else "", 0 (not -0.0), false, absent, an
//              empty vector or map (an optional one only when absent), a
//              null Value, an empty RawMessage, an array of zero elements,
//              a record whose mapped fields are all zero.
//   nonnull    for a list member (std::vector, json::Array): its schema
//              says "array" instead of ["null","array"], so validation
//              against it refuses null. Encoding and decoding stay as they
//              are (the list is always written as an array; Unmarshal reads
//              null as []). On any other member it is an inference error.
//
// What a schema needs besides the type (field methods, chained like
// Description; all constants):
//   .Enum(v...)    the allowed values, as "enum". Each v is a json::Literal:
//                  nullptr, a bool, a number, a string, a value of a named
//                  enumeration (its name), or Literal::JSON("...") for any
//                  other JSON text. On a member that may be null, null is
//                  allowed too. The values are the member's own: on a list
//                  they are whole lists (for allowed elements, use a list
//                  of a named enumeration).
//   .Default(v)    the value a sender may leave out, as "default": the
//                  member is then not "required". Typed tools validate
//                  and fill in arguments through the schema; Unmarshal
//                  itself neither checks Enum nor applies Default.
//   e.g. json::Field("precision", &X::Precision).Enum(0, 1, 2).Default(1)
//
// Enumerations. An enum maps to its JSON strings through one name table,
// declared next to it and found by argument-dependent lookup:
//
//   enum class Unit { Celsius, Fahrenheit };
//   constexpr auto JSONEnum(json::Tag<Unit>) {
//     return json::EnumNames(std::pair{Unit::Celsius, "celsius"},
//                            std::pair{Unit::Fahrenheit, "fahrenheit"});
//   }
//
// Each value and each name appears once (checked at compile time). The
// value is written as its name; a value the table lacks fails the encoding
// ("unsupported value: Unit(7) has no name"). Reading takes exactly a
// listed name; any other string is reported like a type error:
//   cannot unmarshal string "kelvin" into field to of type Unit: not one of "celsius", "fahrenheit"
// Inference gives {"type":"string","enum":[the names in table order]}. It
// works wherever a type may stand: a plain member, an optional, a list
// element, a map's value. A value of the enum may be given to .Enum and
// .Default, which then hold its name.
//
// Custom hooks (found by argument-dependent lookup) replace the mapping of a
// type; either may be given alone:
//   void EncodeJSON(json::Writer& w, const T& v);
//       writes exactly one value; it runs with html_safe switched on for its
//       subtree whatever the outer setting; errors go to w.Fail(err), which
//       then fails the whole encoding with that error.
//   base::Error DecodeJSON(std::string_view raw, T& out, const json::DecodeOptions& opts);
//       gets the exact text of the value (the text null too, unless the
//       member is an optional/shared_ptr, which null makes absent) and the
//       active reading rule (decode inner parts with json::Decode(..., opts)).
//       A returned error is reported like a type error (the first one wins).
//
// Schema support:
//   json::IsRecord<T>        true when T has JSONFields (a concept).
//   json::IsNamedEnum<T>     true when T is an enum with JSONEnum;
//       json::EnumNamesOf<T>::table and ::names hold its table.
//   json::ForEachField<T>(f) calls f(field) for every field of record T in
//       declaration order, the fields of embedded records expanded in their
//       place (duplicate keys are not filtered). field is a
//       json::FieldDef<C, M, N> with: key, description, options (test with
//       field.omitempty() / omitzero() / nonnull()), default_value (an
//       optional Literal), enum_values (N Literals; none: no "enum"),
//       member (M C::*), and the types FieldDef::Class and FieldDef::Member.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <tavrin/json/json.h>

namespace tavrin::json {

// Tag selects a record's JSONFields overload.
template <class T>
struct Tag {};

struct FieldOptions {
  unsigned bits = 0;
  friend constexpr FieldOptions operator|(FieldOptions a, FieldOptions b) {
    return FieldOptions{a.bits | b.bits};
  }
  constexpr bool has(FieldOptions o) const { return (bits & o.bits) == o.bits && o.bits != 0; }
};
inline constexpr FieldOptions omitempty{1};
inline constexpr FieldOptions omitzero{2};
inline constexpr FieldOptions nonnull{4};

namespace detail {
template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
    !std::is_same_v<T, wchar_t>;
}  // namespace detail

// ---- enumerations ----

// EnumTable is the name table of enumeration E: each value and its JSON
// string.
template <class E, size_t N>
struct EnumTable {
  std::array<std::pair<E, std::string_view>, N> entries;

  // The name of v, or null when the table has none.
  constexpr const std::string_view* NameOf(E v) const {
    for (const auto& e : entries) {
      if (e.first == v) return &e.second;
    }
    return nullptr;
  }
  // The value named name, or null.
  constexpr const E* ValueOf(std::string_view name) const {
    for (const auto& e : entries) {
      if (e.second == name) return &e.first;
    }
    return nullptr;
  }
};

template <class E, class... S>
  requires std::is_enum_v<E> && (std::is_convertible_v<S, std::string_view> && ...)
constexpr EnumTable<E, sizeof...(S)> EnumNames(std::pair<E, S>... entries) {
  return EnumTable<E, sizeof...(S)>{{std::pair<E, std::string_view>(entries.first, entries.second)...}};
}

template <class T>
concept IsNamedEnum = std::is_enum_v<T> && requires { JSONEnum(Tag<T>{}); };

namespace detail {
template <class Table>
constexpr bool Distinct(const Table& t) {
  for (size_t i = 0; i < t.entries.size(); ++i) {
    for (size_t j = i + 1; j < t.entries.size(); ++j) {
      if (t.entries[i].first == t.entries[j].first || t.entries[i].second == t.entries[j].second) return false;
    }
  }
  return true;
}
}  // namespace detail

// EnumNamesOf<E> holds E's name table as a constant, checked once.
template <IsNamedEnum E>
struct EnumNamesOf {
  static constexpr auto table = JSONEnum(Tag<E>{});
  static_assert(detail::Distinct(table), "json::EnumNames lists a value or a name twice");
  static constexpr size_t size = table.entries.size();
  // The names in table order.
  static constexpr std::array<std::string_view, size> names = [] {
    std::array<std::string_view, size> out{};
    for (size_t i = 0; i < size; ++i) out[i] = table.entries[i].second;
    return out;
  }();
};

namespace detail {
// Reached only when a description names an enumeration value that its name
// table lacks: in a record description, a compile error.
[[noreturn]] void EnumValueWithoutName();
template <class E>
constexpr std::string_view EnumNameForLiteral(E v) {
  const std::string_view* name = EnumNamesOf<E>::table.NameOf(v);
  if (name == nullptr) EnumValueWithoutName();
  return *name;
}
}  // namespace detail

// ---- values in descriptions ----

// Literal is a JSON value written into a record description, as a constant:
// null, a boolean, a number, a string, a value of an enumeration with a name
// table (its name), or, for anything else, JSON text: Literal::JSON("[1,2]").
class Literal {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kJSON };

  constexpr Literal(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  constexpr Literal(bool b) : kind_(Kind::kBool), bool_(b) {}  // NOLINT(google-explicit-constructor)
  template <class I>
    requires detail::kIsInteger<I>
  constexpr Literal(I v)  // NOLINT(google-explicit-constructor)
      : kind_(std::is_signed_v<I> ? Kind::kInt : Kind::kUint),
        int_(static_cast<int64_t>(v)),
        uint_(static_cast<uint64_t>(v)) {}
  template <std::floating_point F>
  constexpr Literal(F v) : kind_(Kind::kDouble), double_(static_cast<double>(v)) {}  // NOLINT
  constexpr Literal(const char* s) : kind_(Kind::kString), text_(s) {}  // NOLINT
  constexpr Literal(std::string_view s) : kind_(Kind::kString), text_(s) {}  // NOLINT
  template <IsNamedEnum E>
  constexpr Literal(E v) : kind_(Kind::kString), text_(detail::EnumNameForLiteral(v)) {}  // NOLINT

  // JSON text of exactly one value; checked when the literal is used.
  static constexpr Literal JSON(std::string_view text) {
    Literal l(nullptr);
    l.kind_ = Kind::kJSON;
    l.text_ = text;
    return l;
  }

  constexpr Kind kind() const { return kind_; }

  // ToValue is the literal as a JSON value (numbers keep their C++ kind).
  // Fails only for JSON text that is not exactly one value.
  base::Result<Value> ToValue() const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  std::string_view text_;
};

// ---- fields ----

// FieldDef maps member `member` of record C to the JSON key `key`; NEnum is
// the number of allowed values (0: no "enum").
template <class C, class M, size_t NEnum = 0>
struct FieldDef {
  using Class = C;
  using Member = M;
  static constexpr bool kEmbed = false;

  std::string_view key;
  M C::*member;
  FieldOptions options{};
  std::string_view description{};
  std::optional<Literal> default_value{};
  std::array<Literal, NEnum> enum_values{};

  constexpr FieldDef Description(std::string_view text) const {
    FieldDef f = *this;
    f.description = text;
    return f;
  }
  constexpr FieldDef Default(Literal value) const {
    FieldDef f = *this;
    f.default_value = value;
    return f;
  }
  template <class... Vs>
  constexpr FieldDef<C, M, sizeof...(Vs)> Enum(Vs... values) const {
    static_assert(sizeof...(Vs) > 0, "Enum needs at least one value");
    return FieldDef<C, M, sizeof...(Vs)>{key, member, options, description, default_value, {Literal(values)...}};
  }
  constexpr bool omitempty() const { return options.has(json::omitempty); }
  constexpr bool omitzero() const { return options.has(json::omitzero); }
  constexpr bool nonnull() const { return options.has(json::nonnull); }
};

// EmbedDef inlines the fields of the record member `member` (of type B).
template <class C, class B>
struct EmbedDef {
  using Class = C;
  using Member = B;
  static constexpr bool kEmbed = true;

  B C::*member;
};

template <class... Fs>
struct FieldList {
  std::tuple<Fs...> items;
  static constexpr size_t size = sizeof...(Fs);
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, FieldOptions options = {}) {
  return FieldDef<C, M>{key, member, options, {}};
}

template <class C, class B>
constexpr EmbedDef<C, B> Embed(B C::*member) {
  return EmbedDef<C, B>{member};
}

template <class... Fs>
constexpr FieldList<Fs...> Fields(Fs... fields) {
  return FieldList<Fs...>{std::tuple<Fs...>(fields...)};
}

template <class T>
concept IsRecord = requires { JSONFields(Tag<T>{}); };

// The field list of record T, as a constant.
template <IsRecord T>
inline constexpr auto kFieldsOf = JSONFields(Tag<T>{});

template <IsRecord T, class F>
constexpr void ForEachField(F&& visit) {
  using List = std::remove_cvref_t<decltype(kFieldsOf<T>)>;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto& field = std::get<I>(kFieldsOf<T>.items);
          using Def = std::remove_cvref_t<decltype(field)>;
          if constexpr (Def::kEmbed) {
            ForEachField<typename Def::Member>(visit);
          } else {
            visit(field);
          }
        }(),
        ...);
  }(std::make_index_sequence<List::size>{});
}

// TypeName is the name decode errors give T: bool, string, int64, double,
// json.Value, []T, [N]T, map[string]T, a record's name without namespaces.
template <class T>
std::string TypeName();

// Custom hooks.
template <class T>
concept HasEncodeHook = requires(Writer& w, const T& v) { EncodeJSON(w, v); };
template <class T>
concept HasDecodeHook = requires(std::string_view raw, T& v, const DecodeOptions& o) {
  { DecodeJSON(raw, v, o) } -> std::same_as<base::Error>;
};

}  // namespace tavrin::json

#include <tavrin/json/codec.h>  // IWYU pragma: export
