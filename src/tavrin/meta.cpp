/*
 * Gathers the helpers around metadata and untyped JSON values. Metadata is written under "_meta",
 * or read back out of raw request parameters without decoding the rest into a full type. AnyValue
 * keeps a decoded value as raw text and writes that text out as it stands, while other held values
 * go through their marshal operation.
 */
#include <tavrin/meta.h>


#include <tavrin/base/ascii.h>
#include <tavrin/base/log.h>
#include <tavrin/jsonrpc2/messages.h>

namespace tavrin {

void internalPanic(std::string_view message) {
  base::Abort("internal error: " + std::string(message));
}

// Writes neither the key nor a value when metadata is absent or empty, so the writer must be
// inside an open object.
void writeMeta(json::Writer& w, const Meta& meta) {
  if (!meta || meta->empty()) return;
  w.Key("_meta");
  json::Encode(w, *meta);
}

namespace detail {

std::string RecordTypeName(const std::type_info& type) {
  // "tavrin::CallToolParamsRaw" is printed the way the decoder's messages
  // name a reference to a record: "*tavrin.CallToolParamsRaw".
  std::string name = jsonrpc2::DemangledName(type);
  std::string out = "*";
  // Only a double colon becomes a dot and a lone one is kept: "a::b:c" gives "*a.b:c".
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

}  // namespace detail

const Meta& emptyResult::GetMeta() const { internalPanic("should never be called"); }
void emptyResult::SetMeta(Meta) { internalPanic("should never be called"); }

namespace {
struct noFields {};
constexpr auto JSONFields(json::Tag<noFields>) { return json::Fields(); }
}  // namespace

// Decoding into a record without fields keeps nothing but still reports the decoder's errors.
base::Error emptyResult::UnmarshalJSON(std::string_view data) {
  noFields none;
  return json::Unmarshal(data, none);
}

// ---- AnyValue ----

base::Result<std::string> AnyValue::Marshal(json::WriteOptions opts) const {
  if (!ops_) return std::string("null");
  if (!value_) return std::string("null");  // a held null reference
  return ops_->marshal(value_.get(), opts);
}

void AnyValue::Write(json::Writer& w) const {
  if (!ops_ || !value_) {
    w.Null();
    return;
  }
  if (const auto* raw = As<json::RawMessage>()) {
    if (raw->empty()) {
      w.Null();
    } else {
      w.Raw(*raw);
    }
    return;
  }
  // The writer's HTML setting is passed on so nested text is escaped like its surroundings.
  auto text = ops_->marshal(value_.get(), json::WriteOptions{.html_safe = w.html_safe()});
  if (!text) {
    w.Fail(text.error());
    w.Null();
    return;
  }
  w.RawCompact(*text);
}

void EncodeJSON(json::Writer& w, const AnyValue& v) { v.Write(w); }

base::Error DecodeJSON(std::string_view raw, AnyValue& out, const json::DecodeOptions&) {
  // Only a present value is kept: null stands for "no value".
  std::string_view trimmed = base::ascii::TrimLeft(raw);
  if (trimmed.empty() || trimmed.starts_with("null")) {
    out = AnyValue();
    return {};
  }
  out = AnyValue::Raw(std::string(raw));
  return {};
}

// ---- metadata ----

namespace {
struct metaOnly {
  tavrin::Meta Meta;
};
constexpr auto JSONFields(json::Tag<metaOnly>) { return json::Fields(json::Field("_meta", &metaOnly::Meta)); }
}  // namespace

// Empty or undecodable parameters give no metadata, and the decoding error is dropped here.
Meta extractRequestMeta(std::string_view raw_params) {
  if (raw_params.empty()) return std::nullopt;
  metaOnly m;
  if (json::Unmarshal(raw_params, m)) return std::nullopt;
  return std::move(m.Meta);
}

}  // namespace tavrin
