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

// The type bits of each boost::json::kind, in the enum's order: null, bool,
// int64, uint64, double, string, array, object. A double gets "integer" only
// when it has no fraction, which the walk checks separately.
inline constexpr uint8_t kKindBits[8] = {kTNull,   kTBoolean, kTNumber | kTInteger, kTNumber | kTInteger,
                                         kTNumber, kTString,  kTArray,              kTObject};

// PassingKinds is the set of kinds (bit k for boost::json::kind k) whose every
// value has one of the types in want (0: no "type" keyword, any value).
constexpr uint8_t PassingKinds(uint8_t want) {
  if (want == 0) return 0xFF;
  uint8_t kinds = 0;
  for (unsigned k = 0; k < 8; k++) {
    if (kKindBits[k] & want) kinds |= static_cast<uint8_t>(1u << k);
  }
  return kinds;
}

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

// NameKey is a property name laid out for the member lookup, which runs once
// per member on the hot path: a name of up to 16 bytes is compared as its
// first and last eight (or four, or its bytes) against two words kept here,
// with no loop and no load from the name itself.
class NameKey {
 public:
  NameKey() = default;
  explicit NameKey(std::string_view name) : size_(name.size()) {
    if (name.size() <= 16) Words(name.data(), name.size(), head_, tail_);
  }
  // Never is the key of no name at all: Is is false for every key.
  static NameKey Never() {
    NameKey k;
    k.size_ = SIZE_MAX;
    return k;
  }

  // Is tells whether key (size bytes) is the name; name is the name itself,
  // read only for names longer than 16 bytes.
  bool Is(const char* key, size_t size, const std::string& name) const {
    if (size != size_) return false;
    if (size > 16) return std::memcmp(key, name.data(), size) == 0;
    uint64_t head, tail;
    Words(key, size, head, tail);
    return head == head_ && tail == tail_;
  }

 private:
  static uint64_t Load8(const char* p) {
    uint64_t u;
    std::memcpy(&u, p, 8);
    return u;
  }
  static uint64_t Load4(const char* p) {
    uint32_t u;
    std::memcpy(&u, p, 4);
    return u;
  }
  // Words reads n <= 16 bytes as two words that together hold every byte.
  static void Words(const char* p, size_t n, uint64_t& head, uint64_t& tail) {
    if (n >= 8) {
      head = Load8(p);
      tail = Load8(p + n - 8);
    } else if (n >= 4) {
      head = Load4(p);
      tail = Load4(p + n - 4);
    } else if (n > 0) {
      head = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
             static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
             static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
      tail = 0;
    } else {
      head = tail = 0;
    }
  }

  size_t size_ = 0;
  uint64_t head_ = 0, tail_ = 0;
};

struct Node;

struct Resource {
  std::string uri;
  std::unordered_map<std::string, const Node*> dynamic_anchors;
};

struct Property {
  std::string name;
  const Node* node;
  // Filled in once the nodes are linked:
  // The property's schema checks at most "type": then the walk tests
  // leaf_types here instead of visiting the node.
  bool leaf = false;
  uint8_t leaf_types = 0;  // 0: anything
  // Bit k: a value of boost::json::kind k passes this property's schema
  // without a further look (0 for a schema that is more than a type check).
  uint8_t passing_kinds = 0;
  NameKey key{};
  uint64_t bit = 0;  // this property's bit in a record's seen mask (0 past the first 64)
  // The properties after this one in schema order and in name order (null
  // at the end): a record's members usually come in one of the two, so the
  // walk guesses the successor of the last match before it searches.
  // kNoProperty stands for "none": it matches no key, so the walk tests
  // its guesses without a test for null.
  const Property* next_declared = nullptr;
  const Property* next_sorted = nullptr;

  bool Is(const char* k, size_t size) const { return key.Is(k, size, name); }
};

// kNoProperty is the property of no name, for the guesses of the member
// walk where there is nothing left to guess.
extern const Property kNoProperty;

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
  const Property* first_declared = &kNoProperty;  // the first in schema order, or kNoProperty
  const Property* first_sorted = &kNoProperty;    // the first in name order (see Property::next_sorted)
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

  // FindProperty returns the index of the declared property named key, or -1.
  int FindProperty(std::string_view key) const {
    if (properties.size() <= 8) {
      for (size_t i = 0; i < properties.size(); i++) {
        if (properties[i].name == key) return static_cast<int>(i);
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

  // Lookup returns the declared property named key, or null.
  const Property* Lookup(const char* key, size_t size) const {
    if (properties.size() <= 8) {
      for (const Property& p : properties) {
        if (p.Is(key, size)) return &p;
      }
      return nullptr;
    }
    int i = FindProperty(std::string_view(key, size));
    return i < 0 ? nullptr : &properties[static_cast<size_t>(i)];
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
