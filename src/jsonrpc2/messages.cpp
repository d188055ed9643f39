#include <tavrin/jsonrpc2/messages.h>


#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <tavrin/base/ascii.h>
#include <tavrin/base/typename.h>
#include <tavrin/json/record.h>

namespace tavrin::jsonrpc2 {
namespace {

constexpr std::string_view kVersion = "2.0";

// The record every received message is decoded into. "method" stays raw so
// that a missing key (empty) can be told from a present one.
struct wireCombined {
  std::string VersionTag;
  json::Value ID;
  json::RawMessage Method;
  json::RawMessage Params;
  json::RawMessage Result;
  std::optional<WireError> Error;
};

constexpr auto JSONFields(json::Tag<wireCombined>) {
  return json::Fields(json::Field("jsonrpc", &wireCombined::VersionTag),
                      json::Field("id", &wireCombined::ID),
                      json::Field("method", &wireCombined::Method),
                      json::Field("params", &wireCombined::Params),
                      json::Field("result", &wireCombined::Result),
                      json::Field("error", &wireCombined::Error));
}

void writeID(json::Writer& w, const ID& id) {
  if (id.IsInt()) {
    w.Int(id.AsInt());
  } else {
    w.String(id.AsString());
  }
}

void writeWireError(json::Writer& w, const base::Error& err) {
  w.BeginObject();
  if (const auto* we = dynamic_cast<const WireError*>(err.Detail())) {
    w.RawKey(R"("code":)");
    w.Int(we->Code);
    w.RawKey(R"("message":)");
    w.String(we->Message);
    if (!we->Data.empty()) {
      w.RawKey(R"("data":)");
      w.Raw(we->Data.data);
    }
  } else {
    const auto* inner = base::As<WireError>(err);
    w.RawKey(R"("code":)");
    w.Int(inner ? inner->Code : 0);
    w.RawKey(R"("message":)");
    w.String(err.Text());
  }
  w.EndObject();
}

// decodeMethod reads the raw "method" member as a string. Plain ASCII names
// (all of them in practice) are taken straight from the raw text.
base::Error decodeMethod(const std::string& raw, std::string& out) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    bool plain = true;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
      const auto c = static_cast<unsigned char>(raw[i]);
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      out.assign(raw, 1, raw.size() - 2);
      return {};
    }
  }
  return json::Unmarshal(raw, out);
}

// ---- the fast path of DecodeMessage ----
//
// Nearly every message a server reads is a request of one plain shape:
// {"jsonrpc":"2.0","id":7,"method":"ping","params":{...}}, members in any
// order. fastRequest reads exactly that shape with plain scans and gives
// up (nullopt) on anything else: other members, escapes, non-ASCII text,
// numbers that are not small integers, repeated members. The general
// decoder then reads the message, so both ways give the same result.

using base::ascii::IsSpace;

// The deepest params the fast path reads.
constexpr int kMaxPlainDepth = 64;

class fastScan {
 public:
  explicit fastScan(std::string_view d) : d_(d) {}

