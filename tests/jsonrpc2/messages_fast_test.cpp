// DecodeMessage's direct scan of plain requests: where it stops and the
// general decoder takes over, the result must be the same as ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/format.h>
#include <tavrin/json/stream.h>
#include <tavrin/jsonrpc2/messages.h>

namespace tavrin::jsonrpc2 {
namespace {

// The rows below, shared with DecodePlainRequest's tests.
struct Row {
  const char* name;
  std::string input;
  std::string want;  // "call <id> <method> <params>", "notify <method> <params>" or "error: <text>"
};

std::string Render(const base::Result<Message>& msg, std::string_view want) {
  if (!msg) {
    std::string got = "error: " + msg.error().Message();
    // Syntax errors: only the prefix is this layer's.
    if (want.ends_with(": ")) got = got.substr(0, want.size());
    return got;
  }
  if (const auto* req = std::get_if<Request>(&*msg)) {
    return req->IsCall() ? base::Sprintf("call %v %s %s", req->ID, req->Method, req->Params.data)
                         : base::Sprintf("notify %s %s", req->Method, req->Params.data);
  }
  return "response";
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"canonical ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "call {7} ping "},
      {"params kept byte for byte, brackets and quotes in strings",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a}b","arguments":{"s":"x\"]{", "n":[1, 2]}}})",
       R"(call {3} tools/call {"name":"a}b","arguments":{"s":"x\"]{", "n":[1, 2]}})"},
      {"any order, spaces, string id",
       R"({ "method" : "ping" , "id" : "abc" , "jsonrpc" : "2.0" })", "call {abc} ping "},
      {"array params", R"({"jsonrpc":"2.0","method":"n","params":[1,{"a":"]"}]})", R"(notify n [1,{"a":"]"}])"},
      {"escaped method", R"({"jsonrpc":"2.0","id":1,"method":"pi\u006eg"})", "call {1} ping "},
      {"non-ASCII method", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"caf\xc3\xa9\"}", "call {1} caf\xc3\xa9 "},
      {"escaped string id", R"({"jsonrpc":"2.0","id":"a\"b","method":"m"})", "call {a\"b} m "},
      {"fractional id truncates", R"({"jsonrpc":"2.0","id":-1.9,"method":"m"})", "call {-1} m "},
      {"id -0", R"({"jsonrpc":"2.0","id":-0,"method":"m"})", "call {0} m "},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"m"})", "notify m "},
      {"null params", R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})", "call {1} m null"},
      {"string params", R"({"jsonrpc":"2.0","id":1,"method":"m","params":"x"})", R"(call {1} m "x")"},
      {"unknown member", R"({"jsonrpc":"2.0","id":1,"method":"m","x":{"y":[]}})", "call {1} m "},
      {"repeated version: later wins", R"({"jsonrpc":"2.0","jsonrpc":"1.0","id":1,"method":"m"})",
       R"(error: invalid message version tag "1.0"; expected "2.0")"},
      {"no version", R"({"id":1,"method":"m"})", R"(error: invalid message version tag ""; expected "2.0")"},
      {"leading zero", R"({"jsonrpc":"2.0","id":01,"method":"m"})", "error: unmarshaling jsonrpc message: "},
      {"invalid params", R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":}})",
       "error: unmarshaling jsonrpc message: "},
      {"unclosed params", R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":"}"})",
       "error: unmarshaling jsonrpc message: "},
      {"trailing comma", R"({"jsonrpc":"2.0","id":1,"method":"m",})", "error: unmarshaling jsonrpc message: "},
      {"control character in method", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\tb\"}",
       "error: unmarshaling jsonrpc message: "},
      {"params too deep for the direct scan", R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" +
                                                   std::string(100, '[') + std::string(100, ']') + "}",
       "call {1} m " + std::string(100, '[') + std::string(100, ']')},
      {"response", R"({"jsonrpc":"2.0","id":1,"result":{}})", "response"},
  };
  return rows;
}

TEST(DecodeMessage, PlainRequestsAndTheirNeighbours) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Render(DecodeMessage(row.input), row.want), row.want);
  }
}

// FirstValue is the text the stream reader cuts out of data first, or why
// it cuts none.
std::string FirstValue(std::string_view data) {
  struct Once final : json::ByteSource {
    std::string_view data;
    base::Result<size_t> Read(const base::Context&, std::span<char> buf) override {
      const size_t n = std::min(buf.size(), data.size());
      std::copy_n(data.data(), n, buf.data());
      data.remove_prefix(n);
      return n;
    }
  } src;
  src.data = data;
  json::StreamReader reader(src);
  auto v = reader.Next(base::Context::Background());
  if (!v) return "error: " + v.error().Message();
  return *v ? std::string(**v) : "end";
}

// DecodePlainRequest reads a request straight out of a buffer that goes on
// after it: whatever it takes must be exactly the text the stream reader
// would have cut out, decoded as DecodeMessage decodes that text, and
// anything else, a request cut short above all, must be left alone.
TEST(DecodePlainRequest, TakesExactlyOneValueAsDecodeMessageReadsIt) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    for (std::string_view after : {"", "\n", "\r\n{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"next\"}", " x", "}", "]"}) {
      SCOPED_TRACE(after);
      const std::string data = row.input + std::string(after);
      Request req;
      size_t size = 0;
      if (!DecodePlainRequest(data, req, size)) continue;
      const std::string taken = data.substr(0, size);
      EXPECT_EQ(FirstValue(data), taken);
      const auto want = DecodeMessage(taken);
      EXPECT_EQ(Render(Message(std::move(req)), ""), Render(want, ""));
    }
  }
  // The plain shapes are taken, the others left to DecodeMessage.
  const auto taken = [](std::string_view data) {
    Request req;
    size_t size = 0;
    return DecodePlainRequest(data, req, size);
  };
  EXPECT_TRUE(taken(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"));
  EXPECT_TRUE(taken(R"({ "method" : "ping" , "id" : "abc" , "jsonrpc" : "2.0" })"));
  EXPECT_TRUE(taken(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a}b"}})"));
  EXPECT_FALSE(taken(R"({"jsonrpc":"2.0","id":1,"method":"pi\u006eg"})"));
  EXPECT_FALSE(taken(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_FALSE(taken(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"));
}

TEST(DecodePlainRequest, LeavesARequestCutShortAtAnyByte) {
  for (const std::string full : {R"({"jsonrpc":"2.0","id":1234,"method":"ping"})",
                                 R"({"id":"a","jsonrpc":"2.0","method":"m","params":[1,{"b":"}"}]})",
                                 R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"n":-1.5e3}})"}) {
    SCOPED_TRACE(full);
    for (size_t k = 0; k < full.size(); ++k) {
      Request req;
      size_t size = 0;
      EXPECT_FALSE(DecodePlainRequest(std::string_view(full).substr(0, k), req, size)) << "cut at " << k;
    }
  }
}

}  // namespace
}  // namespace tavrin::jsonrpc2
