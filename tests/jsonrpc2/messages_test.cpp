/*
 * Runs JSON-RPC messages through the decoder and the encoder and compares the outcome with tables
 * of literal texts. The decoding tests look at which alternative of Message comes back, or at the
 * error; the encoding tests build messages with the request and response helpers and compare the
 * whole text. The last tests cover what goes into a response: toWireError reduces an error to
 * code, message and data, and marshalToRaw turns a Payload into raw JSON that can serve as the
 * result. No mutable state is shared, so the tests can run in any order.
 */
#include <tavrin/jsonrpc2/messages.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>

#include <tavrin/json/json.h>

namespace tavrin::jsonrpc2 {

struct Greeting {
  std::string Text;
};
// Maps the member Text to the lower-case key "text", so Greeting{"hi"} is written as
// {"text":"hi"}. The parameter has no name because only its type matters: it ties this overload to
// Greeting.
constexpr auto JSONFields(json::Tag<Greeting>) {
  return json::Fields(json::Field("text", &Greeting::Text));
}

// A record with a JSON form of its own (written HTML-safe by the JSON layer).
struct OwnForm {
  std::string Text;
};
void EncodeJSON(json::Writer& w, const OwnForm& v) {
  w.BeginObject();
  w.Key("own");
  w.String(v.Text);
  w.EndObject();
}

namespace {

TEST(DecodeMessage, Requests) {
  // Numeric ids lose their fraction toward zero, 1.9 to 1 and -1.9 to -1, and a number far past
  // the int64 range ends at the nearest limit instead of wrapping round. 999999999999999 is below
  // 2^53, so even a double holds it exactly.
  struct Row {
    const char* name;
    const char* input;
    ID id;
    const char* method;
    const char* params;  // the raw params as kept
  } rows[] = {
      {"call", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", ID::Int64(1), "ping", ""},
      {"fractional id truncated", R"({"jsonrpc":"2.0","id":1.9,"method":"ping"})", ID::Int64(1),
       "ping", ""},
      {"negative fraction", R"({"jsonrpc":"2.0","id":-1.9,"method":"ping"})", ID::Int64(-1), "ping",
       ""},
      {"id zero is a call", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", ID::Int64(0), "ping", ""},
      {"string id", R"({"jsonrpc":"2.0","id":"1","method":"ping"})", ID::String("1"), "ping", ""},
      {"null id is a notification", R"({"jsonrpc":"2.0","id":null,"method":"x"})", ID(), "x", ""},
      {"no id is a notification", R"({"jsonrpc":"2.0","method":"x"})", ID(), "x", ""},
      {"null method is an empty name", R"({"jsonrpc":"2.0","id":1,"method":null})", ID::Int64(1),
       "", ""},
      {"escaped method", R"({"jsonrpc":"2.0","method":"a\/b\u00e9"})", ID(), "a/b\xc3\xa9", ""},
      {"params kept as received",
       R"({"jsonrpc":"2.0","id":2,"method":"m","params":{ "a" : [1, 2] }})", ID::Int64(2), "m",
       R"({ "a" : [1, 2] })"},
      {"null params stay null", R"({"jsonrpc":"2.0","id":2,"method":"m","params":null})",
       ID::Int64(2), "m", "null"},
      {"unknown key ignored", R"({"jsonrpc":"2.0","id":3,"method":"m","extra":{"x":1}})",
       ID::Int64(3), "m", ""},
      {"result and error with a method is a request",
       R"({"jsonrpc":"2.0","id":4,"method":"m","result":{},"error":{"code":1,"message":"x"}})",
       ID::Int64(4), "m", ""},
      {"repeated key: later wins", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})",
       ID::Int64(2), "m", ""},
      {"15 digits are exact", R"({"jsonrpc":"2.0","id":999999999999999,"method":"m"})",
       ID::Int64(999999999999999), "m", ""},
      {"a longer id saturates", R"({"jsonrpc":"2.0","id":300000000000000000000000000,"method":"m"})",
       ID::Int64(std::numeric_limits<int64_t>::max()), "m", ""},
      {"a longer negative id saturates",
       R"({"jsonrpc":"2.0","id":-300000000000000000000000000,"method":"m"})",
       ID::Int64(std::numeric_limits<int64_t>::min()), "m", ""},
      {"leading whitespace, trailing bytes ignored",
       " \n{\"jsonrpc\":\"2.0\",\"method\":\"m\"} trailing", ID(), "m", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto msg = DecodeMessage(row.input);
    ASSERT_TRUE(msg) << msg.error().Text();
    // req points into msg, so it may be used only while this msg lives and is not assigned again.
    const auto* req = std::get_if<Request>(&*msg);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->ID, row.id) << base::Sprintf("%v", req->ID);
    EXPECT_EQ(req->Method, row.method);
    // Compared byte for byte: { "a" : [1, 2] } must keep its inner spaces, since compacting
    // happens on encoding, not here. Params sent as null must remain the text null.
    EXPECT_EQ(req->Params.data, row.params);
  }
}

TEST(DecodeMessage, Responses) {
  auto msg = DecodeMessage(R"({"jsonrpc":"2.0","id":"7","result":{"ok": true}})");
  ASSERT_TRUE(msg) << msg.error().Text();
  const auto* resp = std::get_if<Response>(&*msg);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->ID, ID::String("7"));
  EXPECT_EQ(resp->Result.data, R"({"ok": true})");
  EXPECT_FALSE(resp->Error);

