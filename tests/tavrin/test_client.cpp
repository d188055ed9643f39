/*
 * Plays the client's side of a server's connection. Call sends a line and then reads until the
 * matching response, while pumpUntilWoken reads until the notice that wake writes. Both pass what
 * they read to handle, which records the server's messages, has reply answer its requests from the
 * answers_ table, and hands responses back. The table, the queue and the record have no lock, so
 * reading and set-up must stay on one thread.
 */
#include "test_client.h"

#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/messages.h>

namespace tavrin::testing {
namespace {

// The notice Serve writes into the server's output to stop pumping; it never
// goes through the server.
constexpr std::string_view kWake = "test/wake";

std::string compact(const json::Value& v) {
  json::Writer w;
  json::WriteValue(w, v);
  return w.Take();
}

}  // namespace

// Default answers for the usual server requests. A method without an entry is answered with a
// -32601 error, not with silence.
testClient::testClient(runningServer& server) : server_(server) {
  answers_["ping"].result = "{}";
  answers_["roots/list"].result = R"({"roots":[{"uri":"file:///home/user/project","name":"project"}]})";
  answers_["sampling/createMessage"].result =
      R"({"content":{"type":"text","text":"It is sunny."},"model":"test-model","role":"assistant"})";
  answers_["elicitation/create"].result = R"({"action":"accept","content":{"name":"Ada"}})";
}

// The capabilities are pasted in as raw JSON. A failed ASSERT leaves this function only, so the
// calling test runs on without a handshake.
void testClient::Initialize(std::string_view version, std::string_view capabilities) {
  std::string answer = Call(base::Sprintf(
      R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"%s","capabilities":%s,"clientInfo":{"name":"test-client","version":"1"}}})",
      version, capabilities));
  ASSERT_NE(answer, "") << "no answer to initialize";
  ASSERT_EQ(answer.find("\"error\""), std::string::npos) << answer;
  server_.client().Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

void testClient::Answer(const std::string& method, std::string result) {
  // Replaces the whole entry, which also lifts an earlier error or Hold for the method.
  answers_[method] = answer{std::move(result), "", false};
}

void testClient::AnswerError(const std::string& method, int64_t code, std::string message) {
  // The message passes through the JSON writer, which adds its quotes and escapes; the code is
  // written as a plain number.
  answers_[method] = answer{"", base::Sprintf(R"({"code":%d,"message":%s})", code, compact(json::Value(message))), false};
}

void testClient::Hold(const std::string& method) { answers_[method] = answer{"", "", true}; }

std::string testClient::Call(std::string_view line) {
  auto request = json::Parse(line);
  // Without an id no response could ever match, and the loop below would read until nothing more
  // came.
  if (!request || !request->is_object() || !request->as_object().contains("id")) {
    ADD_FAILURE() << "not a call: " << line;
    return "";
  }
  json::Value id = request->as_object().at("id");
  server_.client().Send(std::string(line));
  for (;;) {
    std::string got = server_.client().Recv();
    if (got.empty()) {
      ADD_FAILURE() << "no answer to " << line;
      return "";
    }
    std::optional<std::string> response = handle(got);
    // It was a request or notification from the server, already dealt with, so the wait goes on.
    if (!response) continue;
    auto parsed = json::Parse(*response);
    if (parsed && parsed->is_object() && parsed->as_object().contains("id") && parsed->as_object().at("id") == id) {
      return *response;
    }
    // A response with another id fails the test, but reading continues, so the right answer can
    // still be returned.
    ADD_FAILURE() << "unexpected response: " << *response;
  }
}

std::optional<std::string> testClient::handle(const std::string& line) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) {
    ADD_FAILURE() << "unreadable line from the server: " << line;
    return std::nullopt;
  }
  const json::Object& msg = parsed->as_object();
  const json::Value* method = msg.if_contains("method");
  if (method == nullptr || !method->is_string()) return line;  // a response

  seenMessage seen;
  seen.method = std::string(method->get_string());
  // The params as the server wrote them, member order included.
  if (auto decoded = jsonrpc2::DecodeMessage(line)) {
    if (const auto* request = std::get_if<jsonrpc2::Request>(&*decoded)) seen.params = request->Params.data;
  }
  if (const json::Value* id = msg.if_contains("id")) seen.id = *id;
  // A missing id leaves the field null, so the message is recorded and never answered.
  if (seen.id.is_null()) {
    seen_.push_back(std::move(seen));
    return std::nullopt;
  }
  // Copied before seen is moved into the record below.
  json::Value id = seen.id;
  std::string name = seen.method;
  seen_.push_back(std::move(seen));
  // With n = 2 the first request is queued and returns unanswered; the second brings the queue to
  // two, both are answered in order of arrival, and together_ drops to 0, so a third is answered
  // at once.
  if (together_ > 0) {
    waiting_.emplace_back(std::move(id), std::move(name));
    if (waiting_.size() < together_) return std::nullopt;
    for (auto& [wid, wmethod] : std::exchange(waiting_, {})) reply(wid, wmethod);
    together_ = 0;
    return std::nullopt;
  }
  reply(id, name);
  return std::nullopt;
}

void testClient::reply(const json::Value& id, const std::string& method) {
  auto it = answers_.find(method);
  // The request has been recorded by now, so Seen still lists it although no answer goes out.
  if (it != answers_.end() && it->second.hold) return;
  std::string body;
  if (it == answers_.end()) {
    body = R"("error":{"code":-32601,"message":"method not found"})";
  } else if (!it->second.error.empty()) {
    body = R"("error":)" + it->second.error;
  } else {
    body = R"("result":)" + it->second.result;
  }
  // Writing the id back as JSON keeps its type, so a string id stays quoted.
  server_.client().Send(R"({"jsonrpc":"2.0","id":)" + compact(id) + "," + body + "}");
}

void testClient::wake() {
  jsonrpc2::Request notice;
  notice.Method = std::string(kWake);
  (void)server_.client().Write(base::Context::Background(), jsonrpc2::Message(std::move(notice)));
}

void testClient::pumpUntilWoken() {
  for (;;) {
    std::string got = server_.client().Recv();
    if (got.empty()) {
      ADD_FAILURE() << "the served call did not end in time";
      return;
    }
    // A quick text search first, then a parse, because a real message may carry the same text in
    // its params; only the method name ends the pump.
    if (got.find(kWake) != std::string::npos) {
      auto parsed = json::Parse(got);
      if (parsed && parsed->is_object() && parsed->as_object().if_contains("method") &&
          parsed->as_object().at("method").is_string() && parsed->as_object().at("method").as_string() == kWake) {
        return;
      }
    }
    // No call of this client is open while it pumps, so a response here belongs to nothing.
    if (std::optional<std::string> response = handle(got)) ADD_FAILURE() << "unexpected response: " << *response;
  }
}

std::vector<std::string> testClient::SeenMethods() const {
  std::vector<std::string> methods;
  for (const auto& m : seen_) methods.push_back(m.method);
  return methods;
}

std::string testClient::SeenParams(std::string_view method) const {
  for (const auto& m : seen_) {
    // Notifications are passed over. A request without params gives "" too, just like no request
    // at all.
    if (m.method == method && !m.id.is_null()) return m.params;
  }
  return "";
}

// Returns the member without outer braces, for splicing into a params object; capabilities must be
// valid JSON, as it goes in unquoted.
std::string newProtocolMeta(std::string_view capabilities) {
  return base::Sprintf(
      R"("_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientInfo":{"name":"test-client","version":"1"},"io.tavrin/clientCapabilities":%s})",
      capabilities);
}

}  // namespace tavrin::testing
