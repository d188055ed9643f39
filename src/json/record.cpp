// The non-template parts of record descriptions.
#include <tavrin/json/record.h>

#include <cstdio>
#include <cstdlib>

#include <tavrin/base/format.h>

namespace tavrin::json {

base::Result<Value> Literal::ToValue() const {
  switch (kind_) {
    case Kind::kNull: return Value(nullptr);
    case Kind::kBool: return Value(bool_);
    case Kind::kInt: return Value(int_);
    case Kind::kUint: return Value(uint_);
    case Kind::kDouble: return Value(double_);
    case Kind::kString: return Value(boost::json::string_view(text_.data(), text_.size()));
    case Kind::kJSON: {
      // Parse reads the first value only; the whole text must be that value.
      if (auto compact = Compact(text_); !compact) {
        return base::Unexpected(base::Errorf("JSON literal %q: %w", text_, compact.error()));
      }
      return Parse(text_);
    }
  }
  return Value(nullptr);
}

namespace detail {

void EnumValueWithoutName() {
  std::fputs("json::Literal: the enumeration value has no name in its table\n", stderr);
  std::abort();
}

base::Error UnnamedEnumValue(std::string_view type_name, std::string_view value) {
  return base::Errorf("unsupported value: %s(%s) has no name", type_name, value);
}

}  // namespace detail
}  // namespace tavrin::json
