/*
 * Turns a parsed schema into a graph of linked nodes ready for validation, loading other documents
 * from the registry when a reference needs them. Resolve drives a Builder in two phases:
 * WalkDocument creates and compiles a node for each schema it reaches and queues the references,
 * then Link finds their targets, which may walk further documents and queue more. Only after that
 * does Resolve derive the property chains and fast shapes, since these depend on the reference
 * flags that Link sets. The lookup maps belong to the Builder and vanish with it; the nodes,
 * resources and loaded documents belong to the Impl. Nodes refer to each other by raw pointer, so
 * they must keep their addresses for as long as the result lives.
 */
#include <tavrin/jsonschema/resolve.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <tavrin/base/ascii.h>
#include <tavrin/base/format.h>
#include "children.h"
#include "node.h"
#include "regex.h"

namespace tavrin::jsonschema {

using detail::Node;
using detail::Resource;

namespace {

// ---- URIs ----

// Relative bases are resolved below this stand-in absolute base and the
// prefix is taken off again, so relative identifiers keep working.
constexpr std::string_view kRelativeRoot = "x-jsonschema-relative:/";

// EncodeInvalid percent-encodes the bytes that may not appear in a URI
// reference (spaces, quotes, braces, non-ASCII...), as a browser would.
std::string EncodeInvalid(std::string_view s) {
  // The percent sign is in the set, so escapes already present in the text are not encoded a
  // second time.
  static constexpr std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&'()*+,;=%";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (kAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      char buf[4];
      // The cast keeps bytes above 0x7F from being sign-extended, which would print more than two
      // digits.
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

// A resolved reference split in two: doc is the key used for resources and registry documents,
// fragment is either a JSON pointer or an anchor name.
struct Uri {
  std::string doc;       // without fragment
  std::string fragment;  // percent-decoded
};

base::Result<Uri> ResolveUri(std::string_view base, std::string_view ref) {
  try {
    std::string enc = EncodeInvalid(ref);
    auto r = boost::urls::parse_uri_reference(enc);
    if (!r) return base::Unexpected(base::Errorf("invalid URI %q", ref));
    bool relative = base.find(':') == std::string_view::npos ||
                    !boost::urls::parse_uri(EncodeInvalid(base)).has_value();
    std::string b = relative ? std::string(kRelativeRoot) + std::string(base) : EncodeInvalid(base);
    auto bu = boost::urls::parse_uri(b);
    if (!bu) return base::Unexpected(base::Errorf("invalid base URI %q", base));
    boost::urls::url out;
    auto rr = boost::urls::resolve(*bu, *r, out);
    if (!rr) return base::Unexpected(base::Errorf("cannot resolve %q against %q", ref, base));
    Uri u;
    // The fragment has to be read before it is removed on the next line.
    if (out.has_fragment()) u.fragment = std::string(out.fragment());
    out.remove_fragment();
    out.normalize();
    u.doc = std::string(out.buffer());
    if (u.doc.starts_with(kRelativeRoot)) u.doc.erase(0, kRelativeRoot.size());
    return u;
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("invalid URI %q: %s", ref, e.what()));
  }
}

// ---- vocabularies ----

enum : uint8_t { kVApplicator = 1, kVUnevaluated = 2, kVValidation = 4, kVAll = 7 };

constexpr std::string_view kVocabPrefix = "https://json-schema.org/draft/2020-12/vocab/";

// Turns a meta-schema's vocabulary list into the bit set that decides which keywords Compile
// reads. A list that is empty enables everything. Known vocabularies without a bit are accepted
// and change nothing, while an unknown one is an error only if it is marked as required.
base::Result<uint8_t> VocabFromMeta(const Schema& meta) {
  if (meta.Vocabulary.empty()) return kVAll;
  uint8_t v = 0;
  for (const auto& [uri, required] : meta.Vocabulary) {
    std::string_view name = uri;
    if (name.starts_with(kVocabPrefix)) {
      name.remove_prefix(kVocabPrefix.size());
      if (name == "applicator") {
        v |= kVApplicator;
        continue;
      }
      if (name == "unevaluated") {
        v |= kVUnevaluated;
        continue;
      }
      if (name == "validation") {
        v |= kVValidation;
        continue;
      }
      if (name == "core" || name == "meta-data" || name == "format-annotation" ||
          name == "format-assertion" || name == "content") {
        continue;
      }
    }
    if (required) return base::Unexpected(base::Errorf("unsupported vocabulary %q", uri));
  }
  return v;
}

// ---- building ----

struct ResourceInfo {
  const Schema* root;
  Resource* res;
};

// State handed down the walk. Each child gets its own copy, so a "$id" or "$schema" affects the
// schemas below it and not its siblings.
struct WalkCtx {
  std::string base;  // base URI of the schemas below
  Resource* res;
  uint8_t vocab;
  std::string path;       // JSON pointer from the document root; empty at the root
  std::string root_name;  // location text of a document root without "$id"
};

// A reference noted during the walk, with its URI already resolved against the base in force at
// that place. The original text is kept for error messages.
struct PendingRef {
  Node* node;
  Uri uri;
  std::string text;  // as written
  bool dynamic;
};

// Bounds the recursion of Walk so that a deeply nested schema gives an error and does not exhaust
// the stack. The root has depth 0, so depth 1000 is still accepted and 1001 is not.
constexpr int kMaxWalkDepth = 1000;

// Holds references to the Impl and the options, so both must outlive it. Its maps are keyed by
// schema address or by URI, which is why loaded documents are stored in the Impl before they are
// walked: a freed schema could leave its address to another one.
class Builder {
 public:
  Builder(Resolved::Impl& impl, const ResolveOptions& opts) : impl_(impl), opts_(opts) {}

