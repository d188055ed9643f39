// In-memory byte streams for the targets that drive a connection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include "check.h"
#include <tavrin/json/json.h>
#include <tavrin/transport.h>

namespace fuzz {

// Pieces hands out a stream in pieces of pseudo-random lengths up to
// max_piece, drawn from seed.
class Pieces final : public tavrin::ReadCloser {
 public:
  Pieces(std::string data, size_t max_piece, uint32_t seed)
      : data_(std::move(data)), max_(max_piece), state_(seed * 2654435761u + 1) {}

  tavrin::base::Result<size_t> Read(const tavrin::base::Context&, std::span<char> buf) override {
    if (pos_ == data_.size()) return size_t{0};
    size_t n = std::min({buf.size(), data_.size() - pos_, 1 + Next() % max_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  tavrin::base::Error Close() override { return {}; }

 private:
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  std::string data_;
  size_t pos_ = 0;
  size_t max_;
  uint32_t state_;
};

// Lines checks what a connection writes: whole lines (one write may carry
// several), each one JSON value that reads back as a message or a batch.
class Lines final : public tavrin::WriteCloser {
 public:
  tavrin::base::Error Write(std::string_view data) override {
    FUZZ_CHECK(!data.empty() && data.back() == '\n', "writes are whole lines", data);
    while (!data.empty()) {
      size_t end = data.find('\n');
      std::string_view line = data.substr(0, end);
      data.remove_prefix(end + 1);
      FUZZ_CHECK(tavrin::json::Valid(line), "a written line is one JSON value", line);
      auto msgs = tavrin::readBatch(line);
      FUZZ_CHECK(msgs.has_value(), "a written line reads back as messages", line, msgs.error());
    }
    return {};
  }
  tavrin::base::Error Close() override { return {}; }
};

}  // namespace fuzz
