// The standard-stream framing and the message codec.
//
// Input: two control bytes, then the byte stream a peer would send.
//   byte 0, bits 0-2: the largest piece one read of the source returns
//                     (1, 2, 3, 7, 16, 64, 4096 bytes, or everything at once)
//   byte 0, bits 3-4: the protocol version the session reports to the
//                     connection (none, one that allows batches, one that
//                     does not, an unknown one)
//   byte 0, bit 5:    answer the calls read in reverse order
//   byte 1:           seed of the piece lengths
//
// Checked: the stream reader splits the stream into the same values with the
// same final error however the bytes arrive, each value is valid JSON, its
// error is final; every value that decodes as a message (alone or through
// readBatch) encodes, and the encoding decodes to a message that encodes the
// same; the decoder's fast path for plain requests and its general path read
// the same message. Then the whole connection reads the stream and every
// call it hands over is answered, which completes the batches; each line
// written must be one JSON value that reads back as messages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include "check.h"
#include "streams.h"
#include <tavrin/json/json.h>
#include <tavrin/json/stream.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/transport.h>

namespace {

const tavrin::base::Context kBg = tavrin::base::Context::Background();

struct Outcome {
  std::vector<std::string> values;
  std::string error;  // "" at a clean end
};

Outcome Split(std::string_view data, size_t max_piece, uint32_t seed, size_t chunk) {
  fuzz::Pieces src(std::string(data), max_piece, seed);
  tavrin::json::StreamReader reader(src, chunk);
  Outcome out;
  for (;;) {
    auto next = reader.Next(kBg);
    if (!next) {
      out.error = std::string(next.error().Text());
      if (const auto* syntax = tavrin::base::As<tavrin::json::SyntaxError>(next.error())) {
        out.error += " at " + std::to_string(syntax->offset());
      }
      FUZZ_CHECK(!out.error.empty(), "errors have a text");
      auto again = reader.Next(kBg);
      FUZZ_CHECK(!again && again.error().Text() == next.error().Text(), "a reader error is final",
                 out.error);
      return out;
    }
    if (!*next) {
      FUZZ_CHECK(!reader.Next(kBg).value_or(std::nullopt).has_value(), "the end is final");
      return out;
    }
    out.values.emplace_back(**next);
  }
}

std::string Encode(const tavrin::jsonrpc2::Message& msg) {
  auto text = tavrin::jsonrpc2::EncodeMessage(msg);
  FUZZ_CHECK(text.has_value(), "a decoded message encodes", text.error());
  FUZZ_CHECK(tavrin::json::Valid(*text), "an encoded message is JSON", *text);
  return *text;
}

void CheckMessage(const tavrin::jsonrpc2::Message& msg) {
  std::string first = Encode(msg);
  // "method": null reads as a request with an empty method, which is
  // written without a method: that text is no message any more.
  if (const auto* req = std::get_if<tavrin::jsonrpc2::Request>(&msg); req && req->Method.empty()) return;
  auto back = tavrin::jsonrpc2::DecodeMessage(first);
  FUZZ_CHECK(back.has_value(), first, back.error());
  FUZZ_CHECK(back->index() == msg.index(), "the kind of message survives", first);
  std::string second = Encode(*back);
  FUZZ_CHECK(first == second, first, second);
}

void CheckValue(std::string_view value) {
  // (Parse may still refuse it: numbers beyond the double range.)
  FUZZ_CHECK(tavrin::json::Valid(value), "a framed value is valid", value);
  auto compact = tavrin::json::Compact(value);
  FUZZ_CHECK(compact.has_value(), "a framed value compacts", value);

  auto msg = tavrin::jsonrpc2::DecodeMessage(value);
  if (msg) CheckMessage(*msg);

  // An unknown member changes nothing, but takes the decoder off its fast
  // path for plain requests: both paths must read the same message.
  if (value.size() > 2 && value.front() == '{' && value.back() == '}' &&
      value.find_first_not_of(" \t\r\n", 1) != value.size() - 1) {
    std::string slow(value.substr(0, value.size() - 1));
    slow += ",\"x-unknown\":0}";
    auto other = tavrin::jsonrpc2::DecodeMessage(slow);
    FUZZ_CHECK(msg.has_value() == other.has_value(), "an unknown member changes nothing", value, slow);
    if (msg) {
      FUZZ_CHECK(Encode(*msg) == Encode(*other), "an unknown member changes nothing", value, slow);
    } else {
      FUZZ_CHECK(msg.error().Text() == other.error().Text(), msg.error(), other.error());
    }
  }

  auto batch = tavrin::readBatch(value);
  if (!batch) {
    FUZZ_CHECK(!batch.error().Text().empty(), "errors have a text");
    return;
  }
  FUZZ_CHECK(!batch->msgs.empty(), "a batch is never empty", value);
  FUZZ_CHECK(batch->isBatch || batch->msgs.size() == 1, value);
  for (const auto& m : batch->msgs) CheckMessage(m);
  if (batch->isBatch) {
    auto text = tavrin::marshalMessages(batch->msgs);
    FUZZ_CHECK(text.has_value(), "a decoded batch encodes", text.error());
    FUZZ_CHECK(tavrin::json::Valid(*text), "an encoded batch is JSON", *text);
    FUZZ_CHECK(text->find_first_of("<>&") == std::string::npos, "batches are written html-safe", *text);
  }
}

// Connect reads the stream through the connection, answering every call.
void Connect(std::string_view data, size_t max_piece, uint32_t seed, int version, bool reverse) {
  auto conn = tavrin::newIOConn(
      std::make_unique<tavrin::rwc>(std::make_unique<fuzz::Pieces>(std::string(data), max_piece, seed),
                                    std::make_unique<fuzz::Lines>()));
  static constexpr std::string_view kVersions[] = {"", "2025-03-26", "2025-06-18", "1999-01-01"};
  if (version > 0) conn->sessionUpdated(kVersions[version]);
  std::vector<tavrin::jsonrpc2::ID> calls;
  for (int i = 0; i < 10000; ++i) {
    auto r = conn->Read(kBg);
    if (!r) break;
    if (const auto* req = std::get_if<tavrin::jsonrpc2::Request>(&*r); req && req->IsCall()) calls.push_back(req->ID);
  }
  if (reverse) std::reverse(calls.begin(), calls.end());
  for (const tavrin::jsonrpc2::ID& id : calls) {
    tavrin::jsonrpc2::Response resp;
    resp.ID = id;
    resp.Result = tavrin::json::RawMessage("{\"ok\":\"<&>\"}");
    tavrin::base::Error err = conn->Write(kBg, resp);
    FUZZ_CHECK(!err, "answering a call", err);
  }
  tavrin::base::Error err = conn->Close();
  FUZZ_CHECK(!err, "closing", err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  static constexpr size_t kPieces[] = {1, 2, 3, 7, 16, 64, 4096, SIZE_MAX};
  const uint8_t flags = bytes[0];
  const size_t max_piece = kPieces[flags & 7];
  const int version = (flags >> 3) & 3;
  const bool reverse = (flags & 0x20) != 0;
  const uint32_t seed = bytes[1];
  std::string_view data(reinterpret_cast<const char*>(bytes) + 2, size - 2);

  Outcome whole = Split(data, SIZE_MAX, 0, tavrin::json::StreamReader::kChunkSize);
  Outcome pieces = Split(data, max_piece, seed, 1 + seed % 32);
  FUZZ_CHECK(whole.values == pieces.values, "the values do not depend on the reads");
  FUZZ_CHECK(whole.error == pieces.error, whole.error, pieces.error);
  for (const std::string& v : whole.values) CheckValue(v);

  Connect(data, max_piece, seed, version, reverse);
  return 0;
}
