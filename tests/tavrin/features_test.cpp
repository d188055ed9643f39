/*
 * Tests the keyed feature set, its pagination and the cursor strings that link one page to the
 * next. makeSet turns plain keys into a set, list fetches a single page through paginateList, and
 * walk feeds each returned cursor back into list until an empty one comes back. The cursor tests
 * go below that layer and call encodeCursor and decodeCursor directly, partly on hand-built bytes.
 */
#include "feature_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <tavrin/base/base64.h>
#include <tavrin/jsonrpc2/wire.h>

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

struct item {
  std::string key;
  int version = 0;
};

// The list records' cursor accessors, as the list handlers use them.
struct listParams {
  std::string Cursor;
  std::string* cursorPtr() { return &Cursor; }
};
struct listResult {
  std::string NextCursor;
  // Optional, so that list can tell a page that was set to empty from a result whose setter never
  // ran.
  std::optional<std::vector<std::shared_ptr<item>>> Items;
  std::string* nextCursorPtr() { return &NextCursor; }
};

// The set derives each key from the item itself through this function. Items made here keep
// version 0, which the replacement test later relies on.
featureSet<item> makeSet(const std::vector<std::string>& keys) {
  featureSet<item> fs([](const item& i) { return i.key; });
  for (const std::string& k : keys) fs.add({std::make_shared<item>(item{k})});
  return fs;
}

struct page {
  std::vector<std::string> keys;
  std::string next;
};

// Reduces one page to its keys and next cursor. An error from paginateList is handed on unchanged,
// so that callers can compare it with the exact wire error.
base::Result<page> list(featureSet<item>& fs, int64_t size, std::string cursor) {
  listParams params{std::move(cursor)};
  auto res = paginateList(fs, size, &params, std::make_shared<listResult>(),
                          [](listResult& r, std::vector<std::shared_ptr<item>> items) { r.Items = std::move(items); });
  if (!res) return base::Unexpected(res.error());
  page p;
  EXPECT_TRUE((*res)->Items.has_value()) << "a page is a present list, even when empty";
  for (const auto& i : *(*res)->Items) p.keys.push_back(i->key);
  p.next = (*res)->NextCursor;
  return p;
}

// Walk lists every page from the first, following the cursors.
std::vector<std::vector<std::string>> walk(featureSet<item>& fs, int64_t size) {
  std::vector<std::vector<std::string>> pages;
  std::string cursor;
  // An empty cursor means "first page" going in and "no more pages" coming out, so the test has to
  // come after the first fetch. The limit of 100 pages ends the loop if the cursors never run out.
  do {
    auto p = list(fs, size, cursor);
    EXPECT_TRUE(p);
    if (!p) break;
    pages.push_back(p->keys);
    cursor = p->next;
  } while (!cursor.empty() && pages.size() < 100);
  return pages;
}