  void skipSpace() {
    while (i_ < d_.size() && IsSpace(d_[i_])) ++i_;
  }
  bool eat(char c) {
    skipSpace();
    if (i_ >= d_.size() || d_[i_] != c) return false;
    ++i_;
    return true;
  }
  char peek() {
    skipSpace();
    return i_ < d_.size() ? d_[i_] : '\0';
  }
  size_t pos() const { return i_; }
  // The exact bytes of text, with no whitespace skipped.
  bool literal(std::string_view text) {
    if (d_.substr(i_, text.size()) != text) return false;
    i_ += text.size();
    return true;
  }
  // A string of printable ASCII without escapes, returned without quotes.
  bool plainString(std::string_view& out) {
    if (!eat('"')) return false;
    const size_t start = i_;
    for (; i_ < d_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(d_[i_]);
      if (c == '"') {
        out = d_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }
  // An integer of at most 15 digits (exact as a double, as the general
  // decoder reads numbers), followed by a byte that may end a number.
  bool smallInt(int64_t& out) {
    skipSpace();
    bool neg = false;
    if (i_ < d_.size() && d_[i_] == '-') {
      neg = true;
      ++i_;
    }
    const size_t start = i_;
    while (i_ < d_.size() && base::ascii::IsDigit(d_[i_])) ++i_;
    const size_t n = i_ - start;
    if (n == 0 || n > 15 || (n > 1 && d_[start] == '0')) return false;
    // Only a number known to be short is added up: a longer one would overflow.
    int64_t v = 0;
    for (size_t k = start; k < i_; ++k) v = v * 10 + (d_[k] - '0');
    if (i_ < d_.size() && !IsSpace(d_[i_]) && d_[i_] != ',' && d_[i_] != '}') return false;
    out = neg ? -v : v;
    return true;
  }
  // The raw text of an object or array: its end found by bracket counting
  // outside strings, then the whole text checked. Deep nesting is left to
  // the general decoder, which knows the limits.
  bool container(std::string_view& out) {
    skipSpace();
    if (i_ >= d_.size() || (d_[i_] != '{' && d_[i_] != '[')) return false;
    const size_t start = i_;
    int depth = 0;
    for (; i_ < d_.size(); ++i_) {
      const char c = d_[i_];
      if (c == '"') {
        for (++i_; i_ < d_.size() && d_[i_] != '"'; ++i_) {
          if (d_[i_] == '\\') ++i_;
        }
        if (i_ >= d_.size()) return false;
      } else if (c == '{' || c == '[') {
        if (++depth > kMaxPlainDepth) return false;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i_;
          out = d_.substr(start, i_ - start);
          return json::Valid(out);
        }
      }
    }
    return false;
  }

 private:
  std::string_view d_;
  size_t i_ = 0;
};

// canonicalRequest reads the one layout nearly every sender writes, piece
// by piece: {"jsonrpc":"2.0","id":7,"method":"ping"}, with ,"params":{...}
// before the closing brace or not. It reads what the general loop below
// would read from such a text, and changes req only when it has read the
// whole request; anything else is for the general loop.
bool canonicalRequest(std::string_view data, Request& req, size_t& size) {
  constexpr std::string_view kStart = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view kMethod = R"(,"method":")";
  constexpr std::string_view kParams = R"(,"params":)";
  const auto at = [&](size_t i, std::string_view text) { return data.substr(i, text.size()) == text; };
  if (!at(0, kStart)) return false;
  size_t i = kStart.size();
  // An integer of at most 15 digits, without a leading zero.
  const bool neg = i < data.size() && data[i] == '-';
  if (neg) ++i;
  const size_t digits = i;
  int64_t id = 0;
  for (; i < data.size() && base::ascii::IsDigit(data[i]); ++i) {
    if (i - digits == 15) return false;
    id = id * 10 + (data[i] - '0');
  }
  if (i == digits || (i - digits > 1 && data[digits] == '0') || !at(i, kMethod)) return false;
  i += kMethod.size();
  // The method: printable ASCII without escapes, not empty.
  const size_t name = i;
  for (; i < data.size() && data[i] != '"'; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  if (i == name || i == data.size()) return false;
  const std::string_view method = data.substr(name, i - name);
  ++i;
  std::string_view params;
  if (at(i, kParams)) {
    fastScan s(data.substr(i + kParams.size()));
    if (!s.container(params) || !s.literal("}")) return false;
    i += kParams.size() + s.pos();
  } else if (at(i, "}")) {
    ++i;
  } else {
    return false;
  }
  req.ID = ID::Int64(neg ? -id : id);
  req.Method.assign(method);
  if (!params.empty()) req.Params = json::RawMessage(params);
  size = i;
  return true;
}

// fastRequest never looks past the request's closing brace, and fails on a
// text cut short before it; size is the length of the text it read. On
// failure req may hold some of what was read.
bool fastRequest(std::string_view data, Request& req, size_t& size) {
  if (canonicalRequest(data, req, size)) return true;
  // Most senders write the version first, exactly so.
  constexpr std::string_view kCanonicalStart = R"({"jsonrpc":"2.0",)";
  const bool canonical = data.starts_with(kCanonicalStart);
  const size_t offset = canonical ? kCanonicalStart.size() : 0;
  fastScan s(data.substr(offset));
  if (!canonical && !s.eat('{')) return false;
  bool have_version = canonical, have_id = false, have_method = false, have_params = false;
  for (bool first = true;; first = false) {
    if (!first && !s.eat(',')) break;
    std::string_view key;
    if (!s.plainString(key) || !s.eat(':')) return false;
    if (key == "jsonrpc") {
      std::string_view v;
      if (have_version || !s.plainString(v) || v != kVersion) return false;
      have_version = true;
    } else if (key == "id") {
      if (have_id) return false;
      have_id = true;
      if (s.peek() == '"') {
        std::string_view v;
        if (!s.plainString(v)) return false;
        req.ID = ID::String(std::string(v));
      } else {
        int64_t v = 0;
        if (!s.smallInt(v)) return false;
        req.ID = ID::Int64(v);
      }
    } else if (key == "method") {
      std::string_view v;
      if (have_method || !s.plainString(v) || v.empty()) return false;
      have_method = true;
      req.Method.assign(v);
    } else if (key == "params") {
      std::string_view v;
      if (have_params || !s.container(v)) return false;
      have_params = true;
      req.Params = json::RawMessage(v);
    } else {
      return false;
    }
  }
  if (!s.eat('}') || !have_version || !have_method) return false;
  size = offset + s.pos();
  return true;
}

// smallAnswer puts together in buf the text of the answer to a call with an
// integer id and a small, compact result, most of what a server writes, as
// the members below would write it, and returns its length; 0 for any
// other message.
constexpr size_t kSmallAnswerRoom = 256;
size_t smallAnswer(const Response& resp, char (&buf)[kSmallAnswerRoom]) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view kResult = R"(,"result":)";
  const std::string& result = resp.Result.data;
  if (!resp.ID.IsInt() || resp.Error || !resp.Result.compact || result.empty() ||
      result.size() > kSmallAnswerRoom - kHead.size() - kResult.size() - 24) {
    return 0;
  }
  char* p = std::copy(kHead.begin(), kHead.end(), buf);
  p = std::to_chars(p, buf + kSmallAnswerRoom, resp.ID.AsInt()).ptr;
  p = std::copy(kResult.begin(), kResult.end(), p);
  p = std::copy(result.begin(), result.end(), p);
  *p++ = '}';
  return static_cast<size_t>(p - buf);
}

}  // namespace

