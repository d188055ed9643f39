/*
 * Turns request ids from JSON values into the ID variant and back, prints and hashes them, and
 * builds and matches WireError values. MakeID sends doubles through MakeIDFromDouble and clamps
 * large unsigned values itself, so each numeric form ends as an int64. Its failures wrap ErrParse,
 * so callers can test for them by code through WireError::Is.
 */
#include <tavrin/jsonrpc2/wire.h>

#include <cmath>
#include <limits>

namespace tavrin::jsonrpc2 {

// Returns a reference, so an id that is not a string needs an object that outlives the call: the
// shared static empty string.
const std::string& ID::AsString() const {
  static const std::string kEmpty;
  return IsString() ? std::get<2>(value_) : kEmpty;
}

size_t ID::Hash() const {
  switch (value_.index()) {
    case 1:
      return std::hash<int64_t>()(std::get<1>(value_));
    case 2:
      // Mixed so that 1 and "1" rarely share a bucket.
      return std::hash<std::string>()(std::get<2>(value_)) ^ 0x9e3779b97f4a7c15ULL;
    default:
      return 0;
  }
}

void FormatValue(base::Formatter& f, const ID& id) {
  const bool quoted = f.verb() == 'q' || (f.verb() == 'v' && f.sharp());
  f.Put('{');
  if (id.IsInt()) {
    f.Write(quoted ? base::QuoteRune(id.AsInt()) : std::to_string(id.AsInt()));
  } else if (id.IsString()) {
    if (quoted) {
      f.Write(base::Quote(id.AsString()));
    } else {
      f.Write(id.AsString());
    }
  } else {
    f.Write("<nil>");
  }
  f.Put('}');
}

int64_t MakeIDFromDouble(double d) {
  // Converting an out-of-range double to an integer is undefined, so the
  // range is checked first: -2^63 is exact as a double, 2^63 is the first
  // value above the range.
  constexpr double kTwo63 = 9223372036854775808.0;
  // NaN compares false with both bounds below and would otherwise reach the cast, which is
  // undefined for it.
  if (std::isnan(d)) return 0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  // Strictly less, because -2^63 itself fits and goes through the cast.
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

json::Value IDToJSON(const ID& id) {
  if (id.IsInt()) return json::Value(id.AsInt());
  if (id.IsString()) return json::Value(id.AsString());
  return json::Value(nullptr);
}

base::Result<ID> MakeID(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return ID();
    case boost::json::kind::double_:
      return ID::Int64(MakeIDFromDouble(v.get_double()));
    case boost::json::kind::int64:
      return ID::Int64(v.get_int64());
    case boost::json::kind::uint64: {
      uint64_t u = v.get_uint64();
      // Compared as unsigned before the cast: 9223372036854775808 gives 9223372036854775807, not a
      // negative id.
      return ID::Int64(u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                           ? std::numeric_limits<int64_t>::max()
                           : static_cast<int64_t>(u));
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      // Copied by length, so an id with an embedded NUL keeps its tail.
      return ID::String(std::string(s.data(), s.size()));
    }
    case boost::json::kind::bool_:
      return base::Unexpected(base::Errorf("%w: invalid ID type %s", ErrParse, "bool"));
    case boost::json::kind::object:
      return base::Unexpected(base::Errorf("%w: invalid ID type %s", ErrParse, "object"));
    case boost::json::kind::array:
      return base::Unexpected(base::Errorf("%w: invalid ID type %s", ErrParse, "array"));
  }
  return base::Unexpected(base::Errorf("%w: invalid ID type %s", ErrParse, "unknown"));
}

bool WireError::Is(const base::ErrorDetail& target) const {
  // The cast gives null for a detail of another type, which then does not match; Message and Data
  // play no part.
  const auto* other = dynamic_cast<const WireError*>(&target);
  return other != nullptr && other->Code == Code;
}

base::Error NewWireError(int64_t code, std::string message, json::RawMessage data) {
  return base::Error(std::make_shared<WireError>(code, std::move(message), std::move(data)));
}

}  // namespace tavrin::jsonrpc2
