// Streaming reader of JSON values.
//
// StreamReader splits a byte stream into JSON texts: each Next returns the
// exact text of one complete value, without the whitespace around it, after
// checking its syntax fully (with the same nesting limit as Parse). It never
// builds a tree and never recurses, so a hostile input can neither exhaust the
// stack nor make the scan worse than linear: bytes are read in large chunks,
// scanned once (a value split across reads resumes where it stopped) and
// handed out as a view into the reader's buffer.
//
// Thread safety: a StreamReader is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/ascii.h>
#include <tavrin/base/context.h>
#include <tavrin/base/error.h>

namespace tavrin::json {

// ByteSource is where a StreamReader gets its bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Read blocks until it has put at least one byte into buf (returning the
  // count), the input has ended (0), or it fails (ctx's error once ctx is done).
  virtual base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) = 0;
};

// ErrUnexpectedEOF: the input ended inside a value. Text "unexpected EOF".
extern const base::Error ErrUnexpectedEOF;

// SyntaxError is the kind of the errors for input that is not JSON, such as
// "invalid character 'x' looking for beginning of value".
class SyntaxError : public base::ErrorDetail {
 public:
  SyntaxError(std::string text, int64_t offset) : text_(std::move(text)), offset_(offset) {}
  std::string_view Text() const override { return text_; }
  // Offset of the offending byte from the start of the stream.
  int64_t offset() const { return offset_; }

 private:
  std::string text_;
  int64_t offset_;
};

class StreamReader {
 public:
  static constexpr size_t kChunkSize = 64 * 1024;
  static constexpr size_t kMaxDepth = 10000;

  // The reader does not own src. chunk_size is the least room offered to
  // each Read of src.
  explicit StreamReader(ByteSource& src, size_t chunk_size = kChunkSize);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Next returns the text of the next value; the view stays valid until the
  // next call. std::nullopt means the input ended cleanly (only whitespace
  // after the last value). Errors: ErrUnexpectedEOF, a SyntaxError, or the
  // source's error. An error is final: every later call returns it again.
  base::Result<std::optional<std::string_view>> Next(const base::Context& ctx);

  // BufferedByte returns the byte that follows the value last returned by
  // Next (or taken with Take) when it has already been read from the
  // source, else std::nullopt. Nothing is read to answer this.
  std::optional<char> BufferedByte() const {
    if (pos_ < end_) return buf_[pos_];
    return std::nullopt;
  }

  // Pending and Take let a caller that recognises a value of its own
  // shape read it straight from the buffer, in one pass, instead of having
  // Next scan it first. Pending skips the whitespace before the next value
  // and returns the bytes already read from there on: the start of that
  // value, perhaps cut short, and whatever follows it. It is empty when no
  // such byte has been read yet, and after an error; nothing is read to
  // answer it. The view stays valid until the next call of Next, Wait or
  // Take.
  std::string_view Pending() {
    if (err_) return {};
    while (pos_ < end_ && base::ascii::IsSpace(buf_[pos_])) ++pos_;
    return {buf_.get() + pos_, end_ - pos_};
  }
  // Wait reads until Pending has a byte to show, the input has ended (then
  // Pending stays empty, and Next reports the end), or reading fails (the
  // error, which Next then returns as well).
  base::Error Wait(const base::Context& ctx);
  // Take consumes the first n bytes of Pending as the next value, exactly
  // as Next would have returned them. The caller vouches that they are one
  // complete, valid JSON value no deeper than kMaxDepth; Next would give
  // the same text, so nothing is checked again.
  void Take(size_t n) {
    pos_ += std::min(n, end_ - pos_);
    begin_ = pos_;
  }

 private:
  enum class Step { kMore, kDone, kFail };
  enum State : uint8_t;

  Step Scan();
  Step Fail(std::string text);
  Step FailAt(std::string_view context, unsigned char c);
  bool EndValue();  // a value ended; true when it was the top-level one
  base::Error Fill(const base::Context& ctx);

  ByteSource& src_;
  size_t chunk_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;  // start of the current value, or of unconsumed input between values
  size_t pos_ = 0;    // scan position
  size_t end_ = 0;    // end of the bytes read so far
  int64_t consumed_ = 0;  // stream offset of buf_[0]
  bool eof_ = false;
  base::Error err_;

  // Scanner state, kept across reads so a split value resumes mid-token.
  uint8_t state_ = 0;
  bool in_key_ = false;
  uint8_t hex_left_ = 0;
  const char* literal_ = nullptr;  // the literal being matched ("true", ...)
  uint8_t literal_pos_ = 0;
  std::vector<char> stack_;  // '{' or '[' per open container
};

}  // namespace tavrin::json
