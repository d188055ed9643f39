// SchemaCache: schemas prepared by typed tool registration, kept for the
// next registration of the same types or schema objects (for example on
// many servers), so inference and resolution run once per type.
//
//   auto cache = std::make_shared<tavrin::SchemaCache>();
//   tavrin::ServerOptions opts;
//   opts.SchemaCache = cache;  // on every server that shares it
//
// An application only makes one and hands it over; typed registration uses
// it (detail::storeOf).
//
// Thread safety: every operation may be called from any thread. Entries are
// only added or replaced, never removed, and the schemas they hold are never
// changed after they are stored.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include <tavrin/common.h>
#include <tavrin/jsonschema/resolve.h>
#include <tavrin/jsonschema/schema.h>

namespace tavrin {

class SchemaCache;

namespace detail {

// cachedSchema is a schema inferred from a type and its resolved form.
struct cachedSchema {
  jsonschema::SchemaPtr schema;
  jsonschema::ResolvedPtr resolved;
};

// schemaStore is what a SchemaCache holds.
class schemaStore {
 public:
  // getByType gives the entry stored for a type.
  std::optional<cachedSchema> getByType(std::type_index type) const;
  void setByType(std::type_index type, cachedSchema entry);

  // getBySchema gives the resolved form stored for this very schema object
  // (by identity), or null.
  jsonschema::ResolvedPtr getBySchema(const jsonschema::Schema* schema) const;
  // setBySchema keeps schema alive with its entry, so the identity stays
  // unique.
  void setBySchema(jsonschema::SchemaPtr schema, jsonschema::ResolvedPtr resolved);

 private:
  mutable std::shared_mutex typeMu_;
  std::unordered_map<std::type_index, cachedSchema> byType_;
  mutable std::shared_mutex schemaMu_;
  std::unordered_map<const jsonschema::Schema*, std::pair<jsonschema::SchemaPtr, jsonschema::ResolvedPtr>> bySchema_;
};

schemaStore& storeOf(SchemaCache& cache);

}  // namespace detail

class SchemaCache {
 public:
  SchemaCache() = default;
  SchemaCache(const SchemaCache&) = delete;
  SchemaCache& operator=(const SchemaCache&) = delete;

 private:
  friend detail::schemaStore& detail::storeOf(SchemaCache& cache);
  detail::schemaStore store_;
};

inline detail::schemaStore& detail::storeOf(SchemaCache& cache) { return cache.store_; }

}  // namespace tavrin
