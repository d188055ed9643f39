// Inference of a schema from a C++ type.
//
// Infer<T>() describes the JSON form that the record mapping (json/record.h)
// gives T:
//
//   bool                          {"type":"boolean"}
//   int8/16/32, uint8/16/32       "integer" with "minimum"/"maximum" of the type
//   int64 (and long)              "integer"
//   uint64 (and size_t)           "integer", "minimum" 0
//   float, double                 "number"
//   std::string                   "string"
//   an enum with a name table     "string", "enum" its names in table order
//   json::Value, json::RawMessage the empty schema (true)
//   std::vector<T>, json::Array   "array", "items" T (written as [] when
//                                 empty, never as null)
//   std::array<T, N>              "array", "items" T, "minItems" = "maxItems" = N
//   std::map<std::string, T>,     "object", "additionalProperties" T
//     json::Object
//   std::optional<T>,             the schema of T; a single type t becomes the
//     std::shared_ptr<T>            type list ["null", t] (and an "enum" gets
//                                   null too): std::optional<std::vector<T>>
//                                   is the list that may be null
//   a record (JSONFields)         "object" with its fields as "properties" in
//                                 field order, "required" for the fields without
//                                 omitempty/omitzero or a Default,
//                                 "additionalProperties" false; the fields of
//                                 embedded records in their place
//
// A field's schema is its type's, then:
//   - a list member (std::vector, json::Array) has the type list
//     ["null","array"], the established form of record lists, unless the
//     field is declared json::nonnull;
//   - Description gives "description", Enum "enum" (null added when the
//     member's type admits null), Default "default".
// The schema writer puts these in its usual member order.
//
// A type may state its schema itself (a "schema known in advance") with a
// function found by argument-dependent lookup next to the type:
//   jsonschema::SchemaPtr JSONSchema(json::Tag<T>);
// An embedded record with such a schema must be {"type":"object"} with at
// most "properties"; its properties join where no field of that name is.
//
// Inference errors (the texts are this library's own): an unsupported type
// (character types, long double, raw pointers, callables, an enum without a
// name table...), a map whose key is not a string, a record that contains
// itself, a description written as key=value, an embedded known schema that
// is not a plain object, nonnull on a member that is not a list, and a
// Literal::JSON in Enum or Default that is not one JSON value.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <tavrin/base/error.h>
#include <tavrin/base/format.h>
#include <tavrin/json/record.h>
#include <tavrin/json/value.h>
#include <tavrin/jsonschema/schema.h>

namespace tavrin::jsonschema {

struct InferOptions {
  // Skip fields of unsupported types instead of failing.
  bool IgnoreInvalidTypes = false;
};

template <class T>
base::Result<SchemaPtr> Infer(const InferOptions& opts = {});

// ---- implementation ----
namespace detail {

// ErrUnsupportedType is wrapped by the errors for types inference cannot describe.
extern const base::Error ErrUnsupportedType;

// TypeName is the readable (demangled) name of a type, for messages.
std::string TypeName(const std::type_info& t);

// The non-template steps of inference.
base::Error CheckDescription(std::string_view key, std::string_view description);
base::Error MergeKnownEmbedded(Schema& into, const Schema& known, const std::type_info& t);
void MakeNullable(Schema& s);
SchemaPtr EnumSchema(std::span<const std::string_view> names);
base::Error NonNullNeedsList(std::string_view key, const std::type_info& t);
base::Error ApplyFieldValues(Schema& s, std::string_view key, std::span<const json::Literal> allowed,
                             const std::optional<json::Literal>& default_value);
void AddProperty(Schema& s, std::string_view key, SchemaPtr prop, bool required);
void FinishRecord(Schema& s);
SchemaPtr IntegerSchema(bool is_signed, size_t size);

template <class T>
concept HasKnownSchema = requires {
  { JSONSchema(json::Tag<T>{}) } -> std::convertible_to<SchemaPtr>;
};

template <class T>
struct TypeTraits {
  static constexpr int kind = 0;
};
template <class T>
struct TypeTraits<std::optional<T>> {
  static constexpr int kind = 1;
  using Elem = T;
};
template <class T>
struct TypeTraits<std::shared_ptr<T>> {
  static constexpr int kind = 1;
  using Elem = T;
};
template <class T, class A>
struct TypeTraits<std::vector<T, A>> {
  static constexpr int kind = 2;
  using Elem = T;
};
template <class T, size_t N>
struct TypeTraits<std::array<T, N>> {
  static constexpr int kind = 3;
  using Elem = T;
  static constexpr size_t size = N;
};
template <class K, class T, class C, class A>
struct TypeTraits<std::map<K, T, C, A>> {
  static constexpr int kind = 4;
  using Key = K;
  using Elem = T;
};

// A list: written as an array, never as null. Held by a record field it is
// described as ["null","array"] unless the field is declared nonnull.
template <class T>
inline constexpr bool kIsList = TypeTraits<T>::kind == 2 || std::is_same_v<T, json::Array>;

class Inferrer {
 public:
  explicit Inferrer(const InferOptions& opts) : opts_(opts) {}

  template <class T>
  base::Result<SchemaPtr> Type();

 private:
  template <class T>
  base::Result<SchemaPtr> Record();
  template <class R>
  base::Error Fields(Schema& s);

  static base::Result<SchemaPtr> Unsupported(const std::type_info& t) {
    return base::Unexpected(base::Wrap("unsupported type " + TypeName(t), {ErrUnsupportedType}));
  }
  static SchemaPtr Typed(const char* type) {
    auto s = std::make_shared<Schema>();
    s->Type = type;
    return s;
  }

