// Resolution and validation.
//
// Resolve turns a schema into its validation-ready form once: every "$ref"
// and "$dynamicRef" is linked to its target, regular expressions are
// compiled, and the keywords are laid out for a fast walk. A Resolved is
// immutable and may be used by any number of threads at once; validating an
// instance that passes allocates nothing (error texts are built only for
// instances that fail).
//
//   auto resolved = jsonschema::Resolve(schema, {.ValidateDefaults = true});
//   if (!resolved) return resolved.error();
//   for (const json::Value& v : instances) {
//     if (base::Error err = (*resolved)->Validate(v)) ...;
//   }
//
// Documents other than the schema itself (targets of "$ref" to other URIs,
// meta-schemas named by "$schema") come only from the Registry the caller
// passes; nothing is ever fetched.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <tavrin/base/error.h>
#include <tavrin/json/value.h>
#include <tavrin/jsonschema/schema.h>

namespace tavrin::jsonschema {

// Registry holds schema documents under their absolute URIs. It is filled
// before resolution and only read by it.
class Registry {
 public:
  // Add registers doc under uri (an absolute URI; a fragment is ignored).
  base::Error Add(std::string_view uri, SchemaPtr doc);
  // AddJSON reads the document from JSON text and adds it.
  base::Error AddJSON(std::string_view uri, std::string_view text);
  // Find returns the document registered under uri, or null.
  SchemaPtr Find(std::string_view uri) const;

 private:
  std::map<std::string, SchemaPtr, std::less<>> docs_;
};

struct ResolveOptions {
  // The base URI of a root schema without "$id". Empty: references that are
  // relative URIs stay relative (and must match a document as written).
  std::string BaseURI{};
  // Where other documents come from; null means none.
  const Registry* Documents = nullptr;
  // Check every "default" against the schema it belongs to.
  bool ValidateDefaults = false;
};

class Resolved;
using ResolvedPtr = std::shared_ptr<const Resolved>;

// Resolve prepares schema for validation. Fails for a structural problem
// (ErrBothTypes, an unknown type name, a regular expression RE2 cannot
// compile), a reference without a target, and, with ValidateDefaults, a
// default value its schema rejects.
base::Result<ResolvedPtr> Resolve(SchemaPtr schema, const ResolveOptions& opts = {});

class Resolved {
 public:
  struct Impl;
  explicit Resolved(std::unique_ptr<Impl> impl);
  ~Resolved();
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;

  // The schema this was resolved from.
  const SchemaPtr& schema() const;

  // Validate checks instance; nil means it is valid. The error text names
  // every failing schema level from the outside in ("validating root:
  // validating /properties/x: type: ..."). Numbers count by value: 1.0 is
  // an integer.
  base::Error Validate(const json::Value& instance) const;
  // IsValid is Validate without the error text.
  bool IsValid(const json::Value& instance) const;
  // ProvesValid tells, from JSON text alone and without building its value,
  // that IsValid would accept the parsed text (one value, numbers read as
  // doubles). It can do so for schemas made of records, lists and type
  // checks; false means "not shown": the text may be invalid JSON, its
  // value may fail, or the schema may need the general walk, and the caller
  // parses and validates.
  bool ProvesValid(std::string_view text) const;

  // ApplyDefaults fills in, in an object instance, every missing member
  // whose property schema has a "default" and is not required, and then
  // does the same inside the members that are objects themselves. Anything
  // but an object is left alone.
  base::Error ApplyDefaults(json::Value& instance) const;

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::jsonschema
