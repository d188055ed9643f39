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
// schema inference (ForEachField). Members are written in declaration order,
// embedded fields in the embedding's place. When two fields share a key, the
// less deeply embedded one wins (at equal depth the first declared); the
// other is neither written nor read.
//
// Member types: std::string, bool, signed and unsigned integers, float,
// double, json::Value (also json::Object and json::Array), json::RawMessage,
// records, std::optional<T> and std::shared_ptr<T> (absent: null),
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
// Omission:
//   omitempty  leaves out "", 0, false, absent optional/shared_ptr, an empty
//              list or map (also an empty one inside an optional), a null
//              Value, an empty RawMessage; records are never empty unless
//              they have `bool IsEmpty() const`.
//   omitzero   leaves out the zero value: what `bool IsZero() const` says when
//              the type has it; else "", 0 (not -0.0), false, absent, an
//              empty vector or map (an optional one only when absent), a
//              null Value, an empty RawMessage, an array of zero elements,
//              a record whose mapped fields are all zero.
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
//   json::ForEachField<T>(f) calls f(field) for every field of record T in
//       declaration order, the fields of embedded records expanded in their
//       place (duplicate keys are not filtered). field is a
//       json::FieldDef<C, M> with: key, description, options (test with
//       field.omitempty() / field.omitzero()), member (M C::*), and the types
//       FieldDef::Class and FieldDef::Member.
#pragma once

#include <cstddef>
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

// FieldDef maps member `member` of record C to the JSON key `key`.
template <class C, class M>
struct FieldDef {
  using Class = C;
  using Member = M;
  static constexpr bool kEmbed = false;

  std::string_view key;
  M C::*member;
  FieldOptions options{};
  std::string_view description{};

  constexpr FieldDef Description(std::string_view text) const {
    FieldDef f = *this;
    f.description = text;
    return f;
  }
  constexpr bool omitempty() const { return options.has(json::omitempty); }
  constexpr bool omitzero() const { return options.has(json::omitzero); }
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