  const InferOptions& opts_;
  std::vector<const std::type_info*> path_;  // records being walked, outermost first
};

template <class T>
base::Result<SchemaPtr> Inferrer::Type() {
  using U = std::remove_cv_t<T>;
  using Traits = TypeTraits<U>;
  if constexpr (HasKnownSchema<U>) {
    SchemaPtr known = JSONSchema(json::Tag<U>{});
    if (!known) return base::Unexpected(base::Errorf("schema of %s is null", TypeName(typeid(U))));
    return Clone(*known);
  } else if constexpr (json::IsNamedEnum<U>) {
    return EnumSchema(json::EnumNamesOf<U>::names);
  } else if constexpr (std::is_same_v<U, bool>) {
    return Typed("boolean");
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, wchar_t> ||
                       std::is_same_v<U, char8_t> || std::is_same_v<U, char16_t> ||
                       std::is_same_v<U, char32_t>) {
    return Unsupported(typeid(U));
  } else if constexpr (std::is_integral_v<U>) {
    return IntegerSchema(std::is_signed_v<U>, sizeof(U));
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return Typed("number");
  } else if constexpr (std::is_same_v<U, std::string>) {
    return Typed("string");
  } else if constexpr (std::is_same_v<U, json::Value> || std::is_same_v<U, json::RawMessage>) {
    return True();
  } else if constexpr (std::is_same_v<U, json::Object>) {
    auto s = Typed("object");
    s->AdditionalProperties = True();
    return s;
  } else if constexpr (std::is_same_v<U, json::Array>) {
    auto s = Typed("array");
    s->Items = True();
    return s;
  } else if constexpr (Traits::kind == 1) {
    auto s = Type<typename Traits::Elem>();
    if (s) MakeNullable(**s);
    return s;
  } else if constexpr (Traits::kind == 2) {
    auto items = Type<typename Traits::Elem>();
    if (!items) return items;
    auto s = Typed("array");
    s->Items = std::move(*items);
    return s;
  } else if constexpr (Traits::kind == 3) {
    auto items = Type<typename Traits::Elem>();
    if (!items) return items;
    auto s = Typed("array");
    s->Items = std::move(*items);
    s->MinItems = static_cast<int64_t>(Traits::size);
    s->MaxItems = static_cast<int64_t>(Traits::size);
    return s;
  } else if constexpr (Traits::kind == 4) {
    if constexpr (!std::is_same_v<typename Traits::Key, std::string>) {
      return base::Unexpected(
          base::Wrap("unsupported map key type " + TypeName(typeid(typename Traits::Key)),
                     {ErrUnsupportedType}));
    } else {
      auto values = Type<typename Traits::Elem>();
      if (!values) return values;
      auto s = Typed("object");
      s->AdditionalProperties = std::move(*values);
      return s;
    }
  } else if constexpr (json::IsRecord<U>) {
    return Record<U>();
  } else {
    return Unsupported(typeid(U));
  }
}

template <class T>
base::Result<SchemaPtr> Inferrer::Record() {
  for (const std::type_info* t : path_) {
    if (*t == typeid(T)) {
      return base::Unexpected(base::Errorf("cycle detected for type %s", TypeName(typeid(T))));
    }
  }
  path_.push_back(&typeid(T));
  auto s = Typed("object");
  s->AdditionalProperties = False();
  base::Error err = Fields<T>(*s);
  path_.pop_back();
  if (err) return base::Unexpected(err);
  FinishRecord(*s);
  return s;
}

template <class R>
base::Error Inferrer::Fields(Schema& s) {
  base::Error err;
  auto visit = [&](const auto& def) {
    if (err) return;
    using Def = std::remove_cvref_t<decltype(def)>;
    using M = typename Def::Member;
    if constexpr (Def::kEmbed) {
      if constexpr (HasKnownSchema<M>) {
        SchemaPtr known = JSONSchema(json::Tag<M>{});
        err = known ? MergeKnownEmbedded(s, *known, typeid(M))
                    : base::Errorf("schema of %s is null", TypeName(typeid(M)));
      } else if constexpr (json::IsRecord<M>) {
        for (const std::type_info* t : path_) {
          if (*t == typeid(M)) {
            err = base::Errorf("cycle detected for type %s", TypeName(typeid(M)));
            return;
          }
        }
        path_.push_back(&typeid(M));
        err = Fields<M>(s);
        path_.pop_back();
      } else {
        err = base::Errorf("embedded type %s is not a record", TypeName(typeid(M)));
      }
    } else {
      auto prop = Type<M>();
      if (!prop) {
        if (opts_.IgnoreInvalidTypes && base::Is(prop.error(), ErrUnsupportedType)) return;
        err = prop.error();
        return;
      }
      if constexpr (kIsList<M>) {
        if (!def.nonnull()) MakeNullable(**prop);
      } else if (def.nonnull()) {
        err = NonNullNeedsList(def.key, typeid(M));
        return;
      }
      if (!def.description.empty()) {
        if ((err = CheckDescription(def.key, def.description))) return;
        (*prop)->Description = std::string(def.description);
      }
      if ((err = ApplyFieldValues(**prop, def.key, def.enum_values, def.default_value))) return;
      // A member with a default may be left out: the reader fills it in.
      AddProperty(s, def.key, std::move(*prop), !def.omitempty() && !def.omitzero() && !def.default_value);
    }
  };
  std::apply([&](const auto&... def) { (visit(def), ...); }, json::kFieldsOf<R>.items);
  return err;
}

}  // namespace detail

template <class T>
base::Result<SchemaPtr> Infer(const InferOptions& opts) {
  detail::Inferrer inf(opts);
  return inf.Type<T>();
}

}  // namespace tavrin::jsonschema
