/*
 * Caches schema results in two independent maps, by C++ type and by schema address, each under its
 * own lock: lookups share it, a store excludes them. A miss gives nullopt or null, and a second
 * store replaces the first.
 */
#include <tavrin/schema_cache.h>

#include <mutex>

namespace tavrin::detail {

std::optional<cachedSchema> schemaStore::getByType(std::type_index type) const {
  std::shared_lock lock(typeMu_);
  auto it = byType_.find(type);
  if (it == byType_.end()) return std::nullopt;
  return it->second;
}

void schemaStore::setByType(std::type_index type, cachedSchema entry) {
  std::unique_lock lock(typeMu_);
  byType_.insert_or_assign(type, std::move(entry));
}

jsonschema::ResolvedPtr schemaStore::getBySchema(const jsonschema::Schema* schema) const {
  std::shared_lock lock(schemaMu_);
  auto it = bySchema_.find(schema);
  return it == bySchema_.end() ? nullptr : it->second.second;
}

void schemaStore::setBySchema(jsonschema::SchemaPtr schema, jsonschema::ResolvedPtr resolved) {
  std::unique_lock lock(schemaMu_);
  // Read the address before the move empties schema; the entry keeps the pointer beside its
  // result.
  const jsonschema::Schema* key = schema.get();
  bySchema_.insert_or_assign(key, std::make_pair(std::move(schema), std::move(resolved)));
}

}  // namespace tavrin::detail
