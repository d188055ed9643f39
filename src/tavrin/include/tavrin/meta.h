// What every protocol record shares: the "_meta" map, the params and result
// abstractions, the result kind, the empty result, and moving values between
// types through JSON.
//
// Records are plain data. A record belongs to whoever holds it; nothing here
// locks, so a record shared between tasks must only be read.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include <tavrin/base/error.h>
#include <tavrin/common.h>
#include <tavrin/json/json.h>
#include <tavrin/json/record.h>
#include <tavrin/json/value.h>

namespace tavrin {

// MetaMap is the content of a "_meta" member: free-form keys to any JSON value.
using MetaMap = std::map<std::string, json::Value>;
// Meta is the "_meta" member of nearly every record: absent, or a map (which
// may be empty). It is written only when present and non-empty, except where
// a record says otherwise.
using Meta = std::optional<MetaMap>;
// writeMeta writes the "_meta" member for a record with its own encoder:
// nothing when meta is absent or empty.
void writeMeta(json::Writer& w, const Meta& meta);

// Reserved "_meta" keys of the new protocol.
inline constexpr std::string_view kMetaProtocolVersion = "io.tavrin/protocolVersion";
inline constexpr std::string_view kMetaClientInfo = "io.tavrin/clientInfo";
inline constexpr std::string_view kMetaClientCapabilities = "io.tavrin/clientCapabilities";
inline constexpr std::string_view kMetaLogLevel = "io.tavrin/logLevel";
inline constexpr std::string_view kMetaServerInfo = "io.tavrin/serverInfo";
inline constexpr std::string_view kMetaSubscriptionID = "io.tavrin/subscriptionId";

// The first protocol version of the new protocol: a version is "new" when it
// compares at or after this one byte by byte.
inline constexpr std::string_view kNewProtocolVersion = "2026-07-28";
inline bool isNewProtocolVersion(std::string_view v) { return v >= kNewProtocolVersion; }

// internalPanic stops the program for a broken internal invariant.
[[noreturn]] void internalPanic(std::string_view message);

// recordTypeName names a record type for messages (%T): "*tavrin.CallToolParamsRaw".
template <class T>
std::string_view recordTypeName();

// Records that inherit Cacheable or completeResultWithType name the
// inherited members in their own field lists (`&R::TTLMs` is a member of the
// base; the mapping reads it through the derived record), so each record
// places them where its wire form wants them.

// ---- Params and Result ----

namespace detail {
// RecordInterface is what the params and the result abstractions offer
// alike. Kind is the abstraction itself, so that neither passes for the
// other.
template <class Kind>
class RecordInterface {
 public:
  virtual ~RecordInterface() = default;
  virtual const Meta& GetMeta() const = 0;
  virtual void SetMeta(Meta meta) = 0;
  // The record's type name, as %T prints it.
  virtual std::string_view TypeName() const = 0;
  // The record's JSON text, as the standard writer gives it (compact and
  // valid: it is copied on as it is).
  virtual base::Result<std::string> MarshalJSON() const = 0;
  // Decodes data into this record with the protocol's reader.
  virtual base::Error UnmarshalJSON(std::string_view data) = 0;

 protected:
  RecordInterface() = default;
  RecordInterface(const RecordInterface&) = default;
  RecordInterface& operator=(const RecordInterface&) = default;
};
}  // namespace detail

// Params is the abstraction of every params record. Only the protocol's own
// records derive from it (through ParamsBase). A null reference to a Params
// stands for a request without params.
class Params : public detail::RecordInterface<Params> {};

// isNil reports whether a params reference is null.
inline bool isNil(const Params* p) { return p == nullptr; }

// Result is the abstraction of every result record.
class Result : public detail::RecordInterface<Result> {};

namespace detail {
// The shared implementation of the two bases: Self holds a member `Meta` and
// a JSON description (JSONFields or its own EncodeJSON/DecodeJSON).
template <class Self, class Base>
class RecordBase : public Base {
 public:
  const Meta& GetMeta() const override { return self().Meta; }
  void SetMeta(Meta meta) override { self().Meta = std::move(meta); }
  std::string_view TypeName() const override { return recordTypeName<Self>(); }
  base::Result<std::string> MarshalJSON() const override { return json::Marshal(self()); }
  base::Error UnmarshalJSON(std::string_view data) override { return json::Unmarshal(data, self()); }

 private:
  Self& self() { return static_cast<Self&>(*this); }
  const Self& self() const { return static_cast<const Self&>(*this); }
};
}  // namespace detail

// ParamsBase<Self> implements Params for a record, ResultBase<Self> Result.
template <class Self>
using ParamsBase = detail::RecordBase<Self, Params>;
template <class Self>
using ResultBase = detail::RecordBase<Self, Result>;

// metaOnlyParams is the whole of a params record that carries nothing but
// "_meta" (omitted when empty): `struct PingParams : metaOnlyParams<PingParams> {};`
// is the record and its field list.
template <class Self>
struct metaOnlyParams : ParamsBase<Self> {
  tavrin::Meta Meta;

