// Content blocks: decoding one block or a list of them under every
// allow-list and both reading rules, and writing what decoded.
//
// Input: the raw JSON of a block or a list of blocks.
//
// Checked: a list admitted under an allow-list holds only admitted kinds and
// is exactly what the open list decodes, when all its kinds are admitted;
// every decoded block writes HTML-safe, and its writing decodes to one block
// of the same kind that writes the same; the whole list written as JSON
// decodes to the same list.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include <tavrin/json/json.h>
#include <tavrin/content.h>

namespace {

const tavrin::ContentTypes kLists[] = {
    {},
    tavrin::kSamplingMessageContentTypes,
    tavrin::kSamplingResultContentTypes,
    tavrin::kSamplingResultToolsContentTypes,
    tavrin::kToolResultNestedContentTypes,
};

bool Admits(tavrin::ContentTypes allow, std::string_view type) {
  return allow.empty() || std::find(allow.begin(), allow.end(), type) != allow.end();
}

void CheckBlock(const tavrin::Content& block, tavrin::ContentTypes allow) {
  auto text = block.MarshalJSON();
  FUZZ_CHECK(text.has_value(), "a decoded block writes", block.type(), text.error());
  FUZZ_CHECK(tavrin::json::Valid(*text), "a written block is JSON", *text);
  FUZZ_CHECK(text->find_first_of("<>&") == std::string::npos, "blocks are written HTML-safe", *text);
  auto back = tavrin::unmarshalContent(*text, allow);
  FUZZ_CHECK(back.has_value(), "a written block decodes", *text, back.error());
  FUZZ_CHECK(back->size() == 1 && (*back)[0] != nullptr, "one block decodes to one block", *text);
  FUZZ_CHECK((*back)[0]->type() == block.type(), "the kind survives", *text);
  auto again = (*back)[0]->MarshalJSON();
  FUZZ_CHECK(again.has_value() && *again == *text, "a block writes the same after a round trip", *text,
             again.value_or("<error>"));
}

std::vector<std::string> Texts(const tavrin::ContentList& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b->MarshalJSON().value_or("<error>"));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(bytes), size);
  for (bool standard : {false, true}) {
    const tavrin::json::DecodeOptions opts{.case_insensitive = standard};
    auto open = tavrin::unmarshalContent(raw, {}, opts);
    for (tavrin::ContentTypes allow : kLists) {
      auto got = tavrin::unmarshalContent(raw, allow, opts);
      if (!got) {
        FUZZ_CHECK(!got.error().Text().empty(), "errors have a text");
        if (open) {
          bool all = std::all_of(open->begin(), open->end(), [&](const auto& b) { return Admits(allow, b->type()); });
          FUZZ_CHECK(!all, "a list of admitted kinds is admitted", got.error());
        }
        continue;
      }
      FUZZ_CHECK(open.has_value(), "what an allow-list admits, the open list admits");
      FUZZ_CHECK(Texts(*got) == Texts(*open), "an allow-list only filters");
      for (const auto& block : *got) {
        FUZZ_CHECK(block != nullptr, "decoded blocks are never null");
        FUZZ_CHECK(Admits(allow, block->type()), "only admitted kinds decode", block->type());
        CheckBlock(*block, allow);
      }
      auto list_text = tavrin::json::Marshal(*got);
      FUZZ_CHECK(list_text.has_value(), "a decoded list writes", list_text.error());
      auto list_back = tavrin::unmarshalContent(*list_text, allow);
      FUZZ_CHECK(list_back.has_value(), "a written list decodes", *list_text, list_back.error());
      FUZZ_CHECK(Texts(*list_back) == Texts(*got), "a list survives its writing", *list_text);
    }
  }
  return 0;
}
