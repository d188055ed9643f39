// The params decoders of every method row, and the result records of the
// rows that have one (a client's replies to the server's own requests are
// decoded into those).
//
// Input: byte 0 picks the row (bits 1-7, counting through the server table,
// then the client table) and what to decode (bit 0: 0 params, 1 result);
// the rest is the raw JSON ("" is absent params).
//
// Checked: what decodes encodes, decodes again from its encoding and then
// encodes the same; every failure has an error text; checkRequest on a
// request built around the params never fails for a row of its own table
// with the right id and params present.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/dispatch.h>
#include <tavrin/meta.h>

namespace {

struct Row {
  const std::string* method;
  const tavrin::methodInfo* info;
  const tavrin::methodInfoMap* table;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    for (const tavrin::methodInfoMap* table : {&tavrin::serverMethodInfos(), &tavrin::clientMethodInfos()}) {
      for (const auto& [method, info] : *table) out.push_back({&method, &info, table});
    }
    return out;
  }();
  return rows;
}

template <class Record, class Decode>
void RoundTrip(const Record& first, Decode decode) {
  FUZZ_CHECK(!first.TypeName().empty(), "records have a type name");
  auto text = first.MarshalJSON();
  FUZZ_CHECK(text.has_value(), "a decoded record encodes", first.TypeName(), text.error());
  FUZZ_CHECK(tavrin::json::Valid(*text), "an encoded record is JSON", *text);
  auto second = decode(*text);
  FUZZ_CHECK(second.has_value(), "an encoded record decodes", first.TypeName(), *text, second.error());
  FUZZ_CHECK(*second != nullptr, "an encoded record decodes to a record", *text);
  auto again = (*second)->MarshalJSON();
  FUZZ_CHECK(again.has_value() && *again == *text, "a record encodes the same after a round trip",
             first.TypeName(), *text, again.value_or("<error>"));
}

void Params(const Row& row, std::string_view raw) {
  auto decoded = row.info->unmarshalParams(raw);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Text().empty(), "errors have a text");
    return;
  }
  tavrin::jsonrpc2::Request req;
  req.Method = *row.method;
  if ((row.info->flags & tavrin::notificationFlag) == 0) req.ID = tavrin::jsonrpc2::ID::Int64(1);
  req.Params = tavrin::json::RawMessage(raw);
  auto checked = tavrin::checkRequest(req, *row.table);
  FUZZ_CHECK(checked.has_value() && *checked == row.info, "a well-formed request finds its row", *row.method,
             checked ? std::string_view() : checked.error().Text());
  if (!*decoded) {
    FUZZ_CHECK(raw.empty() || (row.info->flags & tavrin::paramsOptionalFlag) != 0,
               "only optional params may be null", *row.method);
    return;
  }
  RoundTrip(**decoded, [&](std::string_view text) { return row.info->unmarshalParams(text); });
}

void Result(const Row& row, std::string_view raw) {
  if (row.info->newResult == nullptr) return;
  std::shared_ptr<tavrin::Result> first = row.info->newResult();
  if (tavrin::base::Error err = first->UnmarshalJSON(raw)) {
    FUZZ_CHECK(!err.Text().empty(), "errors have a text");
    return;
  }
  RoundTrip(*first, [&](std::string_view text) -> tavrin::base::Result<std::shared_ptr<tavrin::Result>> {
    std::shared_ptr<tavrin::Result> r = row.info->newResult();
    if (tavrin::base::Error err = r->UnmarshalJSON(text)) return tavrin::base::Unexpected(err);
    return r;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  const std::vector<Row>& rows = Rows();
  const Row& row = rows[(bytes[0] >> 1) % rows.size()];
  std::string_view raw(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if ((bytes[0] & 1) == 0) {
    Params(row, raw);
  } else {
    Result(row, raw);
  }
  return 0;
}