// The member names are written pre-quoted: none of them has a character
// that any escaping would change.
void WriteMessage(json::Writer& w, const Message& msg) {
  if (const auto* resp = std::get_if<Response>(&msg)) {
    char buf[kSmallAnswerRoom];
    if (const size_t n = smallAnswer(*resp, buf)) {
      w.RawCompact(std::string_view(buf, n));
      return;
    }
  }
  w.BeginObject();
  // The version and, nearly always, the id's key as one piece of text,
  // written as a key: the id's value follows it.
  const ID& id = std::holds_alternative<Request>(msg) ? std::get<Request>(msg).ID : std::get<Response>(msg).ID;
  if (id.IsValid()) {
    w.RawKey(R"("jsonrpc":"2.0","id":)");
    writeID(w, id);
  } else {
    w.RawKey(R"("jsonrpc":)");
    w.String(kVersion);
  }
  if (const auto* req = std::get_if<Request>(&msg)) {
    if (!req->Method.empty()) {
      w.RawKey(R"("method":)");
      w.String(req->Method);
    }
    if (!req->Params.empty()) {
      w.RawKey(R"("params":)");
      w.Raw(req->Params);
    }
  } else if (const auto* resp = std::get_if<Response>(&msg)) {
    if (!resp->Result.empty()) {
      w.RawKey(R"("result":)");
      w.Raw(resp->Result);
    }
    if (resp->Error) {
      w.RawKey(R"("error":)");
      writeWireError(w, resp->Error);
    }
  }
  w.EndObject();
}