  friend constexpr auto JSONFields(json::Tag<Self>) {
    return json::Fields(json::Field("_meta", &Self::Meta, json::omitempty));
  }
};

// ---- result kinds ----

// resultType is the "resultType" of a result in the new protocol.
using resultType = std::string;
inline constexpr std::string_view kResultTypeComplete = "complete";
inline constexpr std::string_view kResultTypeInputRequired = "input_required";

// completeResultResponse: the results that carry a plain result kind (the
// list results, completion, discovery and listen results).
class completeResultResponse {
 public:
  virtual ~completeResultResponse() = default;
  virtual void setResultType(resultType kind) = 0;
};

// completeResultWithType is the base of every complete result: its kind,
// which the result's field list names first as "resultType" (omitted when
// empty).
struct completeResultWithType : completeResultResponse {
  std::string ResultType;

  void setResultType(resultType kind) override { ResultType = std::move(kind); }
};

// emptyResult answers methods that return nothing; its JSON form is {}. It
// has no metadata: GetMeta and SetMeta are internal faults.
class emptyResult final : public Result {
 public:
  const Meta& GetMeta() const override;
  void SetMeta(Meta meta) override;
  std::string_view TypeName() const override { return "*tavrin.emptyResult"; }
  base::Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  base::Error UnmarshalJSON(std::string_view data) override;
};

// ---- any value ----

// AnyValue holds "any value that encodes as JSON", in the form its producer
// had at hand: a schema object, a map, a record, raw JSON text. It is absent
// by default; a held null pointer is present and written as null. Copies
// share the held value, which is never changed. Decoding keeps the member's
// raw JSON text (JSON null decodes as absent).
class AnyValue {
 public:
  AnyValue() = default;

  template <class T>
  static AnyValue Of(T value) {
    return OfShared(std::make_shared<const T>(std::move(value)));
  }
  template <class T>
  static AnyValue OfShared(std::shared_ptr<const T> value) {
    AnyValue a;
    a.value_ = std::move(value);
    a.ops_ = &kOps<T>;
    return a;
  }
  // Raw holds JSON text as it is (written compacted; must be valid JSON).
  static AnyValue Raw(std::string json_text) { return Of(json::RawMessage{std::move(json_text)}); }

  bool has_value() const { return ops_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  bool IsZero() const { return !has_value(); }
  const std::type_info& type() const { return ops_ ? *ops_->type : typeid(void); }

  // As gives the held value when it has exactly type T, else null.
  template <class T>
  const T* As() const {
    return ops_ && *ops_->type == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }
  // Shared gives the held value as a shared reference when it has type T.
  template <class T>
  std::shared_ptr<const T> Shared() const {
    if (!As<T>()) return nullptr;
    return std::shared_ptr<const T>(value_, static_cast<const T*>(value_.get()));
  }

  // Marshal gives the JSON text of the held value (null when absent).
  base::Result<std::string> Marshal(json::WriteOptions opts = {}) const;
  // Write writes the held value into w under w's escaping (null when absent).
  void Write(json::Writer& w) const;

 private:
  struct Ops {
    base::Result<std::string> (*marshal)(const void*, json::WriteOptions);
    const std::type_info* type;
  };
  template <class T>
  static base::Result<std::string> MarshalAs(const void* p, json::WriteOptions opts) {
    return json::Marshal(*static_cast<const T*>(p), opts);
  }
  template <class T>
  inline static const Ops kOps{&MarshalAs<T>, &typeid(T)};

  std::shared_ptr<const void> value_;
  const Ops* ops_ = nullptr;
};

void EncodeJSON(json::Writer& w, const AnyValue& v);
base::Error DecodeJSON(std::string_view raw, AnyValue& out, const json::DecodeOptions& opts);

// ---- metadata helpers ----

// remarshal converts from into to through JSON: the standard writer, then
// the protocol's reader.
template <class From, class To>
base::Error remarshal(const From& from, To& to) {
  auto data = json::Marshal(from);
  if (!data) return data.error();
  return json::Unmarshal(*data, to);
}

// extractRequestMeta reads only the "_meta" member of raw params. Empty or
// undecodable params have no metadata (their own decoding reports them).
Meta extractRequestMeta(std::string_view raw_params);

// decodeMetaValue reads meta[key] as a T: absent when the key is missing,
// null, or does not decode as a T.
template <class T>
std::optional<T> decodeMetaValue(const Meta& meta, std::string_view key) {
  if (!meta) return std::nullopt;
  auto it = meta->find(std::string(key));
  if (it == meta->end() || it->second.is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, json::Value>) {
    return it->second;
  } else {
    if constexpr (std::is_same_v<T, std::string>) {
      if (it->second.is_string()) return std::string(it->second.get_string());
    }
    T out{};
    if (remarshal(it->second, out)) return std::nullopt;
    return out;
  }
}

// ---- implementation ----

namespace detail {
std::string RecordTypeName(const std::type_info& type);
}  // namespace detail

template <class T>
std::string_view recordTypeName() {
  static const std::string name = detail::RecordTypeName(typeid(T));
  return name;
}

}  // namespace tavrin