  // Assigning to msg replaces the Response that resp points into, so resp has to be fetched again
  // before its next use.
  msg = DecodeMessage(
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"nope","data":[1, 2]}})");
  ASSERT_TRUE(msg) << msg.error().Text();
  resp = std::get_if<Response>(&*msg);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->ID, ID::Int64(3));
  EXPECT_TRUE(resp->Result.empty());
  EXPECT_EQ(resp->Error.Text(), "nope");
  // The match rests on the code -32601: the text "nope" is not the text of ErrMethodNotFound,
  // which is "method not found".
  EXPECT_TRUE(base::Is(resp->Error, ErrMethodNotFound));
  const auto* we = base::As<WireError>(resp->Error);
  ASSERT_NE(we, nullptr);
  EXPECT_EQ(we->Data.data, "[1, 2]");

  // A null error is no error.
  msg = DecodeMessage(R"({"jsonrpc":"2.0","id":3,"result":1,"error":null})");
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_FALSE(std::get<Response>(*msg).Error);
}

// The version is quoted in the error as received, with a line feed shown as \n. Keys are matched
// by case, so JSONRPC counts as no version at all.
TEST(DecodeMessage, Failures) {
  struct Row {
    const char* name;
    const char* input;
    const char* want;  // exact text, or a prefix when prefix is set
    // Rows that leave this out demand the exact text. Rows that set it check the leading words
    // alone, since the rest is detail about the particular JSON error.
    bool prefix = false;
  } rows[] = {
      {"response without id", R"({"jsonrpc":"2.0","result":{}})", "invalid request"},
      {"response with null id", R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"x"}})",
       "invalid request"},
      {"old version", R"({"jsonrpc":"1.0","id":1,"method":"x"})",
       R"(invalid message version tag "1.0"; expected "2.0")"},
      {"missing version", R"({"id":1,"method":"x"})",
       R"(invalid message version tag ""; expected "2.0")"},
      {"null version", R"({"jsonrpc":null,"id":1,"method":"x"})",
       R"(invalid message version tag ""; expected "2.0")"},
      {"version key in capitals", R"({"JSONRPC":"2.0","id":1,"method":"x"})",
       R"(invalid message version tag ""; expected "2.0")"},
      {"version escaped in the text", R"({"jsonrpc":"2.0\n","id":1,"method":"x"})",
       R"(invalid message version tag "2.0\n"; expected "2.0")"},
      {"boolean id", R"({"jsonrpc":"2.0","id":true,"method":"x"})",
       "parse error: invalid ID type bool"},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"x"})",
       "parse error: invalid ID type object"},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":5})",
       "unmarshaling jsonrpc message: ", true},
      {"not an object", "[1]", "unmarshaling jsonrpc message: ", true},
      {"not JSON", "{\"jsonrpc\":", "unmarshaling jsonrpc message: ", true},
      {"error of a wrong type", R"({"jsonrpc":"2.0","id":1,"error":"x"})",
       "unmarshaling jsonrpc message: ", true},
      {"version of a wrong type", R"({"jsonrpc":2,"id":1,"method":"x"})",
       "unmarshaling jsonrpc message: ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto msg = DecodeMessage(row.input);
    ASSERT_FALSE(msg);
    if (row.prefix) {
      EXPECT_TRUE(msg.error().Text().starts_with(row.want)) << msg.error().Text();
    } else {
      EXPECT_EQ(msg.error().Text(), row.want);
    }
  }
  // The bare engine value, not a wrapper.
  auto msg = DecodeMessage(R"({"jsonrpc":"2.0","result":{}})");
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error(), ErrInvalidRequest);
  msg = DecodeMessage(R"({"jsonrpc":"2.0","id":[],"method":"x"})");
  ASSERT_FALSE(msg);
  EXPECT_TRUE(base::Is(msg.error(), ErrParse));
}

