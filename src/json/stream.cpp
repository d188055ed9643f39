#include <tavrin/json/stream.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <tavrin/base/ascii.h>
#include <tavrin/base/format.h>

namespace tavrin::json {

const base::Error ErrUnexpectedEOF = base::New("unexpected EOF");

// The scanner's states. The ones before kString expect a structural token
// and skip whitespace first.
enum StreamReader::State : uint8_t {
  kValue,         // a value
  kValueOrClose,  // after '[': a value or ']'
  kKeyOrClose,    // after '{': a key or '}'
  kKey,           // after ',' in an object: a key
  kColon,         // after a key
  kAfterValue,    // after a value inside a container: ',' or the closer
  kString,        // inside a string
  kEscape,        // after a backslash in a string
  kHex,           // inside \uXXXX, hex_left_ digits to go
  kLiteral,       // inside true, false or null
  kNeg,           // after '-'
  kZero,          // after a leading 0
  kInt,           // in the integer digits
  kDot,           // after '.'
  kFrac,          // in the fraction digits
  kExp,           // after 'e' or 'E'
  kExpSign,       // after the exponent's sign
  kExpDigits,     // in the exponent digits
};

namespace {

// Buffers above this size are released once their value has been consumed,
// so one huge message does not pin its memory for the rest of the stream.
constexpr size_t kKeepBuffer = 1 << 20;

using base::ascii::IsDigit;
using base::ascii::IsHexDigit;
using base::ascii::IsSpace;

// Bytes that stand for themselves inside a string. Bytes of invalid UTF-8
// are passed on: whoever decodes the text decides what they become.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  return base::QuoteRune(c);
}

}  // namespace

StreamReader::StreamReader(ByteSource& src, size_t chunk_size)
    : src_(src), chunk_(std::max<size_t>(chunk_size, 1)) {}

StreamReader::Step StreamReader::Fail(std::string text) {
  err_ = base::Error(std::make_shared<SyntaxError>(std::move(text), consumed_ + static_cast<int64_t>(pos_)));
  return Step::kFail;
}

StreamReader::Step StreamReader::FailAt(std::string_view context, unsigned char c) {
  return Fail(base::Sprintf("invalid character %s %s", QuoteChar(c), context));
}

bool StreamReader::EndValue() {
  if (stack_.empty()) return true;
  state_ = kAfterValue;
  return false;
}