TEST(Paginate, PagesInKeyOrder) {
  struct row {
    std::string name;
    std::vector<std::string> keys;
    int64_t size;
    std::vector<std::vector<std::string>> want;
  };
  // With size 2, five keys split into a,b then c,d then e. Three keys at size 3 must end without a
  // cursor, as a left-over one would make walk add another page. An empty set still yields one
  // page, which is empty. In byte order "B" (0x42) comes before "_" (0x5F) and "a" (0x61).
  const std::vector<row> rows = {
      {"one page, key order not registration order", {"get_forecast", "get_alerts"}, 1000, {{"get_alerts", "get_forecast"}}},
      {"page size 1", {"get_forecast", "get_alerts"}, 1, {{"get_alerts"}, {"get_forecast"}}},
      {"exactly a page", {"b", "a", "c"}, 3, {{"a", "b", "c"}}},
      {"a short last page", {"e", "d", "c", "b", "a"}, 2, {{"a", "b"}, {"c", "d"}, {"e"}}},
      {"empty set", {}, 5, {{}}},
      {"byte order, not locale order", {"b", "B", "a", "_"}, 10, {{"B", "_", "a", "b"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    featureSet<item> fs = makeSet(r.keys);
    EXPECT_EQ(walk(fs, r.size), r.want);
  }
}

TEST(Paginate, EmptyCursorIsTheFirstPage) {
  featureSet<item> fs = makeSet({"x", "y"});
  auto p = list(fs, 1, "");
  ASSERT_TRUE(p);
  EXPECT_THAT(p->keys, ElementsAre("x"));
  // Absent params count as an empty cursor. The cast gives the null pointer the params type.
  auto none = paginateList(fs, 1, static_cast<listParams*>(nullptr), std::make_shared<listResult>(),
                           [](listResult& r, std::vector<std::shared_ptr<item>> items) { r.Items = std::move(items); });
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Items->at(0)->key, "x");
}

TEST(Paginate, CursorSurvivesChanges) {
  featureSet<item> fs = makeSet({"a", "b", "c", "d"});
  auto first = list(fs, 2, "");
  ASSERT_TRUE(first);
  EXPECT_THAT(first->keys, ElementsAre("a", "b"));

  // The page's last key is removed and an earlier one added: the next page
  // still starts after "b".
  fs.remove({"b"});
  // The set now holds a, aa, c, d. Since "aa" sorts before "b", a walk that has already passed "b"
  // does not return it.
  fs.add({std::make_shared<item>(item{"aa"})});
  auto second = list(fs, 2, first->next);
  ASSERT_TRUE(second);
  EXPECT_THAT(second->keys, ElementsAre("c", "d"));
  // "c" and "d" fill the page exactly and nothing follows them, so no cursor is handed out.
  EXPECT_EQ(second->next, "");
}

TEST(Paginate, BadCursorsAreInvalidParams) {
  featureSet<item> fs = makeSet({"a"});
  for (std::string cursor : {std::string("not base64"), std::string("AAAA"), base::Base64URLEncode("\x01\x05" "ab"),
                             base::Base64URLEncode(std::string("\x02\x01" "a", 3))}) {
    SCOPED_TRACE(cursor);
    auto p = list(fs, 1, cursor);
    ASSERT_FALSE(p);
    // The client learns only that the params were bad.
    EXPECT_EQ(p.error(), jsonrpc2::ErrInvalidParams);
  }
}

TEST(FeatureSet, ReplaceKeepsOneEntryPerKey) {
  featureSet<item> fs = makeSet({"a", "b"});
  // Same key as an existing entry but version 2, so the old and the new item can be told apart.
  auto fresh = std::make_shared<item>(item{"a", 2});
  fs.add({fresh});
  EXPECT_EQ(fs.len(), 2u);
  EXPECT_EQ(fs.get("a"), fresh);
  EXPECT_EQ(fs.get("zz"), nullptr);
  std::vector<std::string> seen;
  fs.all([&](const std::shared_ptr<item>& i) {
    seen.push_back(i->key + std::to_string(i->version));
    return true;
  });
  EXPECT_THAT(seen, ElementsAre("a2", "b0"));
  // above gives the position of the first key strictly greater than its argument, whether or not
  // the argument is in the set. With a and b stored, "a" and "ab" both give 1, and "b" gives 2,
  // the end.
  EXPECT_EQ(fs.above("a"), 1u);
  EXPECT_EQ(fs.above("0"), 0u);
  EXPECT_EQ(fs.above("ab"), 1u);
  EXPECT_EQ(fs.above("b"), 2u);
}

TEST(Cursor, RoundTripAndForm) {
  for (std::string key : {std::string(""), std::string("get_alerts"), std::string(300, 'k'),
                          std::string("\xff\xfe\x00?>", 5)}) {
    SCOPED_TRACE(key);
    auto c = encodeCursor(key);
    ASSERT_TRUE(c);
    // URL-safe, padded base64 of the token.
    EXPECT_EQ(c->size() % 4, 0u);
    // The standard alphabet's "+" and "/" must not appear, even for the key of high bytes with an
    // embedded zero.
    EXPECT_EQ(c->find_first_of("+/"), std::string::npos);
    auto t = decodeCursor(*c);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->LastUID, key);
  }
  // The URL-safe letters show up where the standard ones would.
  auto c = encodeCursor("\xfb\xff\xbf");
  ASSERT_TRUE(c);
  EXPECT_NE(c->find_first_of("-_"), std::string::npos) << *c;
}

TEST(Cursor, DecodeErrors) {
  auto not_base64 = decodeCursor("a b=");
  ASSERT_FALSE(not_base64);
  EXPECT_THAT(std::string(not_base64.error().Text()), StartsWith("failed to decode cursor: "));

  // Valid base64 whose bytes are not a token, so the second decoding stage fails. Its message
  // quotes the cursor as received, not the decoded bytes.
  std::string garbage = base::Base64URLEncode("\x07xyz");
  auto not_token = decodeCursor(garbage);
  ASSERT_FALSE(not_token);
  EXPECT_THAT(std::string(not_token.error().Text()), StartsWith("failed to decode page token: "));
  EXPECT_THAT(std::string(not_token.error().Text()), ::testing::EndsWith(", cursor: " + garbage));

  // A token cut short, or with bytes after it.
  for (std::string_view bytes : {std::string_view("\x01\x05" "abc"), std::string_view("\x01\x01" "ab"),
                                 std::string_view("\x01\x80"), std::string_view("\x01")}) {
    // The byte after the leading 1 is a length: the first case announces 5 bytes but has 3, the
    // second announces 1 but has 2.
    auto r = decodeCursor(base::Base64URLEncode(bytes));
    EXPECT_FALSE(r) << base::Base64URLEncode(bytes);
  }
}

}  // namespace
}  // namespace tavrin