// Request is filled by position: id, method, params, then a last member left at its default. If
// params is not given, no params member is written, as the "call" row of WireForm shows.
Message request(ID id, std::string method, std::string params = "") {
  return Request{std::move(id), std::move(method), json::RawMessage(std::move(params)), {}};
}
// The helper takes the id first, but Response holds result, error and id in that order, so the
// arguments are rearranged here. Rows that pass an error give an empty result, and then no result
// member is written.
Message response(ID id, std::string result, base::Error err = {}) {
  return Response{json::RawMessage(std::move(result)), std::move(err), std::move(id), {}};
}

TEST(EncodeMessage, WireForm) {
  struct Row {
    const char* name;
    // Errors come out in three ways. A WireError passed directly keeps code, message and data; one
    // wrapped by Errorf lends its code -32602 to the full text "checking: invalid params" and
    // loses its data; an error with no WireError inside gets code 0.
    Message msg;
    const char* want;
  } rows[] = {
      {"call", request(ID::Int64(1), "ping"), R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
      {"id zero written", request(ID::Int64(0), "ping"), R"({"jsonrpc":"2.0","id":0,"method":"ping"})"},
      {"string id", request(ID::String("a\"b"), "m"), R"({"jsonrpc":"2.0","id":"a\"b","method":"m"})"},
      {"notification", request(ID(), "note", R"({"a":1})"),
       R"({"jsonrpc":"2.0","method":"note","params":{"a":1}})"},
      {"null params written", request(ID::Int64(2), "m", "null"),
       R"({"jsonrpc":"2.0","id":2,"method":"m","params":null})"},
      {"empty method left out", request(ID::Int64(2), ""), R"({"jsonrpc":"2.0","id":2})"},
      {"params compacted, nothing else changed", request(ID::Int64(3), "m", "{ \"b\" : [ 1 , \"< &\\u003e\" ],\n  \"a\": 2 }"),
       R"({"jsonrpc":"2.0","id":3,"method":"m","params":{"b":[1,"< &\u003e"],"a":2}})"},
      {"result", response(ID::Int64(4), "{\n  \"ok\": true\n}"),
       R"({"jsonrpc":"2.0","id":4,"result":{"ok":true}})"},
      {"html characters stay in strings we write", request(ID::String("<&>"), "a<b>&c"),
       R"({"jsonrpc":"2.0","id":"<&>","method":"a<b>&c"})"},
      {"line separators escaped", request(ID(), "a\u2028b\u2029"),
       R"({"jsonrpc":"2.0","method":"a\u2028b\u2029"})"},
      {"wire error sent unchanged",
       response(ID::Int64(5), "", NewWireError(-32602, "invalid params", json::RawMessage(R"({ "x": 1 })"))),
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid params","data":{"x":1}}})"},
      {"wrapped wire error: full text, its code, no data",
       response(ID::Int64(6), "",
                base::Errorf("checking: %w",
                             NewWireError(-32602, "invalid params", json::RawMessage(R"({"x":1})")))),
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"checking: invalid params"}})"},
      {"plain error has code 0", response(ID::Int64(7), "", base::New("x")),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":0,"message":"x"}})"},
      {"response without id", response(ID(), "1"), R"({"jsonrpc":"2.0","result":1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto text = EncodeMessage(row.msg);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, row.want);
  }
}

// Building a message does not check its raw JSON; the failure appears on encoding. The texts are
// an object cut short, a literal cut short and two values in a row.
TEST(EncodeMessage, InvalidRawFails) {
  for (const Message& msg : {request(ID::Int64(1), "m", "{\"a\":"), response(ID::Int64(1), "tru"),
                             response(ID::Int64(1), "1 2")}) {
    auto text = EncodeMessage(msg);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().Text().starts_with("marshaling jsonrpc message: invalid raw JSON"))
        << text.error().Text();
  }
}

