// Internal: the resolved form of a schema.
//
// Every schema of the tree (and of the documents it references) becomes one
// Node. Keywords are compiled into plain members; "$ref" and "$dynamicRef"
// hold direct links to their targets. Nodes are owned by Resolved::Impl and
// never change after resolution.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include <tavrin/json/value.h>
#include <tavrin/jsonschema/resolve.h>
#include <tavrin/jsonschema/schema.h>

namespace tavrin::jsonschema::detail {

// Type bits of the "type" keyword and of instances.
enum : uint8_t {
  kTNull = 1,
  kTBoolean = 2,
  kTObject = 4,
  kTArray = 8,
  kTNumber = 16,
  kTInteger = 32,
  kTString = 64,
};

// Keyword groups present on a node, so the walk skips what is absent.
enum : uint32_t {
  kHasType = 1u << 0,
  kHasEnum = 1u << 1,
  kHasConst = 1u << 2,
  kHasNumber = 1u << 3,  // any of multipleOf, minimum, maximum, exclusive*
  kHasString = 1u << 4,  // minLength, maxLength, pattern
  kHasRef = 1u << 5,
  kHasDynamicRef = 1u << 6,
  kHasLogic = 1u << 7,  // allOf, anyOf, oneOf, not, if
  kHasArray = 1u << 8,  // any array keyword
  kHasObject = 1u << 9,  // any object keyword
  kHasFalse = 1u << 10,  // the schema false
  kHasApplicators = kHasRef | kHasDynamicRef | kHasLogic | kHasArray | kHasObject,
};

// SameBytes compares n bytes eight at a time, without a library call: the
// property lookup runs once per member on the hot path.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  auto eq8 = [](const char* x, const char* y) {
    uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    return u == v;
  };
  auto eq4 = [](const char* x, const char* y) {
    uint32_t u, v;
    std::memcpy(&u, x, 4);
    std::memcpy(&v, y, 4);
    return u == v;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      if (!eq8(a + i, b + i)) return false;
    }
    return eq8(a + n - 8, b + n - 8);  // the tail, overlapping
  }
  if (n >= 4) return eq4(a, b) && eq4(a + n - 4, b + n - 4);
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct Node;

struct Resource {
  std::string uri;
  std::unordered_map<std::string, const Node*> dynamic_anchors;
};

struct Property {
  std::string name;
  const Node* node;
  // The property's schema checks at most "type" (filled in after linking):
  // then the walk tests leaf_types here instead of visiting the node.
  bool leaf = false;
  uint8_t leaf_types = 0;  // 0: anything
};

struct PatternProperty {
  std::string source;
  std::unique_ptr<RE2> re;
  const Node* node;
};

// Shapes that have a walk of their own (see Check).
enum : uint8_t { kFastNone = 0, kFastObject = 1, kFastArray = 2 };

struct Node {
  uint32_t has = 0;
  uint8_t fast = kFastNone;  // for instances of the shape's kind; others take the general walk
  uint8_t types = 0;
  bool single_type = false;                // "type" was a string
  std::vector<std::string> type_names;     // as written, for messages
  std::string location;                    // "$id" or the path, for messages
  const Resource* resource = nullptr;

  // Annotation collection is needed below this node.
  bool unevaluated_items = false;
  bool unevaluated_properties = false;

  // Core.
  const Node* ref = nullptr;
  const Node* dynamic_ref = nullptr;
  std::string dynamic_ref_anchor;  // non-empty: resolve dynamic_ref through the scope
  std::string own_dynamic_anchor;  // this schema's "$dynamicAnchor"

  // Validation.
  std::vector<json::Value> enum_values;
  json::Value const_value;
  std::optional<double> multiple_of, minimum, maximum, exclusive_minimum, exclusive_maximum;
  std::optional<int64_t> min_length, max_length;
  std::string pattern_source;
  std::unique_ptr<RE2> pattern;

  // Logic.
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_ = nullptr;
  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;

  // Arrays.
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  const Node* contains = nullptr;
  int64_t min_contains = 1;
  std::optional<int64_t> max_contains;
  std::optional<int64_t> min_items, max_items;
  bool unique_items = false;
  const Node* unevaluated_items_node = nullptr;

  // Objects.
  std::vector<Property> properties;  // in schema order
  std::vector<uint32_t> sorted;      // indexes into properties in name order
  // next_sorted[i]: the property after i in name order (-1 at the end), so a
  // lookup can first guess the successor of the last match: members written
  // in byte order (or in schema order) then cost one comparison each.
  std::vector<int32_t> next_sorted;
  int32_t first_sorted = -1;
  bool plain_members = false;  // no patternProperties, no propertyNames
  std::vector<PatternProperty> pattern_properties;
  const Node* additional_properties = nullptr;
  bool additional_false = false;  // additionalProperties is the schema false
  const Node* property_names = nullptr;
  std::optional<int64_t> min_properties, max_properties;
  std::vector<std::string> required;
  std::vector<int32_t> required_index;  // index into properties or -1
  uint64_t required_mask = 0;           // bits of required declared properties (first 64)
  bool required_fast = true;            // every required name is among the first 64 properties
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<std::pair<std::string, const Node*>> dependent_schemas;
  const Node* unevaluated_properties_node = nullptr;

  // Defaults (for ApplyDefaults and ValidateDefaults).
  std::optional<json::Value> default_value;

  bool IsProperty(int32_t i, std::string_view key) const {
    if (i < 0) return false;
    const std::string& n = properties[static_cast<size_t>(i)].name;
    return n.size() == key.size() && SameBytes(n.data(), key.data(), n.size());
  }

  // FindProperty returns the index of the declared property named key, or -1.
  int FindProperty(std::string_view key) const {
    if (properties.size() <= 8) {
      for (size_t i = 0; i < properties.size(); i++) {
        const std::string& n = properties[i].name;
        if (n.size() == key.size() && SameBytes(n.data(), key.data(), n.size())) {
          return static_cast<int>(i);
        }
      }
      return -1;
    }
    size_t lo = 0, hi = sorted.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      int c = std::string_view(properties[sorted[mid]].name).compare(key);
      if (c == 0) return static_cast<int>(sorted[mid]);
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return -1;
  }
};

// Valid reports whether v passes n; Explain returns the error text of a
// failing v (nil when it passes).
// dynamic: the schema uses "$dynamicRef", so the walk keeps the dynamic scope.
bool Valid(const Node* n, const json::Value& v, bool dynamic = true);
base::Error Explain(const Node* n, const json::Value& v, bool dynamic = true);

}  // namespace tavrin::jsonschema::detail

namespace tavrin::jsonschema {

struct Resolved::Impl {
  SchemaPtr schema;
  std::vector<SchemaPtr> documents;  // loaded documents and parsed fragments, kept alive
  std::deque<detail::Node> nodes;
  std::deque<detail::Resource> resources;
  const detail::Node* root = nullptr;
  bool dynamic = false;  // some node has "$dynamicRef"
};

}  // namespace tavrin::jsonschema
