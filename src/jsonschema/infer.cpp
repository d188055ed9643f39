/*
 * Builds the schema parts inferred for C++ record types: integer and enum schemas, their nullable
 * form, and the property list of a record. AddProperty may see one name several times and leaves
 * the repeats in PropertyOrder, so FinishRecord has to run after the last call. MakeNullable and
 * ApplyFieldValues may come in either order, since both end by adding null to an enum whose type
 * list admits it.
 */
#include <tavrin/jsonschema/infer.h>


#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include <tavrin/base/typename.h>
#include <tavrin/base/format.h>

namespace tavrin::jsonschema::detail {

const base::Error ErrUnsupportedType = base::New("unsupported type");

std::string TypeName(const std::type_info& t) { return base::DemangledName(t); }

// Only an '=' before the first whitespace counts: "min=3 items" fails, "holds a=b pairs" passes.
base::Error CheckDescription(std::string_view key, std::string_view description) {
  // A description that starts like key=value is a mistyped annotation.
  size_t eq = description.find('=');
  size_t space = description.find_first_of(" \t\n");
  if (eq != std::string_view::npos && (space == std::string_view::npos || eq < space)) {
    return base::Errorf("field %q: description %q looks like key=value, not a description", key,
                        description);
  }
  return {};
}

base::Error MergeKnownEmbedded(Schema& into, const Schema& known, const std::type_info& t) {
  // The mergeable members are blanked in a copy, so anything still set, even Required, makes
  // IsEmpty false and the merge fail.
  Schema rest = known;
  rest.Type.clear();
  rest.Properties.clear();
  rest.PropertyOrder.clear();
  if (known.Type != "object" || !rest.IsEmpty()) {
    return base::Errorf(
        "embedded type %s: its schema must be {\"type\":\"object\"} with nothing but properties",
        TypeName(t));
  }
  for (const auto& [name, prop] : known.Properties) {
    // Names already in the outer record win. PropertyOrder is not extended, so merged names are
    // written after the ordered ones.
    if (prop && !into.Properties.contains(name)) into.Properties[name] = Clone(*prop);
  }
  return {};
}

namespace {

// AdmitNull adds null to the allowed values of a schema that admits null
// by its type, so that "enum" does not reject what "type" lets through.
void AdmitNull(Schema& s) {
  if (!s.Enum || std::find(s.Types.begin(), s.Types.end(), "null") == s.Types.end()) return;
  for (const json::Value& v : *s.Enum) {
    if (v.is_null()) return;
  }
  s.Enum->emplace_back(nullptr);
}

}  // namespace

void MakeNullable(Schema& s) {
  // A schema without a single type, including one already made nullable, stays as it is, so a
  // second call changes nothing.
  if (s.Type.empty()) return;
  s.Types = {"null", s.Type};
  // Type must be empty once Types is set, or the schema fails with ErrBothTypes.
  s.Type.clear();
  AdmitNull(s);
}

SchemaPtr EnumSchema(std::span<const std::string_view> names) {
  auto s = std::make_shared<Schema>();
  s->Type = "string";
  // Makes the enum present even for empty names, and then nothing matches.
  s->Enum.emplace();
  s->Enum->reserve(names.size());
  for (std::string_view name : names) s->Enum->emplace_back(boost::json::string_view(name.data(), name.size()));
  return s;
}

base::Error NonNullNeedsList(std::string_view key, const std::type_info& t) {
  return base::Errorf("field %q: nonnull applies to a list member (std::vector or json::Array), not to %s", key,
                      TypeName(t));
}

base::Error ApplyFieldValues(Schema& s, std::string_view key, std::span<const json::Literal> allowed,
                             const std::optional<json::Literal>& default_value) {
  if (!allowed.empty()) {
    std::vector<json::Value> values;
    values.reserve(allowed.size());
    for (const json::Literal& l : allowed) {
      auto v = l.ToValue();
      if (!v) return base::Errorf("field %q: enum: %w", key, v.error());
      values.push_back(std::move(*v));
    }
    // This replaces an earlier enum along with any null MakeNullable put there, hence the
    // AdmitNull call that follows.
    s.Enum = std::move(values);
    AdmitNull(s);
  }
  if (default_value) {
    auto v = default_value->ToValue();
    if (!v) return base::Errorf("field %q: default: %w", key, v.error());
    s.Default = std::move(*v);
  }
  return {};
}

void AddProperty(Schema& s, std::string_view key, SchemaPtr prop, bool required) {
  // With a required "a" followed by an optional "a", the second schema stays and "a" leaves
  // Required.
  std::string k(key);
  bool replaced = s.Properties.contains(k);
  s.Properties[k] = std::move(prop);
  s.PropertyOrder.push_back(k);
  if (replaced) {
    // The later field decides whether the name is required.
    s.Required.erase(std::remove(s.Required.begin(), s.Required.end(), k), s.Required.end());
  }
  if (required) s.Required.push_back(std::move(k));
}

void FinishRecord(Schema& s) {
  // Each name keeps only its last position.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> order;
  // Walking backwards meets the last position first: a, b, a gives a, b, reversed to b, a. The
  // views in seen point into PropertyOrder, which therefore must not change before the loop ends.
  for (auto it = s.PropertyOrder.rbegin(); it != s.PropertyOrder.rend(); ++it) {
    if (seen.insert(*it).second) order.push_back(*it);
  }
  std::reverse(order.begin(), order.end());
  s.PropertyOrder = std::move(order);
}

SchemaPtr IntegerSchema(bool is_signed, size_t size) {
  auto s = std::make_shared<Schema>();
  s->Type = "integer";
  if (is_signed) {
    switch (size) {
      case 1:
        s->Minimum = -128;
        s->Maximum = 127;
        break;
      case 2:
        s->Minimum = -32768;
        s->Maximum = 32767;
        break;
      case 4:
        s->Minimum = -2147483648.0;
        s->Maximum = 2147483647;
        break;
      // Eight-byte integers get no range here: the limits are doubles, which cannot hold
      // 9223372036854775807 exactly. Unsigned ones still keep the minimum 0.
      default:
        break;
    }
  } else {
    s->Minimum = 0;
    switch (size) {
      case 1: s->Maximum = 255; break;
      case 2: s->Maximum = 65535; break;
      case 4: s->Maximum = 4294967295.0; break;
      default: break;
    }
  }
  return s;
}

}  // namespace tavrin::jsonschema::detail