// These texts are already compact and have their members in the encoder's order, so the same bytes
// must come back. A text with spaces between tokens would return changed and does not fit this
// list.
TEST(EncodeMessage, RoundTripsThroughDecode) {
  for (const char* text : {R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1,{"a":null}]})",
                           R"({"jsonrpc":"2.0","id":"x","result":{"a":"\u0000"}})",
                           R"({"jsonrpc":"2.0","id":-5,"error":{"code":-1,"message":"m","data":"d"}})",
                           R"({"jsonrpc":"2.0","method":"n"})"}) {
    SCOPED_TRACE(text);
    auto msg = DecodeMessage(text);
    ASSERT_TRUE(msg) << msg.error().Text();
    auto back = EncodeMessage(*msg);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, text);
  }
  // The fractional id comes back as the integer it became.
  auto msg = DecodeMessage(R"({"jsonrpc":"2.0","id":1.9,"method":"ping"})");
  ASSERT_TRUE(msg);
  auto back = EncodeMessage(response(std::get<Request>(*msg).ID, "{}"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(WriteMessage, HtmlSafeWriterEscapesEverything) {
  json::Writer w(json::WriteOptions{.html_safe = true});
  WriteMessage(w, response(ID::String("<"), R"({"a":"<&>"})"));
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(w.str(), R"({"jsonrpc":"2.0","id":"\u003c","result":{"a":"\u003c\u0026\u003e"}})");
}

TEST(ToWireError, Mapping) {
  EXPECT_FALSE(toWireError(base::Error()).has_value());

  base::Error own = NewWireError(-32000, "own", json::RawMessage("[1]"));
  auto we = toWireError(own);
  ASSERT_TRUE(we);
  EXPECT_EQ(we->Code, -32000);
  EXPECT_EQ(we->Message, "own");
  EXPECT_EQ(we->Data.data, "[1]");

  // Depth-first: the first WireError met while unwrapping gives the code.
  base::Error nested = base::Errorf(
      "outer: %w and %w", base::Errorf("mid: %w", NewWireError(-1, "first")), NewWireError(-2, "second"));
  // The search follows the first %w branch down and meets -1 two levels below before it looks at
  // -2, one level below. The message is still the full text of the outermost error.
  we = toWireError(nested);
  ASSERT_TRUE(we);
  EXPECT_EQ(we->Code, -1);
  EXPECT_EQ(we->Message, "outer: mid: first and second");
  EXPECT_TRUE(we->Data.empty());

  // The first joined error has no code, so the search goes on to the second and unwraps it to
  // reach -32602.
  we = toWireError(base::Join({base::New("a"), base::Errorf("b: %w", ErrInvalidParams)}));
  ASSERT_TRUE(we);
  EXPECT_EQ(we->Code, -32602);
  EXPECT_EQ(we->Message, "a\nb: invalid params");

  we = toWireError(base::New("plain"));
  ASSERT_TRUE(we);
  EXPECT_EQ(we->Code, 0);
  EXPECT_EQ(we->Message, "plain");
}

TEST(Payload, AbsentDiffersFromNull) {
  auto raw = marshalToRaw(Payload());
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->empty());

  struct Row {
    const char* name;
    Payload payload;
    const char* want;
  } rows[] = {
      {"null", Payload::Null(), "null"},
      {"empty shared_ptr encodes as null", Payload::Of(std::shared_ptr<Greeting>()), "null"},
      {"absent optional encodes as null", Payload::Of(std::optional<Greeting>()), "null"},
      {"record, html characters kept", Payload::Of(Greeting{"<a & b>"}), R"({"text":"<a & b>"})"},
      {"own JSON form keeps its escapes", Payload::Of(OwnForm{"<a & b>"}),
       R"({"own":"\u003ca \u0026 b\u003e"})"},
      {"raw compacted", Payload::Raw("{ \"a\" :\n [ 1 ] }"), R"({"a":[1]})"},
      {"dynamic value", Payload::Of(json::Value(json::Object{{"b", 1}, {"a", true}})),
       R"({"a":true,"b":1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.payload.has_value());
    raw = marshalToRaw(row.payload);
    ASSERT_TRUE(raw) << raw.error().Text();
    EXPECT_EQ(raw->data, row.want);
    // What the handler produced reaches the wire unchanged.
    auto text = EncodeMessage(response(ID::Int64(1), raw->data));
    ASSERT_TRUE(text);
    // The OwnForm row goes through a second write here, which shows that escapes already present
    // in raw JSON are neither undone nor doubled.
    EXPECT_EQ(*text, std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + row.want + "}");
  }

  EXPECT_FALSE(marshalToRaw(Payload::Raw("{")));
}

TEST(Payload, TypedAccessAndRendering) {
  Payload p = Payload::Of(Greeting{"hi"});
  // Access by type gives a pointer, which must be null for another type and for an absent payload.
  ASSERT_NE(p.As<Greeting>(), nullptr);
  EXPECT_EQ(p.As<Greeting>()->Text, "hi");
  EXPECT_EQ(p.As<OwnForm>(), nullptr);
  EXPECT_EQ(Payload().As<Greeting>(), nullptr);

  EXPECT_EQ(base::Sprintf("%v", Payload()), "<nil>");
  // %#v puts the type name in front of the JSON form. Rendering the broken raw text below still
  // yields a string, with "!" marking the failure, and the detail after it is not compared.
  EXPECT_EQ(base::Sprintf("%#v", p), R"(jsonrpc2::Greeting({"text":"hi"}))");
  EXPECT_TRUE(base::Sprintf("%v", Payload::Raw("{")).starts_with("json::RawMessage(!"));
}

}  // namespace
}  // namespace tavrin::jsonrpc2