  base::Result<Node*> WalkDocument(const Schema& doc, const std::string& uri,
                                   const std::string& root_name) {
    WalkCtx ctx{uri, nullptr, kVAll, "", root_name};
    // A document without "$id" gets its resource here. Otherwise res stays null until Walk meets
    // the "$id" and creates the resource.
    if (doc.ID.empty()) {
      ctx.res = NewResource(uri, &doc);
    }
    auto n = Walk(doc, ctx, 0);
    if (!n) return n;
    if (!doc.ID.empty()) {
      // The document is also known under the URI it was found at.
      auto id = ResolveUri(uri, doc.ID);
      if (id && id->doc != uri) {
        auto it = resources_.find(id->doc);
        // The alias shares the resource of the "$id": a document found at "a.json" with "$id"
        // "b.json" can then be reached under both names.
        if (it != resources_.end()) resources_.emplace(uri, it->second);
      }
    }
    return n;
  }

  // Gives each queued reference its target node. The loop reads the size again on every pass,
  // because a lookup can load a document whose own references are appended to the queue and must
  // be handled too.
  base::Error Link() {
    for (size_t i = 0; i < pending_.size(); i++) {
      PendingRef p = pending_[i];  // copied: Lookup may grow pending_
      auto target = Lookup(p.uri);
      if (!target) {
        return base::Errorf("%s %q: %w", p.dynamic ? "$dynamicRef" : "$ref", p.text,
                            target.error());
      }
      if (!p.dynamic) {
        // The flag is set together with the pointer, and the later passes in Resolve read these
        // flags.
        p.node->ref = *target;
        p.node->has |= detail::kHasRef;
        continue;
      }
      p.node->dynamic_ref = *target;
      impl_.dynamic = true;
      p.node->has |= detail::kHasDynamicRef;
      const std::string& f = p.uri.fragment;
      // The name is recorded only if the target itself declares it as its dynamic anchor. "#node"
      // pointing at a schema with "$dynamicAnchor" "node" records "node"; a JSON pointer or a
      // plain "$anchor" leaves the field empty.
      if (!f.empty() && f[0] != '/' && (*target)->own_dynamic_anchor == f) {
        p.node->dynamic_ref_anchor = f;
      }
    }
    return {};
  }

 private:
  // The address of the new element is kept in the map and in nodes, so the container must not move
  // its elements. If the URI is already taken, emplace leaves the earlier map entry in place.
  Resource* NewResource(const std::string& uri, const Schema* root) {
    Resource& r = impl_.resources.emplace_back();
    r.uri = uri;
    resources_.emplace(uri, ResourceInfo{root, &r});
    return &r;
  }

  // Looks for the meta-schema among the registered documents first and then among the resources
  // already walked. Walk registers a schema's own resource before it calls this, so a meta-schema
  // whose "$schema" names itself can be found. A URI that does not parse enables all vocabularies.
  base::Result<uint8_t> VocabOf(const std::string& schema_uri) {
    auto u = ResolveUri("", schema_uri);
    if (!u) return kVAll;
    const Schema* meta = nullptr;
    // Owns the registry document while meta points into it.
    SchemaPtr keep;
    if (opts_.Documents) keep = opts_.Documents->Find(u->doc);
    if (keep) {
      meta = keep.get();
    } else if (auto it = resources_.find(u->doc); it != resources_.end()) {
      meta = it->second.root;
    }
    // An unknown meta-schema is taken to be the standard one.
    if (!meta) return kVAll;
    return VocabFromMeta(*meta);
  }

