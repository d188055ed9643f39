/*
 * Keeps results in one mutex-guarded map under a pair of method and key, and lets expired ones lie
 * until a get meets them. A caller reads the generation before asking the server and hands it to
 * put, which ties the result to the drops that came since.
 */
#include "cache.h"

namespace tavrin {

std::shared_ptr<const Result> resultCache::get(std::string_view method, std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::make_pair(std::string(method), std::string(key)));
  if (it == entries_.end()) return nullptr;
  // The moment of expiry already counts as expired: kept at 0 ms with a ttl of 100, an entry
  // misses at 100.
  if (Clock::now() >= it->second.expires) {
    entries_.erase(it);
    return nullptr;
  }
  return it->second.result;
}

uint64_t resultCache::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void resultCache::put(std::string method, std::string key, std::shared_ptr<const Result> result, int64_t ttl_ms,
                      uint64_t since) {
  std::lock_guard lock(mu_);
  auto k = std::make_pair(std::move(method), std::move(key));
  // With since 3, one drop of any method makes generation_ 4 and the result is discarded.
  if (since != generation_) return;
  if (ttl_ms <= 0 || !result) {
    entries_.erase(k);
    return;
  }
  entries_[std::move(k)] = entry{std::move(result), Clock::now() + std::chrono::milliseconds(ttl_ms)};
}

void resultCache::drop(std::string_view method) {
  std::lock_guard lock(mu_);
  ++generation_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->first.first == method ? entries_.erase(it) : std::next(it);
  }
}

void resultCache::drop(std::string_view method, std::string_view key) {
  std::lock_guard lock(mu_);
  ++generation_;
  entries_.erase(std::make_pair(std::string(method), std::string(key)));
}

size_t resultCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tavrin
