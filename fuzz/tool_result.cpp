// Tool-call results and the multi-round-trip maps: a CallToolResult, an
// input-request map (as a result carries it, and through the decoder that
// makes null an absent map) and an input-response map (as a retried call
// carries it), each decoded from the input, written, and decoded again.
//
// Input: the raw JSON of one of them; every decoder reads it.
//
// Checked: what decodes writes (HTML-safe for the records with an encoder of
// their own), its writing decodes, and writes the same again; the result's
// accessors agree with its members.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include <tavrin/json/json.h>
#include <tavrin/protocol_mrtr.h>
#include <tavrin/protocol_tools.h>

namespace {

template <class T>
void RoundTrip(std::string_view data, bool html_safe) {
  T first;
  if (tavrin::base::Error err = tavrin::json::Unmarshal(data, first)) {
    FUZZ_CHECK(!err.Text().empty(), "errors have a text");
    return;
  }
  auto text = tavrin::json::Marshal(first);
  FUZZ_CHECK(text.has_value(), "what decodes writes", text.error());
  FUZZ_CHECK(tavrin::json::Valid(*text), "the writing is JSON", *text);
  if (html_safe) FUZZ_CHECK(text->find_first_of("<>&") == std::string::npos, "written HTML-safe", *text);
  T second;
  tavrin::base::Error err = tavrin::json::Unmarshal(*text, second);
  FUZZ_CHECK(!err, "the writing decodes", *text, err);
  auto again = tavrin::json::Marshal(second);
  FUZZ_CHECK(again.has_value() && *again == *text, "the writing is stable", *text, again.value_or("<error>"));
}

void CheckResult(std::string_view data) {
  tavrin::CallToolResult r;
  if (tavrin::json::Unmarshal(data, r)) return;
  FUZZ_CHECK(r.inputRequests() == (r.InputRequests ? &*r.InputRequests : nullptr), "inputRequests is the member");
  FUZZ_CHECK(&r.requestState() == &r.RequestState, "requestState is the member");
  (void)r.hasContent();
  if (r.Content) {
    for (const auto& block : *r.Content) FUZZ_CHECK(block != nullptr, "decoded blocks are never null");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  RoundTrip<tavrin::CallToolResult>(data, true);
  CheckResult(data);
  RoundTrip<tavrin::InputRequestMap>(data, true);
  RoundTrip<tavrin::InputResponseMap>(data, false);

  std::optional<tavrin::InputRequestMap> maybe;
  if (!tavrin::decodeInputRequestMap(data, maybe) && maybe) {
    auto text = tavrin::json::Marshal(*maybe);
    FUZZ_CHECK(text.has_value(), "a decoded input-request map writes", text.error());
    std::optional<tavrin::InputRequestMap> back;
    tavrin::base::Error err = tavrin::decodeInputRequestMap(*text, back);
    FUZZ_CHECK(!err && back.has_value() && back->size() == maybe->size(), "the map survives its writing", *text);
  }
  return 0;
}