base::Result<std::string> EncodeMessage(const Message& msg) {
  json::Writer w;
  size_t hint = 64;
  if (const auto* req = std::get_if<Request>(&msg)) {
    hint += req->Method.size() + req->Params.data.size();
  } else if (const auto* resp = std::get_if<Response>(&msg)) {
    hint += resp->Result.data.size();
  }
  w.str().reserve(hint);
  WriteMessage(w, msg);
  if (base::Error err = w.error()) {
    return base::Unexpected(base::Errorf("marshaling jsonrpc message: %w", err));
  }
  return w.Take();
}

bool DecodePlainRequest(std::string_view data, Request& req, size_t& size) { return fastRequest(data, req, size); }

base::Error AppendMessage(std::string& out, const Message& msg) {
  if (const auto* resp = std::get_if<Response>(&msg)) {
    char buf[kSmallAnswerRoom];
    if (const size_t n = smallAnswer(*resp, buf)) {
      out.append(buf, n);
      return {};
    }
  }
  const size_t before = out.size();
  json::Writer w;
  w.str().swap(out);
  WriteMessage(w, msg);
  out.swap(w.str());
  if (base::Error err = w.error()) {
    out.resize(before);
    return base::Errorf("marshaling jsonrpc message: %w", err);
  }
  return {};
}

base::Result<Message> DecodeMessage(std::string_view data) {
  {
    base::Result<Message> msg(tl::in_place, std::in_place_type<Request>);
    size_t size = 0;
    if (fastRequest(data, std::get<Request>(*msg), size)) return msg;
  }
  wireCombined rec;
  if (base::Error err = json::Unmarshal(data, rec)) {
    return base::Unexpected(base::Errorf("unmarshaling jsonrpc message: %w", err));
  }
  if (rec.VersionTag != kVersion) {
    return base::Unexpected(
        base::Errorf("invalid message version tag %q; expected %q", rec.VersionTag, kVersion));
  }
  auto id = MakeID(rec.ID);
  if (!id) return base::Unexpected(id.error());
  if (rec.Method.empty()) {
    if (!id->IsValid()) return base::Unexpected(ErrInvalidRequest);
    Response resp;
    resp.ID = std::move(*id);
    resp.Result = std::move(rec.Result);
    if (rec.Error) resp.Error = base::Error(std::make_shared<WireError>(std::move(*rec.Error)));
    return Message(std::move(resp));
  }
  Request req;
  if (base::Error err = decodeMethod(rec.Method.data, req.Method)) {
    return base::Unexpected(base::Errorf("unmarshaling jsonrpc message: %w", err));
  }
  req.ID = std::move(*id);
  req.Params = std::move(rec.Params);
  return Message(std::move(req));
}

std::optional<WireError> toWireError(const base::Error& err) {
  if (!err) return std::nullopt;
  if (const auto* we = dynamic_cast<const WireError*>(err.Detail())) return *we;
  const auto* inner = base::As<WireError>(err);
  return WireError(inner ? inner->Code : 0, err.Message());
}

Payload Payload::Raw(std::string json_text) {
  // Text that is not JSON is kept as it is, to fail when it is encoded.
  if (auto compact = json::Compact(json_text)) return Of(json::RawMessage::Compacted(std::move(*compact)));
  return Of(json::RawMessage{std::move(json_text)});
}

base::Result<json::RawMessage> marshalToRaw(const Payload& p) {
  if (!p) return json::RawMessage{};
  // Text known to be compact encodes as itself: a fixed answer's, say.
  if (const auto* raw = p.As<json::RawMessage>(); raw != nullptr && raw->compact && !raw->empty()) return *raw;
  auto text = p.Encode();
  if (!text) return base::Unexpected(text.error());
  // The writer's own output: written again, it needs no second scan.
  return json::RawMessage::Compacted(std::move(*text));
}

void FormatValue(base::Formatter& f, const Payload& p) {
  if (!p) {
    f.Write("<nil>");
    return;
  }
  f.Write(DemangledName(p.type()));
  f.Put('(');
  auto text = p.Encode();
  if (text) {
    f.Write(*text);
  } else {
    f.Write("!");
    f.Write(text.error().Text());
  }
  f.Put(')');
}

std::string DemangledName(const std::type_info& type) { return base::DemangledName(type); }

}  // namespace tavrin::jsonrpc2
