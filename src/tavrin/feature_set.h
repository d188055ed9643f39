// Feature sets and pagination.
//
// A featureSet holds one kind of feature (tools, prompts, resources,
// resource templates) by a unique key, with a lazily sorted key list. The
// list methods answer from it in pages of at most the server's page size,
// in ascending byte order of the keys, and hand out an opaque cursor that
// names the last key of the page.
//
// Thread safety: a featureSet is not synchronised; its owner (the server)
// guards it with its lock, and list handlers hold that lock for the whole
// of paginateList so that a page is cut from one consistent state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tavrin/base/error.h>
#include <tavrin/base/format.h>
#include <tavrin/jsonrpc2/wire.h>

namespace tavrin {

// pageToken is what a cursor carries: the key of the last feature of the
// page it follows.
struct pageToken {
  std::string LastUID;
};

// encodeCursor makes the cursor text for a page ending at key: the token in
// a compact binary form, as URL-safe base64 with padding.
base::Result<std::string> encodeCursor(std::string_view key);
// decodeCursor reads a cursor back. Errors: "failed to decode cursor: %w"
// (not base64), "failed to decode page token: %w, cursor: %v" (the bytes
// are not a token).
base::Result<pageToken> decodeCursor(std::string_view cursor);

template <class T>
class featureSet {
 public:
  using Feature = std::shared_ptr<T>;
  using UniqueIDFunc = std::function<std::string(const T&)>;

  explicit featureSet(UniqueIDFunc unique_id) : uniqueID_(std::move(unique_id)) {}

  // add puts each feature under its key, replacing one with the same key.
  // Returns true: registration always counts as a change.
  bool add(std::initializer_list<Feature> fs) {
    for (const Feature& f : fs) put(f);
    return true;
  }
  bool add(const std::vector<Feature>& fs) {
    for (const Feature& f : fs) put(f);
    return true;
  }
  // remove drops the features with these keys; true when one was there.
  bool remove(const std::vector<std::string>& keys) {
    bool changed = false;
    for (const std::string& k : keys) changed |= features_.erase(k) > 0;
    if (changed) sortedKeys_.reset();
    return changed;
  }

  // get finds the feature stored under key, or null.
  Feature get(std::string_view key) const {
    auto it = features_.find(std::string(key));
    return it == features_.end() ? nullptr : it->second;
  }
  size_t len() const { return features_.size(); }
  // keyOf gives f's key by the set's key function.
  std::string keyOf(const T& f) const { return uniqueID_(f); }

  // sortKeys rebuilds the sorted key list when a change dropped it.
  void sortKeys() {
    if (sortedKeys_) return;
    std::vector<std::string> keys;
    keys.reserve(features_.size());
    for (const auto& [k, f] : features_) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    sortedKeys_ = std::move(keys);
  }

  // yieldFrom passes the features in key order from index start on to
  // visit(const Feature&) -> bool (false stops).
  template <class Visit>
  void yieldFrom(size_t start, Visit&& visit) {
    sortKeys();
    const std::vector<std::string>& keys = *sortedKeys_;
    for (size_t i = start; i < keys.size(); ++i) {
      if (!visit(features_.at(keys[i]))) return;
    }
  }

  // above gives the index of the first key that sorts strictly after key,
  // for yieldFrom. A key that has meanwhile been removed resumes at the
  // first key after it.
  size_t above(std::string_view key) {
    sortKeys();
    const std::vector<std::string>& keys = *sortedKeys_;
    auto it = std::lower_bound(keys.begin(), keys.end(), key,
                               [](const std::string& a, std::string_view b) { return a.compare(b) < 0; });
    if (it != keys.end() && *it == key) ++it;
    return static_cast<size_t>(it - keys.begin());
  }

  // all yields every feature in key order.
  template <class Visit>
  void all(Visit&& visit) {
    yieldFrom(0, std::forward<Visit>(visit));
  }

 private:
  void put(const Feature& f) {
    features_[uniqueID_(*f)] = f;
    sortedKeys_.reset();
  }

  UniqueIDFunc uniqueID_;
  std::unordered_map<std::string, Feature> features_;
  std::optional<std::vector<std::string>> sortedKeys_;  // absent: rebuild before use
};

// paginateList fills result with the page of fs that params' cursor asks
// for (the first page without a cursor): at most page_size features, handed
// to set_page(R&, std::vector<Feature>) as a list that is present even when
// empty. When more features follow, the result's next cursor names the
// page's last key. A cursor that does not decode fails with the bare
// invalid-params error (code -32602); the decoding detail stays here.
//
// P has `std::string* cursorPtr()` and R `std::string* nextCursorPtr()`;
// params may be null (no cursor).
template <class T, class P, class R, class SetPage>
base::Result<std::shared_ptr<R>> paginateList(featureSet<T>& fs, int64_t page_size, P* params,
                                              std::shared_ptr<R> result, SetPage&& set_page) {
  std::string_view cursor;
  if (params != nullptr) cursor = *params->cursorPtr();
  size_t start = 0;
  if (!cursor.empty()) {
    auto token = decodeCursor(cursor);
    if (!token) return base::Unexpected(jsonrpc2::ErrInvalidParams);
    start = fs.above(token->LastUID);
  }
  std::vector<typename featureSet<T>::Feature> page;
  int64_t count = 0;
  fs.yieldFrom(start, [&](const typename featureSet<T>::Feature& f) {
    // One feature beyond the page is looked at only to learn that another
    // page exists.
    if (count++ == page_size) return false;
    page.push_back(f);
    return true;
  });
  std::string last_key;
  bool more = count == page_size + 1;
  if (more && !page.empty()) last_key = fs.keyOf(*page.back());
  set_page(*result, std::move(page));
  if (more) {
    auto next = encodeCursor(last_key);
    if (!next) return base::Unexpected(next.error());
    *result->nextCursorPtr() = std::move(*next);
  }
  return result;
}

}  // namespace tavrin
