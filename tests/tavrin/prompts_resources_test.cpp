/*
 * Checks how a server answers prompt, resource, resource template and completion requests, mostly
 * by sending raw JSON-RPC lines and comparing the replies as exact text. A test fills the server's
 * registries, calls Start, and calls Handshake where it wants a classic session; requests that
 * carry kNewMeta state their protocol version themselves and get the newer result shape. Lines are
 * built by small string helpers and played in order through runSteps. Some tests bypass the wire
 * to reach the feature set or the template matcher directly, and the death tests run in a child
 * process because they abort or need fresh process state.
 */
#include <tavrin/prompts_resources.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <tavrin/json/json.h>
#include "memtransport.h"
#include "feature_set.h"
#include "notify.h"
#include "server_parts.h"
#include <tavrin/session.h>

namespace tavrin {
namespace {

using testing::runningServer;
using testing::testImpl;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A bare object member without enclosing braces, so that a test can write "{" + kNewMeta +
// R"(,"name":"ask"})" and add further params after it.
const std::string kNewMeta =
    R"("_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientCapabilities":{}})";
// Also a bare member: it goes inside the braces of a result's "_meta" object.
const std::string kServerInfo = R"("io.tavrin/serverInfo":{"name":"weather","version":"1.0.0"})";

// Messages is emplaced here with exactly one message. A result that skips this step leaves
// Messages unset, which shows on the wire as null and not as an empty list.
std::shared_ptr<GetPromptResult> textPrompt(std::string description, std::string text) {
  auto r = std::make_shared<GetPromptResult>();
  r->Description = std::move(description);
  auto m = std::make_shared<PromptMessage>();
  m->Content = std::make_shared<Content>(TextContent(std::move(text)));
  m->Role = "user";
  r->Messages.emplace({m});
  return r;
}

// The key "name" is the one under which the request appears in "inputRequests". Only the message
// is set; the mode "form" expected in the replies does not come from here.
InputRequestMap askForName() {
  auto e = std::make_shared<ElicitParams>();
  e->Message = "Your name?";
  return InputRequestMap{{"name", e}};
}

// Passing an empty uri is meaningful: the server then puts the requested URI in its place. The
// MIME type is left empty for the same purpose, and a handler that wants its own sets it
// afterwards.
std::shared_ptr<ReadResourceResult> contents(std::string uri, std::string text) {
  auto r = std::make_shared<ReadResourceResult>();
  auto c = std::make_shared<ResourceContents>();
  c->URI = std::move(uri);
  c->Text = std::move(text);
  r->Contents.emplace({c});
  return r;
}

// registerFeatures gives a server three prompts, three resources and two
// templates whose handlers answer from their params.
void registerFeatures(Server& s) {
  // An empty description is left out of the listing, so "ask" is expected as just {"name":"ask"}.
  auto prompt = [](std::string name, std::string description) {
    auto p = std::make_shared<Prompt>();
    p->Name = std::move(name);
    p->Description = std::move(description);
    return p;
  };
  auto greet = prompt("greet", "Greets someone");
  greet->Arguments.push_back(std::make_shared<PromptArgument>(PromptArgument{.Name = "who", .Required = true}));
  s.AddPrompt(greet, [](const base::Context&, const ServerRequest<GetPromptParams>& req)
                         -> base::Result<std::shared_ptr<GetPromptResult>> {
    return textPrompt("A greeting", "Hello, " + req.Params->Arguments["who"] + " & co");
  });
  // Asks for input and sets no messages, which is the valid form of an unfinished result.
  s.AddPrompt(prompt("ask", ""), [](const base::Context&, const ServerRequest<GetPromptParams>&)
                                     -> base::Result<std::shared_ptr<GetPromptResult>> {
    auto r = std::make_shared<GetPromptResult>();
    r->InputRequests = askForName();
    return r;
  });
  // Sets messages and input requests together. The server must refuse this mix, and
  // ClassicTranscript expects error -32603 for it.
  s.AddPrompt(prompt("both", ""), [](const base::Context&, const ServerRequest<GetPromptParams>&)
                                      -> base::Result<std::shared_ptr<GetPromptResult>> {
    auto r = textPrompt("", "hi");
    r->InputRequests = askForName();
    return r;
  });

  auto resource = [](std::string uri, std::string name, std::string mime) {
    auto r = std::make_shared<Resource>();
    r->URI = std::move(uri);
    r->Name = std::move(name);
    r->MIMEType = std::move(mime);
    return r;
  };
  // Contents without URI and MIME type get the requested URI and the
  // registered type; a handler's own values are kept. A handler that knows
  // nothing of a URI its template matched answers like an unknown URI.
  auto echo = [](const base::Context&, const ServerRequest<ReadResourceParams>& req)
      -> base::Result<std::shared_ptr<ReadResourceResult>> {
    if (req.Params->URI.ends_with("/gone")) return base::Unexpected(ResourceNotFoundError(req.Params->URI));
    if (req.Params->URI.ends_with("/own")) {
      auto r = contents("file:///elsewhere", "own");
      r->Contents->front()->MIMEType = "text/html";
      return r;
    }
    return contents("", "read " + req.Params->URI);
  };
  s.AddResource(resource("file:///readme", "readme", "text/plain"), echo);
  s.AddResource(resource("file:///own", "own", "text/plain"), echo);
  // The handler succeeds but leaves Contents unset, and the server has to turn that into an error
  // instead of sending a result without contents.
  s.AddResource(resource("file:///nil", "nil", ""), [](const base::Context&, const ServerRequest<ReadResourceParams>&)
                                                        -> base::Result<std::shared_ptr<ReadResourceResult>> {
    return std::make_shared<ReadResourceResult>();
  });
  auto tmpl = [](std::string text, std::string mime) {
    auto t = std::make_shared<ResourceTemplate>();
    t->URITemplate = std::move(text);
    t->Name = "t";
    t->MIMEType = std::move(mime);
    return t;
  };
  s.AddResourceTemplate(tmpl("file:///{+path}", "application/octet-stream"), echo);
  s.AddResourceTemplate(tmpl("file:///logs/{day}", "text/x-log"), echo);
}

// One exchange: the line to send and the complete reply line expected for it.
struct step {
  std::string send;
  std::string want;
};

// Steps share one session and run in order. The comparison covers the whole line, so member order
// and escaping count as well as values. A mismatch is recorded with the sent line as its trace,
// and the remaining steps still run.
void runSteps(runningServer& rs, const std::vector<step>& steps) {
  for (const step& st : steps) {
    SCOPED_TRACE(st.send);
    EXPECT_EQ(rs.Roundtrip(st.send), st.want);
  }
}

// The id and params are pasted in as raw JSON and the method is quoted without escaping, so
// callers must pass valid text: id 1 is "1", a string id would need its own quotes. Empty params
// leave the member out altogether, which is how the plain list requests are made.
std::string call(std::string_view id, std::string_view method, std::string_view params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + "\"";
  if (!params.empty()) line += R"(,"params":)" + std::string(params);
  return line + "}";
}

// Takes the result as raw JSON, so the caller fixes the member order that runSteps compares.
std::string reply(std::string_view id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" + std::string(result) + "}";
}

// Like reply, but with an "error" member, whose code, message and optional data the caller writes
// out as raw JSON.
std::string failure(std::string_view id, std::string_view error) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":)" + std::string(error) + "}";
}