base::Error StreamReader::Fill(const base::Context& ctx) {
  if (cap_ - end_ < chunk_) {
    const size_t live = end_ - begin_;
    if (begin_ > 0 && live + chunk_ <= cap_) {
      // Only the unfinished value is moved; it then starts at 0 and stays
      // there until it ends, so no byte is moved twice this way.
      std::memmove(buf_.get(), buf_.get() + begin_, live);
    } else {
      const size_t cap = std::max(cap_ * 2, live + chunk_);
      std::unique_ptr<char[]> bigger(new char[cap]);
      if (live > 0) std::memcpy(bigger.get(), buf_.get() + begin_, live);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    consumed_ += static_cast<int64_t>(begin_);
    pos_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = src_.Read(ctx, std::span<char>(buf_.get() + end_, cap_ - end_));
  if (!n) return n.error();
  if (*n == 0) {
    eof_ = true;
  } else {
    end_ += std::min(*n, cap_ - end_);
  }
  return {};
}

base::Error StreamReader::Wait(const base::Context& ctx) {
  if (err_) return err_;
  // Whitespace between values.
  for (;;) {
    while (pos_ < end_ && IsSpace(buf_[pos_])) ++pos_;
    if (pos_ < end_) return {};
    consumed_ += static_cast<int64_t>(end_);
    begin_ = pos_ = end_ = 0;
    if (cap_ > kKeepBuffer) {
      buf_.reset();
      cap_ = 0;
    }
    if (eof_) return {};
    if (base::Error e = Fill(ctx)) {
      err_ = e;
      return err_;
    }
  }
}

base::Result<std::optional<std::string_view>> StreamReader::Next(const base::Context& ctx) {
  if (base::Error e = Wait(ctx)) return base::Unexpected(std::move(e));
  if (pos_ == end_) return std::nullopt;  // only whitespace up to the end

  begin_ = pos_;
  state_ = kValue;
  stack_.clear();
  for (;;) {
    Step step = Scan();
    if (step == Step::kMore && eof_) {
      // Only a top-level number can end at the end of input without a byte
      // that closes it.
      if (stack_.empty() &&
          (state_ == kZero || state_ == kInt || state_ == kFrac || state_ == kExpDigits)) {
        step = Step::kDone;
      } else {
        err_ = ErrUnexpectedEOF;
        return base::Unexpected(err_);
      }
    }
    if (step == Step::kDone) {
      std::string_view text(buf_.get() + begin_, pos_ - begin_);
      begin_ = pos_;
      return text;
    }
    if (step == Step::kFail) return base::Unexpected(err_);
    if (base::Error e = Fill(ctx)) {
      err_ = e;
      return base::Unexpected(err_);
    }
  }
}

StreamReader::Step StreamReader::Scan() {
  const char* const b = buf_.get();
  const size_t n = end_;
  size_t i = pos_;
  // Leaves the loop with the value complete; i is just past it.
#define TAVRIN_JSON_END_VALUE() \
  do {                           \
    if (EndValue()) {            \
      pos_ = i;                  \
      return Step::kDone;        \
    }                            \
  } while (0)
#define TAVRIN_JSON_FAIL(context) \
  do {                             \
    pos_ = i;                      \
    return FailAt(context, c);     \
  } while (0)

  while (i < n) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    switch (state_) {
      case kString:
        while (kPlain[c]) {
          if (++i == n) {
            pos_ = i;
            return Step::kMore;
          }
          c = static_cast<unsigned char>(b[i]);
        }
        ++i;
        if (c == '"') {
          if (in_key_) {
            state_ = kColon;
          } else {
            TAVRIN_JSON_END_VALUE();
          }
        } else if (c == '\\') {
          state_ = kEscape;
        } else {
          --i;
          TAVRIN_JSON_FAIL("in string literal");
        }
        continue;

      case kEscape:
        switch (c) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            state_ = kString;
            break;
          case 'u':
            state_ = kHex;
            hex_left_ = 4;
            break;
          default:
            TAVRIN_JSON_FAIL("in string escape code");
        }
        ++i;
        continue;

      case kHex:
        if (!IsHexDigit(c)) TAVRIN_JSON_FAIL("in \\u hexadecimal character escape");
        ++i;
        if (--hex_left_ == 0) state_ = kString;
        continue;

      case kLiteral:
        if (c != static_cast<unsigned char>(literal_[literal_pos_])) {
          pos_ = i;
          return Fail(base::Sprintf("invalid character %s in literal %s (expecting %s)", QuoteChar(c),
                                    literal_, QuoteChar(static_cast<unsigned char>(literal_[literal_pos_]))));
        }
        ++i;
        if (literal_[++literal_pos_] == '\0') TAVRIN_JSON_END_VALUE();
        continue;

      case kNeg:
        if (c == '0') {
          state_ = kZero;
        } else if (c >= '1' && c <= '9') {
          state_ = kInt;
        } else {
          TAVRIN_JSON_FAIL("in numeric literal");
        }
        ++i;
        continue;

      case kInt:
        while (IsDigit(c)) {
          if (++i == n) {
            pos_ = i;
            return Step::kMore;
          }
          c = static_cast<unsigned char>(b[i]);
        }
        [[fallthrough]];
      case kZero:
        if (c == '.') {
          state_ = kDot;
          ++i;
        } else if (c == 'e' || c == 'E') {
          state_ = kExp;
          ++i;
        } else {
          TAVRIN_JSON_END_VALUE();  // c is not part of the number
        }
        continue;

      case kDot:
        if (!IsDigit(c)) TAVRIN_JSON_FAIL("after decimal point in numeric literal");
        state_ = kFrac;
        ++i;
        continue;

      case kFrac:
        while (IsDigit(c)) {
          if (++i == n) {
            pos_ = i;
            return Step::kMore;
          }
          c = static_cast<unsigned char>(b[i]);
        }
        if (c == 'e' || c == 'E') {
          state_ = kExp;
          ++i;
        } else {
          TAVRIN_JSON_END_VALUE();
        }
        continue;

      case kExp:
        if (c == '+' || c == '-') {
          state_ = kExpSign;
          ++i;
          continue;
        }
        [[fallthrough]];
      case kExpSign:
        if (!IsDigit(c)) TAVRIN_JSON_FAIL("in exponent of numeric literal");
        state_ = kExpDigits;
        ++i;
        continue;

      case kExpDigits:
        while (IsDigit(c)) {
          if (++i == n) {
            pos_ = i;
            return Step::kMore;
          }
          c = static_cast<unsigned char>(b[i]);
        }
        TAVRIN_JSON_END_VALUE();
        continue;

      default:
        break;
    }

    // Structural states.
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    switch (state_) {
      case kValueOrClose:
        if (c == ']') {
          stack_.pop_back();
          ++i;
          TAVRIN_JSON_END_VALUE();
          continue;
        }
        [[fallthrough]];
      case kValue:
        switch (c) {
          case '{':
          case '[':
            if (stack_.size() >= kMaxDepth) {
              pos_ = i;
              return Fail("exceeded max depth");
            }
            stack_.push_back(static_cast<char>(c));
            state_ = c == '{' ? kKeyOrClose : kValueOrClose;
            break;
          case '"':
            in_key_ = false;
            state_ = kString;
            break;
          case '-':
            state_ = kNeg;
            break;
          case '0':
            state_ = kZero;
            break;
          case 't':
            literal_ = "true";
            literal_pos_ = 1;
            state_ = kLiteral;
            break;
          case 'f':
            literal_ = "false";
            literal_pos_ = 1;
            state_ = kLiteral;
            break;
          case 'n':
            literal_ = "null";
            literal_pos_ = 1;
            state_ = kLiteral;
            break;
          default:
            if (c >= '1' && c <= '9') {
              state_ = kInt;
              break;
            }
            TAVRIN_JSON_FAIL("looking for beginning of value");
        }
        ++i;
        continue;

      case kKeyOrClose:
        if (c == '}') {
          stack_.pop_back();
          ++i;
          TAVRIN_JSON_END_VALUE();
          continue;
        }
        [[fallthrough]];
      case kKey:
        if (c != '"') TAVRIN_JSON_FAIL("looking for beginning of object key string");
        in_key_ = true;
        state_ = kString;
        ++i;
        continue;

      case kColon:
        if (c != ':') TAVRIN_JSON_FAIL("after object key");
        state_ = kValue;
        ++i;
        continue;

      case kAfterValue: {
        const char top = stack_.back();
        if (c == ',') {
          state_ = top == '{' ? kKey : kValue;
          ++i;
          continue;
        }
        if (c == (top == '{' ? '}' : ']')) {
          stack_.pop_back();
          ++i;
          TAVRIN_JSON_END_VALUE();
          continue;
        }
        TAVRIN_JSON_FAIL(top == '{' ? "after object key:value pair" : "after array element");
      }

      default:
        break;
    }
  }
#undef TAVRIN_JSON_END_VALUE
#undef TAVRIN_JSON_FAIL
  pos_ = i;
  return Step::kMore;
}

}  // namespace tavrin::json
