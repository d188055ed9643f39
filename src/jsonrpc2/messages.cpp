#include "jsonrpc2/messages.h"

#include <cxxabi.h>

#include <cstdlib>

#include "json/record.h"

namespace jsonrpc2 {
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
    w.Key("code");
    w.Int(we->Code);
    w.Key("message");
    w.String(we->Message);
    if (!we->Data.empty()) {
      w.Key("data");
      w.Raw(we->Data.data);
    }
  } else {
    const auto* inner = base::As<WireError>(err);
    w.Key("code");
    w.Int(inner ? inner->Code : 0);
    w.Key("message");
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

}  // namespace

void WriteMessage(json::Writer& w, const Message& msg) {
  w.BeginObject();
  w.Key("jsonrpc");
  w.String(kVersion);
  if (const auto* req = std::get_if<Request>(&msg)) {
    if (req->ID.IsValid()) {
      w.Key("id");
      writeID(w, req->ID);
    }
    if (!req->Method.empty()) {
      w.Key("method");
      w.String(req->Method);
    }
    if (!req->Params.empty()) {
      w.Key("params");
      w.Raw(req->Params.data);
    }
  } else if (const auto* resp = std::get_if<Response>(&msg)) {
    if (resp->ID.IsValid()) {
      w.Key("id");
      writeID(w, resp->ID);
    }
    if (!resp->Result.empty()) {
      w.Key("result");
      w.Raw(resp->Result.data);
    }
    if (resp->Error) {
      w.Key("error");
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

base::Result<Message> DecodeMessage(std::string_view data) {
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

base::Result<json::RawMessage> marshalToRaw(const Payload& p) {
  if (!p) return json::RawMessage{};
  auto text = p.Encode();
  if (!text) return base::Unexpected(text.error());
  return json::RawMessage{std::move(*text)};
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

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);  // NOLINT: allocated by the demangler
  return out;
}

}  // namespace jsonrpc2