// Plays one handshaken session in which results carry no "resultType" and no server info. The
// features are registered before Start, so that no list_changed notification mixes with the
// replies.
TEST(PromptsAndResources, ClassicTranscript) {
  ServerOptions opts;
  opts.PageSize = 2;
  runningServer rs(opts);
  registerFeatures(rs.server());
  rs.Start();
  rs.Handshake();
  const std::string after_both = encodeCursor("both").value();
  const std::string after_own = encodeCursor("file:///own").value();
  runSteps(
      rs,
      {
          {call("1", "prompts/list"),
           reply("1", R"({"ttlMs":0,"cacheScope":"public","nextCursor":")" + after_both +
                          R"(","prompts":[{"name":"ask"},{"name":"both"}]})")},
          {call("2", "prompts/list", R"({"cursor":")" + after_both + R"("})"),
           reply("2",
                 R"({"ttlMs":0,"cacheScope":"public","prompts":[{"arguments":[{"name":"who","required":true}],"description":"Greets someone","name":"greet"}]})")},
          {call("3", "prompts/get", R"({"name":"greet","arguments":{"who":"<Ada>"}})"),
           reply("3",
                 R"({"description":"A greeting","messages":[{"content":{"type":"text","text":"Hello, \u003cAda\u003e \u0026 co"},"role":"user"}]})")},
          {call("4", "prompts/get", R"({"name":"no\"such"})"),
           failure("4", R"({"code":-32602,"message":"unknown prompt \"no\\\"such\""})")},
          {call("5", "prompts/get", R"({"name":"both"})"),
           failure("5", R"({"code":-32603,"message":"server bug: result has both content and inputRequests"})")},
          {call("6", "resources/list"),
           reply("6", R"({"ttlMs":0,"cacheScope":"public","nextCursor":")" + after_own +
                          R"(","resources":[{"name":"nil","uri":"file:///nil"},{"mimeType":"text/plain","name":"own","uri":"file:///own"}]})")},
          {call("7", "resources/list", R"({"cursor":")" + after_own + R"("})"),
           reply("7", R"({"ttlMs":0,"cacheScope":"public","resources":[{"mimeType":"text/plain","name":"readme","uri":"file:///readme"}]})")},
          {call("8", "resources/templates/list"),
           reply("8",
                 R"({"ttlMs":0,"cacheScope":"public","resourceTemplates":[{"mimeType":"text/x-log","name":"t","uriTemplate":"file:///logs/{day}"},{"mimeType":"application/octet-stream","name":"t","uriTemplate":"file:///{+path}"}]})")},
          {call("9", "resources/templates/list", R"({"cursor":"not base64"})"),
           failure("9", R"({"code":-32602,"message":"invalid params"})")},
          {call("10", "resources/read", R"({"uri":"file:///readme"})"),
           reply("10", R"({"ttlMs":0,"cacheScope":"public","contents":[{"uri":"file:///readme","mimeType":"text/plain","text":"read file:///readme"}]})")},
          {call("11", "resources/read", R"({"uri":"file:///own"})"),
           reply("11", R"({"ttlMs":0,"cacheScope":"public","contents":[{"uri":"file:///elsewhere","mimeType":"text/html","text":"own"}]})")},
          // Both templates match; the one whose text sorts first wins.
          {call("12", "resources/read", R"({"uri":"file:///logs/monday"})"),
           reply("12", R"({"ttlMs":0,"cacheScope":"public","contents":[{"uri":"file:///logs/monday","mimeType":"text/x-log","text":"read file:///logs/monday"}]})")},
          {call("13", "resources/read", R"({"uri":"file:///logs/a/b"})"),
           reply("13", R"({"ttlMs":0,"cacheScope":"public","contents":[{"uri":"file:///logs/a/b","mimeType":"application/octet-stream","text":"read file:///logs/a/b"}]})")},
          {call("14", "resources/read", R"({"uri":"mem://x\u0001"})"),
           failure("14", R"({"code":-32602,"message":"Resource not found","data":{"uri":"mem://x\u0001"}})")},
          {call("15", "resources/read", R"({"uri":"file:///nil"})"),
           failure("15", R"({"code":0,"message":"reading resource file:///nil: read handler returned nil information"})")},
          {call("16", "resources/read", R"({"uri":"file:///logs/gone"})"),
           failure("16", R"({"code":-32602,"message":"Resource not found","data":{"uri":"file:///logs/gone"}})")},
      });
}

// There is no Handshake here: each request names its protocol version in "_meta", and that alone
// selects results with a "resultType" and server info.
TEST(PromptsAndResources, NewProtocolResultKinds) {
  runningServer rs;
  registerFeatures(rs.server());
  rs.Start();
  // Opens the result object and closes only "_meta", so each expected text goes on with a comma
  // and supplies the final brace. The template listing cannot use it, because there "resultType"
  // is written before "_meta".
  const std::string meta = R"({"_meta":{)" + kServerInfo + "}";
  // The prompt "ask" yields "input_required" with "messages":null, while finished results say
  // "complete". The empty cursor in the last step asks for the first page, just as a missing one
  // does.
  runSteps(rs, {
                   {call("1", "prompts/get", "{" + kNewMeta + R"(,"name":"ask"})"),
                    reply("1", meta + R"(,"messages":null,"resultType":"input_required","inputRequests":{"name":{"method":"elicitation/create","params":{"mode":"form","message":"Your name?"}}}})")},
                   {call("2", "prompts/get", "{" + kNewMeta + R"(,"name":"greet","arguments":{"who":"Bo"}})"),
                    reply("2", meta + R"(,"description":"A greeting","messages":[{"content":{"type":"text","text":"Hello, Bo \u0026 co"},"role":"user"}],"resultType":"complete"})")},
                   {call("3", "resources/read", "{" + kNewMeta + R"(,"uri":"file:///logs/x"})"),
                    reply("3", meta + R"(,"ttlMs":0,"cacheScope":"public","contents":[{"uri":"file:///logs/x","mimeType":"text/x-log","text":"read file:///logs/x"}],"resultType":"complete"})")},
                   {call("4", "resources/templates/list", "{" + kNewMeta + R"(,"cursor":""})"),
                    reply("4", R"({"resultType":"complete","_meta":{)" + kServerInfo +
                                   R"(},"ttlMs":0,"cacheScope":"public","resourceTemplates":[{"mimeType":"text/x-log","name":"t","uriTemplate":"file:///logs/{day}"},{"mimeType":"application/octet-stream","name":"t","uriTemplate":"file:///{+path}"}]})")},
               });
}

// An empty registry must be listed as [] and not as null or an error, in both result shapes. Only
// the first request carries kNewMeta; the others get the classic form although no handshake took
// place.
TEST(PromptsAndResources, EmptyRegistries) {
  runningServer rs;
  rs.Start();
  runSteps(rs, {
                   {call("1", "prompts/list", "{" + kNewMeta + "}"),
                    reply("1", R"({"resultType":"complete","_meta":{)" + kServerInfo +
                                   R"(},"ttlMs":0,"cacheScope":"public","prompts":[]})")},
                   {call("2", "resources/list"), reply("2", R"({"ttlMs":0,"cacheScope":"public","resources":[]})")},
                   {call("3", "resources/templates/list"),
                    reply("3", R"({"ttlMs":0,"cacheScope":"public","resourceTemplates":[]})")},
                   {call("4", "prompts/get", R"({"name":"any"})"),
                    failure("4", R"({"code":-32602,"message":"unknown prompt \"any\""})")},
                   {call("5", "resources/read", R"({"uri":"file:///a"})"),
                    failure("5", R"({"code":-32602,"message":"Resource not found","data":{"uri":"file:///a"}})")},
               });
}

// Pins the order of the checks: params are validated before the server looks for a completion
// handler. A request without "ref" therefore gets -32602 even where no handler exists, and only a
// valid one gets as far as -32601.
TEST(Complete, ValidationAndHandler) {
  const std::string no_ref = R"({"argument":{"name":"a","value":""}})";
  const std::string no_name = R"({"ref":{"type":"ref/prompt","name":"greet"},"argument":{"name":"","value":"x"}})";
  const std::string valid = R"({"ref":{"type":"ref/prompt","name":"greet"},"argument":{"name":"who","value":"A"}})";
  {
    SCOPED_TRACE("no completion handler");
    runningServer rs;
    rs.Start();
    rs.Handshake();
    runSteps(rs, {
                     {call("1", "completion/complete", no_ref),
                      failure("1", R"({"code":-32602,"message":"invalid params: missing required 'ref' field"})")},
                     {call("2", "completion/complete", no_name),
                      failure("2", R"({"code":-32602,"message":"invalid params: missing required 'argument.name' field"})")},
                     {call("3", "completion/complete", valid),
                      failure("3", R"({"code":-32601,"message":"method not found: \"completion/complete\""})")},
                 });
  }
  {
    SCOPED_TRACE("with a completion handler");
    ServerOptions opts;
    // The handler extends the typed value, so "A" in the valid request gives "A" + "da" = "Ada"
    // and "A" + "l" = "Al". It reads Argument without checks of its own, since the malformed
    // request is refused before it.
    opts.CompletionHandler = [](const base::Context&, const ServerRequest<CompleteParams>& req)
        -> base::Result<std::shared_ptr<CompleteResult>> {
      auto r = std::make_shared<CompleteResult>();
      r->Completion.Values = {req.Params->Argument.Value + "da", req.Params->Argument.Value + "l"};
      r->Completion.HasMore = true;
      return r;
    };
    runningServer rs(opts);
    rs.Start();
    rs.Handshake();
    runSteps(rs, {
                     {call("1", "completion/complete", valid),
                      reply("1", R"({"completion":{"hasMore":true,"values":["Ada","Al"]}})")},
                     {call("2", "completion/complete", no_ref),
                      failure("2", R"({"code":-32602,"message":"invalid params: missing required 'ref' field"})")},
                 });
  }
}

// The handler calls back into the server that is running it. If a lock on the prompt registry were
// held during the handler call, this test would hang.
TEST(PromptsAndResources, HandlersMayUseTheServer) {
  runningServer rs;
  Server& s = rs.server();
  s.AddPrompt(std::make_shared<Prompt>(Prompt{.Name = "grow"}),
              [&s](const base::Context& ctx, const ServerRequest<GetPromptParams>& req)
                  -> base::Result<std::shared_ptr<GetPromptResult>> {
                // Registering and listing from inside a handler.
                auto p = std::make_shared<Prompt>();
                p->Name = "grown";
                s.AddPrompt(p, [](const base::Context&, const ServerRequest<GetPromptParams>&)
                                   -> base::Result<std::shared_ptr<GetPromptResult>> { return textPrompt("", ""); });
                // Goes straight to the feature set, without a message to the client. The null
                // params stand for a request without a cursor, which gives the first page.
                auto list = detail::featuresOf(s).listPrompts(ctx, ServerRequest<ListPromptsParams>(req.Session, nullptr));
                if (!list) return base::Unexpected(list.error());
                // The text is the number of prompts listed: "grow" itself and the just added
                // "grown" make 2, so a registration is visible at once within the same handler
                // call.
                return textPrompt("", std::to_string((*list)->Prompts->size()));
              });
  rs.Start();
  rs.Handshake();
  // Uses Send and two Recv calls because this request causes two lines: its reply and the
  // list_changed notification for the new prompt. Their order is not fixed, hence the unordered
  // match below.
  rs.client().Send(call("1", "prompts/get", R"({"name":"grow"})"));
  std::vector<std::string> lines = {rs.client().Recv(), rs.client().Recv()};
  EXPECT_THAT(lines, UnorderedElementsAre(
                         reply("1", R"({"messages":[{"content":{"type":"text","text":"2"},"role":"user"}]})"),
                         R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed","params":{}})"));
}

TEST(ReadResource, InputRequestsSkipTheContentsChecks) {
  // A classic session gets no result kind; the fallback around the handler
  // still needs the input requests back.
  runningServer rs;
  rs.server().AddResource(std::make_shared<Resource>(Resource{.Name = "r", .URI = "file:///ask"}),
                          [](const base::Context&, const ServerRequest<ReadResourceParams>&)
                              -> base::Result<std::shared_ptr<ReadResourceResult>> {
                            auto r = std::make_shared<ReadResourceResult>();
                            r->InputRequests = askForName();
                            r->RequestState = "s1";
                            return r;
                          });
  rs.Start();
  rs.Handshake();
  // Confirms that registering before Start has left no notification waiting.
  EXPECT_THAT(rs.Sync(), ::testing::IsEmpty());
  auto params = std::make_shared<ReadResourceParams>();
  params->URI = "file:///ask";
  // A request needs a session, and the handshake above provides it; at(0) would throw if there
  // were none.
  const ServerRequest<ReadResourceParams> req(rs.server().Sessions().at(0), params);
  // readResource returns a task, so SyncWait runs it to its end on this thread before the result
  // is examined.
  auto res = base::SyncWait(detail::featuresOf(rs.server()).readResource(base::Context(), req));
  ASSERT_TRUE(res) << res.error().Text();
  // The handler's state must survive unchanged, while the cache scope "public" is filled in by the
  // server, as the handler never sets it. The result kind stays empty because this session is a
  // classic one.
  EXPECT_EQ((*res)->RequestState, "s1");
  EXPECT_EQ((*res)->CacheScope, "public");
  EXPECT_EQ((*res)->ResultType(), "");
}

// A template has to match the whole URI, so a prefix such as the "x" in xfile: fails. A plain
// {day} stops at "/" and "?", {+path} takes slashes, and {?limit} matches "?limit=5" including the
// question mark. A malformed template matches nothing, not even its own text.
TEST(ServerResourceTemplate, Matches) {
  struct row {
    std::string tmpl;
    std::string uri;
    bool want;
  };
  const std::vector<row> rows = {
      {"file:///logs/{day}", "file:///logs/monday", true},
      {"file:///logs/{day}", "file:///logs/a/b", false},
      {"file:///logs/{day}", "xfile:///logs/monday", false},
      {"file:///logs/{day}", "file:///logs/monday?x", false},
      {"file:///{+path}", "file:///a/b/c", true},
      {"db://{table}{?limit}", "db://users?limit=5", true},
      {"file:///{unclosed", "file:///{unclosed", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.tmpl + " " + r.uri);
    // The handler is null because matching looks only at the template.
    detail::serverResourceTemplate t{std::make_shared<ResourceTemplate>(ResourceTemplate{.URITemplate = r.tmpl}), nullptr};
    EXPECT_EQ(t.Matches(r.uri), r.want);
  }
}

// Unusable definitions end the process at registration instead of being returned as errors. Each
// statement runs in its own child process, so the server here stays usable for the next one.
TEST(RegistrationDeathTest, UnusableDefinitionsAbort) {
  // The threadsafe style starts the test binary afresh for each death check instead of only
  // forking, which matters in a program that runs threads. GoogleTest restores its flags after a
  // test, so each death test sets this itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Never runs here. It is passed so that a missing handler cannot be the reason for the abort
  // where the URI or the template is under test.
  auto read_nothing = [](const base::Context&, const ServerRequest<ReadResourceParams>&)
      -> base::Result<std::shared_ptr<ReadResourceResult>> { return nullptr; };
  Server s(testImpl(), nullptr);
  // Both arguments are null, and the message shows that the prompt is checked before the handler.
  EXPECT_DEATH(s.AddPrompt(nullptr, nullptr), "AddPrompt: nil prompt");
  EXPECT_DEATH(s.AddPrompt(std::make_shared<Prompt>(Prompt{.Name = "p"}), nullptr), "AddPrompt \"p\": nil handler");
  EXPECT_DEATH(s.AddResource(std::make_shared<Resource>(Resource{.URI = "relative/path"}), read_nothing),
               "AddResource: resource URI \"relative/path\" is not absolute");
  // The expected text is a regular expression, so the brace is escaped. It stops after the colon
  // and leaves the parser's own wording open.
  EXPECT_DEATH(s.AddResourceTemplate(std::make_shared<ResourceTemplate>(ResourceTemplate{.URITemplate = "x://{a"}),
                                     read_nothing),
               "AddResourceTemplate: invalid URI template \"x://\\{a\": ");
}

TEST(Registration, AnnouncesTheChange) {
  runningServer rs;
  rs.Start();
  rs.Handshake();
  // Establishes that the session is quiet, so that the lines received below can only come from the
  // registrations.
  EXPECT_THAT(rs.Sync(), ::testing::IsEmpty());
  auto read_nothing = [](const base::Context&, const ServerRequest<ReadResourceParams>&)
      -> base::Result<std::shared_ptr<ReadResourceResult>> { return nullptr; };
  const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed","params":{}})";
  rs.server().AddResource(std::make_shared<Resource>(Resource{.URI = "file:///a"}), read_nothing);
  // Each notification is taken before the next registration, which ties every one of them to a
  // single change.
  EXPECT_EQ(rs.client().Recv(), changed);
  rs.server().AddResourceTemplate(std::make_shared<ResourceTemplate>(ResourceTemplate{.URITemplate = "file:///{x}"}),
                                  read_nothing);
  // Templates have no notification of their own; a new one is announced as a change of the
  // resource list.
  EXPECT_EQ(rs.client().Recv(), changed);
  // Registering again under the same key replaces the entry.
  rs.server().AddResource(std::make_shared<Resource>(Resource{.Name = "again", .URI = "file:///a"}), read_nothing);
  EXPECT_EQ(rs.client().Recv(), changed);
  EXPECT_EQ(rs.Roundtrip(call("1", "resources/list")),
            reply("1", R"({"ttlMs":0,"cacheScope":"public","resources":[{"name":"again","uri":"file:///a"}]})"));
  EXPECT_EQ(detail::capabilities(rs.server())->Resources->ListChanged, true);
}

// switchedBehaviour runs a session and reports whether both switches are
// in effect (on standard error, and as its result).
bool switchedBehaviour() {
  // The code is -32002 only with its switch set; the other tests in this process see -32602 for an
  // unknown resource.
  bool ok = CodeResourceNotFound == -32002;
  runningServer rs;
  rs.Start();
  rs.Handshake();
  // The completion request lacks "ref". With validation on it would get -32602, as in
  // Complete.ValidationAndHandler; with validation off it gets through to the check for a handler
  // and fails with -32601.
  const std::vector<step> steps = {
      {call("1", "resources/read", R"({"uri":"file:///a"})"),
       failure("1", R"({"code":-32002,"message":"Resource not found","data":{"uri":"file:///a"}})")},
      {call("2", "completion/complete", R"({"argument":{"name":"a","value":""}})"),
       failure("2", R"({"code":-32601,"message":"method not found: \"completion/complete\""})")},
  };
  // Mismatches are printed and collected in ok instead of using EXPECT macros, because this runs
  // in the child of a death test, where the parent sees only the exit code and standard error.
  for (const step& st : steps) {
    std::string got = rs.Roundtrip(st.send);
    if (got != st.want) {
      std::fprintf(stderr, "got %s\n", got.c_str());
      ok = false;
    }
  }
  (void)rs.Finish();
  std::fprintf(stderr, ok ? "switched\n" : "not switched\n");
  return ok;
}

// The switches are read once per process, so their effect is seen in a
// fresh copy of this binary started with them set.
TEST(SwitchesDeathTest, ResourceNotFoundCodeAndCompletionValidation) {
  // Essential here and not just a precaution: a plain fork would inherit the switches that this
  // process has already read, whereas the threadsafe style starts the binary again and reads them
  // anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Must come before EXPECT_EXIT so that the child inherits the variable. The value is a
  // comma-separated list of name=value settings.
  ASSERT_EQ(setenv("TAVRINDEBUG", "customresnotfounderrcode=1,disablecompleteparamsvalidation=1", 1), 0);
  // The exit code carries the verdict, 0 when both switches took effect.
  EXPECT_EXIT(std::exit(switchedBehaviour() ? 0 : 1), ::testing::ExitedWithCode(0), "switched");
  // Keeps the setting from reaching child processes that later tests start.
  unsetenv("TAVRINDEBUG");
}

}  // namespace
}  // namespace tavrin
