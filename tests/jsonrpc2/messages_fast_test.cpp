// DecodeMessage's direct scan of plain requests: where it stops and the
// general decoder takes over, the result must be the same as ever.
#include <gtest/gtest.h>

#include <string>

#include <tavrin/base/format.h>
#include <tavrin/jsonrpc2/messages.h>

namespace tavrin::jsonrpc2 {
namespace {

TEST(DecodeMessage, PlainRequestsAndTheirNeighbours) {
  struct Row {
    const char* name;
    std::string input;
    std::string want;  // "call <id> <method> <params>", "notify <method> <params>" or "error: <text>"
  } rows[] = {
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto msg = DecodeMessage(row.input);
    std::string got;
    if (!msg) {
      got = "error: " + msg.error().Message();
      // Syntax errors: only the prefix is this layer's.
      if (row.want.ends_with(": ")) got = got.substr(0, row.want.size());
    } else if (const auto* req = std::get_if<Request>(&*msg)) {
      got = req->IsCall() ? base::Sprintf("call %v %s %s", req->ID, req->Method, req->Params.data)
                          : base::Sprintf("notify %s %s", req->Method, req->Params.data);
    } else {
      got = "response";
    }
    EXPECT_EQ(got, row.want);
  }
}

}  // namespace
}  // namespace tavrin::jsonrpc2