  base::Result<Node*> Walk(const Schema& s, const WalkCtx& ctx, int depth);
  base::Error Compile(const Schema& s, Node& n, uint8_t vocab);
  base::Result<const Node*> Lookup(const Uri& uri);
  base::Result<const Node*> Pointer(const ResourceInfo& info, const std::string& pointer);

  const Node* NodeOf(const SchemaPtr& s) const {
    auto it = nodes_.find(s.get());
    return it == nodes_.end() ? nullptr : it->second;
  }

  Resolved::Impl& impl_;
  const ResolveOptions& opts_;
  std::unordered_map<const Schema*, Node*> nodes_;
  std::unordered_map<std::string, ResourceInfo> resources_;
  // The first schema to claim a key keeps it, because emplace does not overwrite.
  std::unordered_map<std::string, Node*> anchors_;  // resource URI + "#" + name
  std::unordered_map<std::string, Node*> fragments_;  // schemas read from non-keyword members
  std::vector<PendingRef> pending_;
};

base::Result<Node*> Builder::Walk(const Schema& s, const WalkCtx& ctx, int depth) {
  // A schema object shared between several places gets one node, with the location of the first
  // visit. Since the node is entered before its children are walked, a schema that contains itself
  // also ends here.
  if (auto it = nodes_.find(&s); it != nodes_.end()) return it->second;
  if (depth > kMaxWalkDepth) {
    return base::Unexpected(base::Errorf("schema at %s: nested too deeply", ctx.path));
  }
  if (!s.Type.empty() && !s.Types.empty()) return base::Unexpected(ErrBothTypes);
  // This reference is used after the recursion below has added more nodes, so adding elements must
  // not move the existing ones.
  Node& n = impl_.nodes.emplace_back();
  nodes_.emplace(&s, &n);

  WalkCtx here = ctx;
  // An empty path marks a document root. Schemas read by Pointer from other members start with a
  // path beginning with "#" and so do not count as one.
  bool resource_root = ctx.path.empty();
  if (!s.ID.empty()) {
    auto id = ResolveUri(ctx.base, s.ID);
    if (!id) return base::Unexpected(base::Errorf("$id %q: %w", s.ID, id.error()));
    here.base = id->doc;
    if (auto it = resources_.find(id->doc); it != resources_.end() && it->second.root == &s) {
      here.res = it->second.res;
    } else {
      here.res = NewResource(id->doc, &s);
    }
    n.location = s.ID;
    resource_root = true;
  } else {
    n.location = ctx.path.empty() ? ctx.root_name : ctx.path;
  }
  // "$schema" is honoured only at the root of a resource; elsewhere the vocabularies of the parent
  // stay in force.
  if (resource_root && !s.SchemaURI.empty()) {
    auto v = VocabOf(s.SchemaURI);
    if (!v) return base::Unexpected(base::Errorf("$schema %q: %w", s.SchemaURI, v.error()));
    here.vocab = *v;
  }
  // The resource cannot be null here: WalkDocument passes null only for a root with "$id", and the
  // branch above has then set it.
  n.resource = here.res;

  if (!s.Anchor.empty()) anchors_.emplace(here.res->uri + "#" + s.Anchor, &n);
  if (!s.DynamicAnchor.empty()) {
    // A dynamic anchor is also filed as an ordinary one, so a plain "$ref" can reach it by name.
    anchors_.emplace(here.res->uri + "#" + s.DynamicAnchor, &n);
    here.res->dynamic_anchors.emplace(s.DynamicAnchor, &n);
    n.own_dynamic_anchor = s.DynamicAnchor;
  }
  for (bool dynamic : {false, true}) {
    const std::string& text = dynamic ? s.DynamicRef : s.Ref;
    if (text.empty()) continue;
    // The reference is only resolved to a URI and queued, since its target may not have been
    // walked yet.
    auto u = ResolveUri(here.base, text);
    if (!u) {
      return base::Unexpected(
          base::Errorf("%s %q: %w", dynamic ? "$dynamicRef" : "$ref", text, u.error()));
    }
    pending_.push_back(PendingRef{&n, std::move(*u), text, dynamic});
  }

  base::Error err;
  detail::ForEachChild(s, [&](std::string_view kw, std::string_view key, const SchemaPtr& child) {
    // The callback cannot stop the iteration, so after the first error the remaining children are
    // skipped and that error is kept.
    if (err) return;
    WalkCtx sub = here;
    sub.path = here.path;
    sub.path += '/';
    sub.path += kw;
    // For keywords that hold a map, the key is written even if it is empty: a property named ""
    // gives "/properties/" and not "/properties", which would look like the map itself.
    if (!key.empty() || kw == "properties" || kw == "$defs" || kw == "definitions" ||
        kw == "patternProperties" || kw == "dependentSchemas") {
      sub.path += '/';
      sub.path += key;
    }
    auto r = Walk(*child, sub, depth + 1);
    if (!r) err = r.error();
  });
  if (err) return base::Unexpected(err);
  // Compile runs after the children, because it looks up their nodes through NodeOf.
  if (base::Error e = Compile(s, n, here.vocab)) {
    return base::Unexpected(base::Errorf("schema at %s: %w", n.location, e));
  }
  return &n;
}

// Fills the node from the schema, reading only the keywords of the enabled vocabularies. The has
// bits sum up which groups of keywords are present, and FastShape and the leaf test in Resolve
// rely on them being complete.
base::Error Builder::Compile(const Schema& s, Node& n, uint8_t vocab) {
  using namespace detail;
  // A false schema carries this one flag; none of its other members are compiled.
  if (s.IsFalse()) {
    n.has |= kHasFalse;
    return {};
  }
  if (s.Default) n.default_value = *s.Default;
  n.own_dynamic_anchor = s.DynamicAnchor;

  if (vocab & kVValidation) {
    auto type_bit = [](std::string_view t) -> uint8_t {
      if (t == "null") return kTNull;
      if (t == "boolean") return kTBoolean;
      if (t == "object") return kTObject;
      if (t == "array") return kTArray;
      if (t == "number") return kTNumber;
      if (t == "integer") return kTInteger;
      if (t == "string") return kTString;
      return 0;
    };
    if (!s.Type.empty() || !s.Types.empty()) {
      n.single_type = !s.Type.empty();
      n.type_names = n.single_type ? std::vector<std::string>{s.Type} : s.Types;
      for (const std::string& t : n.type_names) {
        uint8_t b = type_bit(t);
        // type_bit returns 0 for an unknown name, so a misspelt type fails here and is not
        // silently ignored.
        if (!b) return base::Errorf("unknown type %q", t);
        n.types |= b;
      }
      n.has |= kHasType;
    }
    if (s.Enum) {
      n.enum_values = *s.Enum;
      n.has |= kHasEnum;
    }
    if (s.Const) {
      n.const_value = *s.Const;
      n.has |= kHasConst;
    }
    // Written as a negated comparison so that NaN is rejected along with zero and negative
    // numbers.
    if (s.MultipleOf && !(*s.MultipleOf > 0)) return base::New("multipleOf must be greater than 0");
    n.multiple_of = s.MultipleOf;
    n.minimum = s.Minimum;
    n.maximum = s.Maximum;
    n.exclusive_minimum = s.ExclusiveMinimum;
    n.exclusive_maximum = s.ExclusiveMaximum;
    if (n.multiple_of || n.minimum || n.maximum || n.exclusive_minimum || n.exclusive_maximum) {
      n.has |= kHasNumber;
    }
    n.min_length = s.MinLength;
    n.max_length = s.MaxLength;
    if (!s.Pattern.empty()) {
      auto re = CompileRegex(s.Pattern);
      if (!re) return base::Errorf("pattern: %w", re.error());
      n.pattern = std::move(*re);
      n.pattern_source = s.Pattern;
    }
    if (n.min_length || n.max_length || n.pattern) n.has |= kHasString;
    n.min_items = s.MinItems;
    n.max_items = s.MaxItems;
    n.unique_items = s.UniqueItems;
    n.min_properties = s.MinProperties;
    n.max_properties = s.MaxProperties;
    n.required = s.Required;
    for (const auto& [k, names] : s.DependentRequired) n.dependent_required.emplace_back(k, names);
  }

  if (vocab & kVApplicator) {
    for (const SchemaPtr& c : s.AllOf) n.all_of.push_back(NodeOf(c ? c : nullptr));
    for (const SchemaPtr& c : s.AnyOf) n.any_of.push_back(NodeOf(c));
    for (const SchemaPtr& c : s.OneOf) n.one_of.push_back(NodeOf(c));
    // NodeOf gives null for an empty pointer, and such entries are removed so that readers of
    // these lists need no null check.
    auto drop_null = [](std::vector<const Node*>& v) {
      v.erase(std::remove(v.begin(), v.end(), nullptr), v.end());
    };
    drop_null(n.all_of);
    drop_null(n.any_of);
    drop_null(n.one_of);
    n.not_ = NodeOf(s.Not);
    n.if_ = NodeOf(s.If);
    n.then_ = NodeOf(s.Then);
    n.else_ = NodeOf(s.Else);
    // "then" and "else" do not set the flag by themselves, as they have no effect without "if".
    if (!n.all_of.empty() || !n.any_of.empty() || !n.one_of.empty() || n.not_ || n.if_) {
      n.has |= kHasLogic;
    }
    for (const SchemaPtr& c : s.PrefixItems) {
      // Null entries stay in this list, unlike in the ones above, because the position of an entry
      // is the index of the item it applies to.
      n.prefix_items.push_back(c ? NodeOf(c) : nullptr);
    }
    n.items = NodeOf(s.Items);
    n.contains = NodeOf(s.Contains);
    // These limits are validation keywords that only qualify "contains", so both vocabularies must
    // be on.
    if (n.contains && (vocab & kVValidation)) {
      if (s.MinContains) n.min_contains = *s.MinContains;
      n.max_contains = s.MaxContains;
    }

    std::unordered_set<std::string_view> seen;
    // Adds each property once, skipping names without a schema. With PropertyOrder "b", "b", "x"
    // and Properties "a" and "b", the result is "b" and then "a": the repeated "b" and the unknown
    // "x" are dropped, and the second loop picks up what the order did not mention.
    auto add_property = [&](const std::string& name) {
      auto it = s.Properties.find(name);
      if (it == s.Properties.end() || !it->second || !seen.insert(it->first).second) return;
      n.properties.push_back(Property{name, NodeOf(it->second)});
    };
    for (const std::string& name : s.PropertyOrder) add_property(name);
    for (const auto& [name, sub] : s.Properties) add_property(name);
    // A list of indices sorted by name, which leaves the properties in declared order. For "b",
    // "a" it holds 1, 0.
    n.sorted.resize(n.properties.size());
    for (uint32_t i = 0; i < n.sorted.size(); i++) n.sorted[i] = i;
    std::sort(n.sorted.begin(), n.sorted.end(), [&](uint32_t a, uint32_t b) {
      return n.properties[a].name < n.properties[b].name;
    });
    for (const auto& [source, sub] : s.PatternProperties) {
      if (!sub) continue;
      auto re = CompileRegex(source);
      if (!re) return base::Errorf("patternProperties: %w", re.error());
      n.pattern_properties.push_back(PatternProperty{source, std::move(*re), NodeOf(sub)});
    }
    n.additional_properties = NodeOf(s.AdditionalProperties);
    n.additional_false = s.AdditionalProperties && s.AdditionalProperties->IsFalse();
    n.property_names = NodeOf(s.PropertyNames);
    // FastShape requires this, as pattern and name checks would need more than a lookup among the
    // declared properties.
    n.plain_members = n.pattern_properties.empty() && !n.property_names;
    for (const auto& [k, sub] : s.DependentSchemas) {
      if (sub) n.dependent_schemas.emplace_back(k, NodeOf(sub));
    }
  }

  if (vocab & kVUnevaluated) {
    n.unevaluated_items_node = NodeOf(s.UnevaluatedItems);
    n.unevaluated_properties_node = NodeOf(s.UnevaluatedProperties);
    n.unevaluated_items = n.unevaluated_items_node != nullptr;
    n.unevaluated_properties = n.unevaluated_properties_node != nullptr;
  }

  // Runs after both vocabulary blocks, since "required" comes from one and the properties from the
  // other. The mask must use the same numbering as the bit that Resolve gives each property: with
  // properties "b", "a" and "a" required, the index is 1 and the mask is 2. A required name that
  // is not declared, or lies beyond index 63, has no bit and turns the fast check off.
  for (const std::string& name : n.required) {
    int idx = n.FindProperty(name);
    n.required_index.push_back(idx);
    if (idx >= 0 && idx < 64) {
      n.required_mask |= uint64_t{1} << idx;
    } else {
      n.required_fast = false;
    }
  }
  if (n.properties.size() > 64) n.required_fast = false;

  if (!n.prefix_items.empty() || n.items || n.contains || n.min_items || n.max_items ||
      n.unique_items || n.unevaluated_items_node) {
    n.has |= kHasArray;
  }
  if (!n.properties.empty() || !n.pattern_properties.empty() || n.additional_properties ||
      n.property_names || n.min_properties || n.max_properties || !n.required.empty() ||
      !n.dependent_required.empty() || !n.dependent_schemas.empty() ||
      n.unevaluated_properties_node) {
    n.has |= kHasObject;
  }
  return {};
}

// UnescapePointer splits a JSON pointer into its reference tokens.
std::vector<std::string> SplitPointer(std::string_view p) {
  std::vector<std::string> out;
  // Starts behind the leading slash, which Lookup has checked. The loop condition includes the end
  // position, so "/a/" gives "a" and an empty token.
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string tok;
    for (size_t k = i; k < j; k++) {
      // Escapes are decoded in a single pass from left to right, so "~01" becomes "~1" and is not
      // decoded again into a slash.
      if (p[k] == '~' && k + 1 < j && (p[k + 1] == '0' || p[k + 1] == '1')) {
        tok += p[k + 1] == '0' ? '~' : '/';
        k++;
      } else {
        tok += p[k];
      }
    }
    out.push_back(std::move(tok));
    i = j + 1;
  }
  return out;
}

bool ParseIndex(const std::string& s, size_t& out) {
  // Leading zeros are refused, so "0" is an index and "01" is not. The limit of nine digits keeps
  // the sum below from overflowing.
  if (s.empty() || s.size() > 9 || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    if (!base::ascii::IsDigit(c)) return false;
    out = out * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

// Follows a JSON pointer through the schema tree, one keyword per round. Keywords holding a map or
// a list consume a second token, and next stays null if that token is missing or does not match.
// If a token names a member that holds plain JSON, value is set and the rest of the pointer is
// followed there.
base::Result<const Node*> Builder::Pointer(const ResourceInfo& info, const std::string& pointer) {
  std::vector<std::string> toks = SplitPointer(pointer);
  const Schema* cur = info.root;
  auto fail = [&]() {
    return base::Unexpected(base::Errorf("no schema at %q", pointer));
  };
  for (size_t i = 0; i < toks.size(); i++) {
    const std::string& kw = toks[i];
    const SchemaPtr* next = nullptr;
    auto in_map = [&](const std::map<std::string, SchemaPtr>& m) {
      if (i + 1 >= toks.size()) return;
      auto it = m.find(toks[++i]);
      if (it != m.end()) next = &it->second;
    };
    auto in_list = [&](const std::vector<SchemaPtr>& l) {
      size_t idx;
      if (i + 1 >= toks.size() || !ParseIndex(toks[++i], idx) || idx >= l.size()) return;
      next = &l[idx];
    };
    const json::Value* value = nullptr;
    json::Value holder;
    if (kw == "properties") in_map(cur->Properties);
    else if (kw == "$defs") in_map(cur->Defs);
    else if (kw == "definitions") in_map(cur->Definitions);
    else if (kw == "patternProperties") in_map(cur->PatternProperties);
    else if (kw == "dependentSchemas") in_map(cur->DependentSchemas);
    else if (kw == "prefixItems") in_list(cur->PrefixItems);
    else if (kw == "allOf") in_list(cur->AllOf);
    else if (kw == "anyOf") in_list(cur->AnyOf);
    else if (kw == "oneOf") in_list(cur->OneOf);
    else if (kw == "items") next = &cur->Items;
    else if (kw == "additionalItems") next = &cur->AdditionalItems;
    else if (kw == "contains") next = &cur->Contains;
    else if (kw == "unevaluatedItems") next = &cur->UnevaluatedItems;
    else if (kw == "additionalProperties") next = &cur->AdditionalProperties;
    else if (kw == "propertyNames") next = &cur->PropertyNames;
    else if (kw == "unevaluatedProperties") next = &cur->UnevaluatedProperties;
    else if (kw == "not") next = &cur->Not;
    else if (kw == "if") next = &cur->If;
    else if (kw == "then") next = &cur->Then;
    else if (kw == "else") next = &cur->Else;
    else if (kw == "contentSchema") next = &cur->ContentSchema;
    else if (auto it = cur->Extra.find(kw); it != cur->Extra.end()) value = &it->second;
    else if (kw == "default" && cur->Default) value = &*cur->Default;
    else if (kw == "const" && cur->Const) value = &*cur->Const;
    else if (kw == "enum" && cur->Enum) {
      // Copied into an array value so that the walk below can treat it like any other JSON. The
      // holder is declared outside this branch because value points to it until the schema has
      // been parsed.
      holder = json::Array(cur->Enum->begin(), cur->Enum->end());
      value = &holder;
    } else if (kw == "examples") {
      holder = json::Array(cur->Examples.begin(), cur->Examples.end());
      value = &holder;
    } else if (auto dit = cur->Dependencies.find(i + 1 < toks.size() ? toks[i + 1] : "");
               kw == "dependencies" && dit != cur->Dependencies.end()) {
      value = &dit->second;
      i++;
    }
    if (value) {
      // A schema inside a member that is no keyword: read it where it is.
      for (i++; i < toks.size(); i++) {
        // Consumes all remaining tokens; a scalar before the end, a missing member or a bad index
        // is an error.
        if (value->is_object()) {
          auto it = value->get_object().find(toks[i]);
          if (it == value->get_object().end()) return fail();
          value = &it->value();
        } else if (value->is_array()) {
          size_t idx;
          if (!ParseIndex(toks[i], idx) || idx >= value->get_array().size()) return fail();
          value = &value->get_array()[idx];
        } else {
          return fail();
        }
      }
      // Read once: a schema there may refer to its own place again.
      std::string memo_key = info.res->uri + "#" + pointer;
      // Walk only queues the references it finds, so a schema pointing back to its own place is
      // looked up later and then meets this entry. Parsing it anew each time would queue another
      // reference on every round and Link would never finish.
      if (auto it = fragments_.find(memo_key); it != fragments_.end()) return it->second;
      auto parsed = FromValue(*value);
      if (!parsed) return base::Unexpected(parsed.error());
      impl_.documents.push_back(*parsed);
      // The schema joins the enclosing resource, so its relative references and anchors use that
      // resource's URI. All vocabularies are enabled for it.
      WalkCtx ctx{info.res->uri, info.res, kVAll, "#" + pointer, ""};
      auto n = Walk(**parsed, ctx, 0);
      if (!n) return base::Unexpected(n.error());
      fragments_.emplace(std::move(memo_key), *n);
      return *n;
    }
    if (!next || !*next) return fail();
    cur = next->get();
  }
  // A schema that the walk did not visit has no node and is reported as absent.
  auto it = nodes_.find(cur);
  if (it == nodes_.end()) return fail();
  return it->second;
}

// Finds the node for a resolved URI, loading and walking the document if its resource is not known
// yet. An empty fragment means the resource root, one starting with a slash is a JSON pointer, and
// anything else is an anchor name.
base::Result<const Node*> Builder::Lookup(const Uri& uri) {
  auto it = resources_.find(uri.doc);
  if (it == resources_.end()) {
    SchemaPtr doc = opts_.Documents ? opts_.Documents->Find(uri.doc) : nullptr;
    if (!doc) return base::Unexpected(base::Errorf("no schema document %q", uri.doc));
    impl_.documents.push_back(doc);
    auto n = WalkDocument(*doc, uri.doc, uri.doc);
    if (!n) return base::Unexpected(base::Errorf("document %q: %w", uri.doc, n.error()));
    it = resources_.find(uri.doc);
    if (it == resources_.end()) {
      return base::Unexpected(base::Errorf("no schema document %q", uri.doc));
    }
  }
  ResourceInfo info = it->second;
  if (uri.fragment.empty()) return nodes_.at(info.root);
  if (uri.fragment[0] == '/') return Pointer(info, uri.fragment);
  // The key uses the resource's own URI and not uri.doc, because a document reached through its
  // alias has its anchors filed under its "$id".
  auto a = anchors_.find(info.res->uri + "#" + uri.fragment);
  if (a == anchors_.end()) {
    return base::Unexpected(base::Errorf("no anchor %q in %q", uri.fragment, info.res->uri));
  }
  return a->second;
}

// FastShape tells whether n is a plain record (only "type", "properties",
// "additionalProperties", "required") or a plain list (only "type" and
// "items"), which validation walks directly.
uint8_t FastShape(const Node& n) {
  using namespace detail;
  // Without "type" every kind of value is allowed, so objects are too.
  const bool typed_object = !(n.has & kHasType) || (n.types & kTObject);
  // No bit other than type and object may be set, which rules out references, enums and logic.
  // That holds only once Link has added its flags. The remaining tests exclude the object keywords
  // that the direct walk does not cover.
  if ((n.has & ~(kHasType | kHasObject)) == 0 && (n.has & kHasObject) && typed_object &&
      n.plain_members && n.pattern_properties.empty() && !n.property_names && !n.min_properties &&
      !n.max_properties && n.dependent_required.empty() && n.dependent_schemas.empty() &&
      !n.unevaluated_properties_node && (n.required.empty() || n.required_fast)) {
    return kFastObject;
  }
  const bool typed_array = !(n.has & kHasType) || (n.types & kTArray);
  if ((n.has & ~(kHasType | kHasArray)) == 0 && (n.has & kHasArray) && typed_array &&
      n.prefix_items.empty() && n.items && !n.contains && !n.min_items && !n.max_items &&
      !n.unique_items && !n.unevaluated_items_node) {
    return kFastArray;
  }
  return kFastNone;
}

}  // namespace

// ---- Registry ----

base::Error Registry::Add(std::string_view uri, SchemaPtr doc) {
  if (!doc) return base::Errorf("registering %q: null schema", uri);
  auto u = ResolveUri("", uri);
  if (!u) return base::Errorf("registering %q: %w", uri, u.error());
  // Stored under the normalized URI without its fragment, so "dir/../a.json#x" is filed as
  // "a.json". Adding the same URI again replaces the document. The schema is not examined here;
  // errors in it appear when it is resolved.
  docs_[u->doc] = std::move(doc);
  return {};
}

base::Error Registry::AddJSON(std::string_view uri, std::string_view text) {
  auto s = FromJSON(text);
  if (!s) return base::Errorf("registering %q: %w", uri, s.error());
  return Add(uri, std::move(*s));
}

SchemaPtr Registry::Find(std::string_view uri) const {
  // The exact text is tried first, and the URI is parsed and normalized only if that fails.
  auto it = docs_.find(uri);
  if (it != docs_.end()) return it->second;
  auto u = ResolveUri("", uri);
  if (!u) return nullptr;
  it = docs_.find(u->doc);
  return it == docs_.end() ? nullptr : it->second;
}

// ---- Resolve ----

Resolved::Resolved(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is a complete type, which the unique_ptr needs in order to delete it.
Resolved::~Resolved() = default;

const SchemaPtr& Resolved::schema() const { return impl_->schema; }

base::Result<ResolvedPtr> Resolve(SchemaPtr schema, const ResolveOptions& opts) {
  if (!schema) return base::Unexpected(base::New("cannot resolve a null schema"));
  auto impl = std::make_unique<Resolved::Impl>();
  impl->schema = schema;
  // Stays empty without a BaseURI. A root without "$id" is then registered under the empty URI,
  // which is what its references of the form "#x" resolve to.
  std::string base;
  if (!opts.BaseURI.empty()) {
    auto u = ResolveUri("", opts.BaseURI);
    if (!u) return base::Unexpected(base::Errorf("base URI: %w", u.error()));
    base = u->doc;
  }
  Builder b(*impl, opts);
  auto root = b.WalkDocument(*schema, base, "root");
  if (!root) return base::Unexpected(root.error());
  impl->root = *root;
  // Must come before the loop below, which needs the reference flags and has to cover the nodes of
  // documents loaded while linking.
  if (base::Error err = b.Link()) return base::Unexpected(err);
  for (detail::Node& n : impl->nodes) {
    // The properties no longer move: link them in both orders.
    std::vector<detail::Property>& props = n.properties;
    for (size_t i = 0; i < props.size(); i++) {
      detail::Property& p = props[i];
      // A leaf checks nothing but the type. A property with only a "$ref" is not one, but would
      // look like it before Link has run.
      p.leaf = p.node && (p.node->has & ~detail::kHasType) == 0;
      p.leaf_types = p.node && (p.node->has & detail::kHasType) ? p.node->types : 0;
      p.key = detail::NameKey(p.name);
      p.passing_kinds = p.leaf ? detail::PassingKinds(p.leaf_types) : 0;
      // Shifting by 64 or more is undefined, so later properties get no bit; Compile has switched
      // off the fast check for such nodes.
      p.bit = i < 64 ? uint64_t{1} << i : 0;
      p.next_declared = i + 1 < props.size() ? &props[i + 1] : &detail::kNoProperty;
      p.next_sorted = &detail::kNoProperty;
    }
    // Has to follow the loop above, which resets next_sorted. For properties "b", "a" the declared
    // chain runs from "b" to "a" and the sorted one from "a" to "b", both ending at kNoProperty.
    for (size_t i = 0; i + 1 < n.sorted.size(); i++) props[n.sorted[i]].next_sorted = &props[n.sorted[i + 1]];
    n.first_declared = props.empty() ? &detail::kNoProperty : &props[0];
    n.first_sorted = n.sorted.empty() ? &detail::kNoProperty : &props[n.sorted[0]];
    n.fast = FastShape(n);
  }
  // Defaults are checked last, because Explain works on finished nodes.
  if (opts.ValidateDefaults) {
    for (const Node& n : impl->nodes) {
      if (!n.default_value) continue;
      if (base::Error err = detail::Explain(&n, *n.default_value)) {
        return base::Unexpected(base::Errorf("default value of %s: %w", n.location, err));
      }
    }
  }
  // Only the owning pointer moves, so the pointers between the nodes inside the Impl stay valid.
  return std::make_shared<const Resolved>(std::move(impl));
}

}  // namespace tavrin::jsonschema
