#include <tavrin/schema_cache.h>

#include <mutex>

namespace tavrin {

std::optional<cachedSchema> SchemaCache::getByType(std::type_index type) const {
  std::shared_lock lock(typeMu_);
  auto it = byType.find(type);
  if (it == byType.end()) return std::nullopt;
  return it->second;
}

void SchemaCache::setByType(std::type_index type, cachedSchema entry) {
  std::unique_lock lock(typeMu_);
  byType.insert_or_assign(type, std::move(entry));
}

jsonschema::ResolvedPtr SchemaCache::getBySchema(const jsonschema::Schema* schema) const {
  std::shared_lock lock(schemaMu_);
  auto it = bySchema.find(schema);
  return it == bySchema.end() ? nullptr : it->second.second;
}

void SchemaCache::setBySchema(jsonschema::SchemaPtr schema, jsonschema::ResolvedPtr resolved) {
  std::unique_lock lock(schemaMu_);
  const jsonschema::Schema* key = schema.get();
  bySchema.insert_or_assign(key, std::make_pair(std::move(schema), std::move(resolved)));
}

}  // namespace tavrin
