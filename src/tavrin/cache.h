// The client session's cache of the server's cacheable results: list pages,
// resource reads and discovery, each kept for the "ttlMs" it came with.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <tavrin/meta.h>

namespace tavrin {

class resultCache {
 public:
  using Clock = std::chrono::steady_clock;

  // get gives the live entry of method under key, or null. An expired entry
  // is dropped on the way.
  std::shared_ptr<const Result> get(std::string_view method, std::string_view key);
  // generation counts the drops: a result fetched while one happened may
  // be stale already.
  uint64_t generation() const;
  // put keeps result for ttl_ms milliseconds, unless a drop came after
  // generation `since` (read before the result was asked for); a ttl of 0
  // or less keeps nothing (and drops what was kept under that key).
  void put(std::string method, std::string key, std::shared_ptr<const Result> result, int64_t ttl_ms,
           uint64_t since);
  // drop forgets every entry of method, or only the one under key.
  void drop(std::string_view method);
  void drop(std::string_view method, std::string_view key);
  size_t size() const;

 private:
  struct entry {
    std::shared_ptr<const Result> result;
    Clock::time_point expires;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, entry, std::less<>> entries_;  // guarded by mu_
  uint64_t generation_ = 0;                                                     // guarded by mu_
};

}  // namespace tavrin
