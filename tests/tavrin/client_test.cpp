/*
 * Runs this engine's client against its own server over the in-memory transport and, where the
 * other end must refuse or fall silent, against a scripted server. Handlers on both sides record
 * into an events log, counters or one-shot events, and the tests wait on these because
 * notifications arrive in their own time. What the handlers capture is declared before the
 * clientPair, whose destructor ends the sessions that call them. Many tests run once for each
 * protocol: the new one opens with discovery and carries its version in every request, the classic
 * one opens with an initialize handshake.
 */
#include <tavrin/client_session.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tavrin/base/coro.h>
#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/binding.h>
#include <tavrin/client.h>
#include <tavrin/content.h>
#include <tavrin/memory_transport.h>
#include "notify.h"
#include "server_parts.h"
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/methods.h>
#include <tavrin/server.h>
#include <tavrin/session.h>
#include "client_pair.h"

namespace tavrin {
namespace {

using testing::clientPair;
using testing::waitFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const base::Context kBg;

// ---- helpers ----

std::shared_ptr<CallToolResult> textResult(std::string text) {
  // Builds a result with a single text block, the shape that textOf reads back.
  auto r = std::make_shared<CallToolResult>();
  r->Content = ContentList{std::make_shared<Content>(TextContent(std::move(text)))};
  return r;
}

// Gives the first block's text and ignores later ones. An absent or empty list, a null first block
// and a block of another kind all give "", so a test comparing with "" can't tell these apart.
std::string textOf(const std::optional<ContentList>& content) {
  if (!content || content->empty() || !content->front()) return "";
  const auto* t = content->front()->As<TextContent>();
  return t ? t->Text : "";
}

// The input schema accepts any object, so arguments such as {"x":[1]} pass and a test has only the
// name to choose.
std::shared_ptr<Tool> toolNamed(std::string name) {
  auto t = std::make_shared<Tool>();
  t->Name = std::move(name);
  t->InputSchema = AnyValue::Raw(R"({"type":"object"})");
  return t;
}

// Stands in for a handler, as do the two below, where a test registers a feature only to list it
// or to cause a change notification.
base::Result<std::shared_ptr<CallToolResult>> noTool(const base::Context&, const ServerRequest<CallToolParamsRaw>&) {
  return textResult("");
}
base::Result<std::shared_ptr<GetPromptResult>> noPrompt(const base::Context&, const ServerRequest<GetPromptParams>&) {
  return std::make_shared<GetPromptResult>();
}
base::Result<std::shared_ptr<ReadResourceResult>> noRead(const base::Context&, const ServerRequest<ReadResourceParams>&) {
  return std::make_shared<ReadResourceResult>();
}

// Bad text is recorded as a test failure and gives a default value, so the caller goes on instead
// of reading an empty result.
json::Value parsed(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Keeps the order of the list, which the tests compare exactly. An absent list gives no names, the
// same as an empty one; the items themselves must not be null.
template <class T>
std::vector<std::string> namesOf(const std::optional<std::vector<std::shared_ptr<T>>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& item : *list) out.push_back(item->Name);
  }
  return out;
}

// events collects what handlers saw, for a test to wait on.
class events {
 public:
  void Add(std::string what) {
    // Recorded under the lock, so a waiter can't miss an event that arrives between its check and
    // its sleep.
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  // WaitFor waits until what has been seen (a hang guard, not a timing check).
  bool WaitFor(const std::string& what) {
    // The whole list is searched for an exact match, so an event recorded before the wait began
    // counts too. Nothing is used up: one event satisfies any number of waits for the same text.
    // After 20 seconds without it the result is false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return std::find(seen_.begin(), seen_.end(), what) != seen_.end(); });
  }
  std::vector<std::string> Seen() {
    // Returns a copy made under the lock, as handlers may still be adding.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The argument record of the echo tool: CallTool takes any record.
struct cityArgs {
  std::string City;
};
// Maps City to the key "city", so that cityArgs{"Topeka"} is written as {"city":"Topeka"}.
constexpr auto JSONFields(json::Tag<cityArgs>) { return json::Fields(json::Field("city", &cityArgs::City)); }

// The two protocols under test. The first has no initialize handshake, the second has one, and
// much of what the tests expect turns on which is spoken.
constexpr std::string_view kNew = "2026-07-28";
constexpr std::string_view kClassic = "2025-06-18";

// ---- every method of the server table ----

// featuredServer registers one of each feature and records what reached it.
struct featuredServer {
  // The handlers capture this object, so it must outlive the server. The log has its own lock; the
  // two strings have none and are read only after the echo call that wrote them has returned.
  events seen;
  std::string echoMetaVersion;  // the request's own "_meta" version, as the tool saw it
  std::string echoClientName;

  ServerOptions options() {
    ServerOptions o;
    o.CompletionHandler = [](const base::Context&, const ServerRequest<CompleteParams>& req)
        -> base::Result<std::shared_ptr<CompleteResult>> {
      auto r = std::make_shared<CompleteResult>();
      // Adds 1 to what was typed, so "yo" completes to "yo1" and the test can tell that the
      // argument arrived.
      r->Completion.Values = std::vector<std::string>{req.Params->Argument.Value + "1"};
      return r;
    };
    o.SubscribeHandler = [this](const base::Context&, const ServerRequest<SubscribeParams>& req) {
      seen.Add("subscribe " + req.Params->URI);
      return base::Error();
    };
    o.UnsubscribeHandler = [this](const base::Context&, const ServerRequest<UnsubscribeParams>& req) {
      seen.Add("unsubscribe " + req.Params->URI);
      return base::Error();
    };
    o.ProgressNotificationHandler = [this](const base::Context&, const ServerRequest<ProgressNotificationParams>& r) {
      // The token is written as JSON, so a string token keeps its quotes: tok is recorded as
      // progress "tok".
      seen.Add("progress " + json::Marshal(r.Params->ProgressToken).value_or(""));
    };
    o.RootsListChangedHandler = [this](const base::Context&, const ServerRequest<RootsListChangedParams>&) {
      seen.Add("roots changed");
    };
    o.InitializedHandler = [this](const base::Context&, const ServerRequest<InitializedParams>&) {
      seen.Add("initialized");
    };
    return o;
  }

  void addTo(Server& s) {
    // Returns the raw argument text as its result, which lets the test see exactly how the client
    // wrote the arguments.
    s.AddTool(toolNamed("echo"), [this](const base::Context&, const ServerRequest<CallToolParamsRaw>& req)
                                     -> base::Result<std::shared_ptr<CallToolResult>> {
      // The version is taken from the request's own metadata, not from the session. A classic
      // request carries none there, which gives "".
      echoMetaVersion = decodeMetaValue<std::string>(req.Params->Meta, kMetaProtocolVersion).value_or("");
      auto info = req.ClientInfo();
      echoClientName = info ? info->Name : "";
      return textResult(std::string(req.Params->Arguments.view()));
    });
    auto prompt = std::make_shared<Prompt>();
    prompt->Name = "greet";
    s.AddPrompt(prompt, [](const base::Context&, const ServerRequest<GetPromptParams>& req)
                            -> base::Result<std::shared_ptr<GetPromptResult>> {
      auto r = std::make_shared<GetPromptResult>();
      auto m = std::make_shared<PromptMessage>();
      m->Role = "user";
      // The greeting needs the argument name: the value "you" gives "hello you".
      m->Content = std::make_shared<Content>(TextContent("hello " + req.Params->Arguments.at("name")));
      r->Messages.emplace({m});
      return r;
    });
    auto resource = std::make_shared<Resource>();
    resource->URI = "file:///readme";
    resource->Name = "readme";
    s.AddResource(resource, [](const base::Context&, const ServerRequest<ReadResourceParams>& req)
                                -> base::Result<std::shared_ptr<ReadResourceResult>> {
      auto r = std::make_shared<ReadResourceResult>();
      auto c = std::make_shared<ResourceContents>();
      c->URI = req.Params->URI;
      c->Text = "read me";
      r->Contents.emplace({c});
      return r;
    });
    // A template is listed apart from the plain resources, so the test expects readme in one list
    // and logs in the other.
    auto tmpl = std::make_shared<ResourceTemplate>();
    tmpl->URITemplate = "file:///logs/{day}";
    tmpl->Name = "logs";
    s.AddResourceTemplate(tmpl, [](const base::Context&, const ServerRequest<ReadResourceParams>&)
                                    -> base::Result<std::shared_ptr<ReadResourceResult>> {
      return std::make_shared<ReadResourceResult>();
    });
  }
};

// Goes through the client session's calls one by one under each protocol. Where the two differ,
// the checks branch on is_new; the rest must look the same to the caller.
TEST(ClientServerTest, EveryServerMethodInBothProtocols) {
  for (std::string_view version : {kNew, kClassic}) {
    SCOPED_TRACE(version);
    const bool is_new = version == kNew;
    featuredServer f;
    // Handlers in the options go in when the server is made, while tools, prompts and resources
    // are added to it afterwards. Both are done before the client connects.
    clientPair pair(f.options());
    f.addTo(pair.server());
    ClientOptions copts;
    copts.ProtocolVersion = std::string(version);
    auto connected = pair.Connect(copts);
    ASSERT_TRUE(connected) << connected.error().Text();
    ClientSession& s = *pair.session;
    // A version asked for by name is the one spoken, as this server knows both.
    EXPECT_EQ(s.ProtocolVersion(), version);
    ASSERT_TRUE(s.InitializeResult());
    ASSERT_TRUE(s.InitializeResult()->ServerInfo);
    EXPECT_EQ(s.InitializeResult()->ServerInfo->Name, "test-server");

    // What the server learned of the client: its version, identity and
    // capabilities (roots; only the classic protocol announces changes).
    auto init = pair.serverSession->InitializeParams();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->ProtocolVersion, version);
    ASSERT_TRUE(init->ClientInfo);
    EXPECT_EQ(init->ClientInfo->Name, "test-client");
    ASSERT_TRUE(init->Capabilities && init->Capabilities->RootsV2);
    EXPECT_EQ(init->Capabilities->RootsV2->ListChanged, !is_new);
    if (is_new) {
      EXPECT_FALSE(pair.serverSession->hasInitialized());  // no handshake at all
      ASSERT_TRUE(s.DiscoverResult());
      // Discovery tells the client which versions the server speaks; here that is this engine's
      // own full list.
      EXPECT_EQ(s.DiscoverResult()->SupportedVersions, supportedProtocolVersions);
    } else {
      // The client's notification may still be on its way when Connect returns, so it is waited
      // for, not just looked up.
      EXPECT_TRUE(f.seen.WaitFor("initialized"));
      EXPECT_FALSE(s.DiscoverResult());
      // The classic protocol has no discovery: asking for it is an error, and there is no stored
      // result either.
      EXPECT_TRUE(base::Is(s.Discover(kBg).error(), jsonrpc2::ErrMethodNotFound));
    }

    auto tools = s.ListTools(kBg);
    ASSERT_TRUE(tools) << tools.error().Text();
    EXPECT_THAT(namesOf((*tools)->Tools), ElementsAre("echo"));

    // Params are written by the standard writer, HTML-safe.
    auto called = s.CallTool(kBg, "echo", parsed(R"({"x":[1,"<&>"]})"));
    ASSERT_TRUE(called) << called.error().Text();
    EXPECT_EQ(textOf((*called)->Content), R"({"x":[1,"\u003c\u0026\u003e"]})");
    // In the new protocol each request states its version; in the classic one it was agreed once
    // in the handshake.
    EXPECT_EQ(f.echoMetaVersion, is_new ? version : "");
    EXPECT_EQ(f.echoClientName, "test-client");
    // A typed record is accepted where a parsed value was given before, and reaches the tool as
    // the same kind of JSON object.
    called = s.CallTool(kBg, "echo", cityArgs{"Topeka"});
    ASSERT_TRUE(called) << called.error().Text();
    EXPECT_EQ(textOf((*called)->Content), R"({"city":"Topeka"})");

    auto prompts = s.ListPrompts(kBg);
    ASSERT_TRUE(prompts);
    EXPECT_THAT(namesOf((*prompts)->Prompts), ElementsAre("greet"));
    auto gp = std::make_shared<GetPromptParams>();
    gp->Name = "greet";
    gp->Arguments["name"] = "you";
    auto prompt = s.GetPrompt(kBg, gp);
    ASSERT_TRUE(prompt) << prompt.error().Text();
    ASSERT_TRUE((*prompt)->Messages && (*prompt)->Messages->size() == 1);
    EXPECT_EQ(prompt.value()->Messages->front()->Content->As<TextContent>()->Text, "hello you");

    auto resources = s.ListResources(kBg);
    ASSERT_TRUE(resources);
    EXPECT_THAT(namesOf((*resources)->Resources), ElementsAre("readme"));
    auto templates = s.ListResourceTemplates(kBg);
    ASSERT_TRUE(templates);
    EXPECT_THAT(namesOf((*templates)->ResourceTemplates), ElementsAre("logs"));
    auto rp = std::make_shared<ReadResourceParams>();
    rp->URI = "file:///readme";
    auto read = s.ReadResource(kBg, rp);
    ASSERT_TRUE(read) << read.error().Text();
    ASSERT_TRUE((*read)->Contents && (*read)->Contents->size() == 1);
    EXPECT_EQ((*read)->Contents->front()->Text, "read me");

    auto cp = std::make_shared<CompleteParams>();
    cp->Ref = std::make_shared<CompleteReference>();
    cp->Ref->Type = "ref/prompt";
    cp->Ref->Name = "greet";
    // Two values, the argument's name and what has been typed so far. The handler above reads only
    // the second.
    cp->Argument = {"name", "yo"};
    auto completed = s.Complete(kBg, cp);
    ASSERT_TRUE(completed) << completed.error().Text();
    EXPECT_EQ((*completed)->Completion.Values, std::vector<std::string>{"yo1"});

    // The methods the new protocol dropped: sent, and refused there.
    base::Error pinged = s.Ping(kBg);
    auto sub = std::make_shared<SubscribeParams>();
    sub->URI = "file:///readme";
    base::Error subscribed = s.Subscribe(kBg, sub);
    auto unsub = std::make_shared<UnsubscribeParams>();
    unsub->URI = "file:///readme";
    base::Error unsubscribed = s.Unsubscribe(kBg, unsub);
    // The three calls are made the same way in both protocols and judged afterwards. In the new
    // one each returns a method-not-found error, and the session stays usable for the calls that
    // follow.
    if (is_new) {
      EXPECT_TRUE(base::Is(pinged, jsonrpc2::ErrMethodNotFound)) << pinged.Text();
      EXPECT_TRUE(base::Is(subscribed, jsonrpc2::ErrMethodNotFound)) << subscribed.Text();
      EXPECT_TRUE(base::Is(unsubscribed, jsonrpc2::ErrMethodNotFound)) << unsubscribed.Text();
    } else {
      EXPECT_FALSE(pinged) << pinged.Text();
      EXPECT_FALSE(subscribed) << subscribed.Text();
      EXPECT_FALSE(unsubscribed) << unsubscribed.Text();
      // A superset is enough, because the log also holds "initialized" from the handshake.
      EXPECT_THAT(f.seen.Seen(), ::testing::IsSupersetOf({"subscribe file:///readme", "unsubscribe file:///readme"}));
    }

    // The log level: a method of its own, or carried by the next request.
    ASSERT_FALSE(s.SetLoggingLevel(kBg, "debug"));
    // In the new protocol setting the level sends no request by itself. The server learns it from
    // the next one, so a list call is made before its state is read.
    if (is_new) {
      ASSERT_TRUE(s.ListTools(kBg));
    }
    EXPECT_EQ(pair.serverSession->State().LogLevel, "debug");

    auto progress = std::make_shared<ProgressNotificationParams>();
    progress->ProgressToken = json::Value("tok");
    progress->Progress = 0.5;
    ASSERT_FALSE(s.NotifyProgress(kBg, progress));
    // A notification has no reply to wait for, so the handler's record is the sign that it
    // arrived.
    EXPECT_TRUE(f.seen.WaitFor(R"(progress "tok")"));

    // Roots: announced in the classic protocol, asked for by the server.
    auto root = std::make_shared<Root>();
    root->URI = "file:///work";
    pair.client->AddRoots({root});
    if (!is_new) {
      // Only the classic client announces the change. The server then asks for the list itself and
      // must find the root just added.
      EXPECT_TRUE(f.seen.WaitFor("roots changed"));
      auto roots = pair.serverSession->ListRoots(kBg, nullptr);
      ASSERT_TRUE(roots) << roots.error().Text();
      ASSERT_TRUE((*roots)->Roots && (*roots)->Roots->size() == 1);
      EXPECT_EQ((*roots)->Roots->front()->URI, "file:///work");
    }
  }
}

// ---- every method of the client table ----

TEST(ClientServerTest, ServerRequestsAndNotificationsReachTheClient) {
  // Each handler turns what it got into a short text, so that one log can show both which
  // notification arrived and what it carried.
  for (std::string_view version : {kNew, kClassic}) {
    SCOPED_TRACE(version);
    const bool is_new = version == kNew;
    events seen;
    ClientOptions copts;
    copts.ProtocolVersion = std::string(version);
    copts.CreateMessageWithToolsHandler = [](const base::Context&, const ClientRequest<CreateMessageWithToolsParams>& r)
        -> base::Result<std::shared_ptr<CreateMessageWithToolsResult>> {
      auto out = std::make_shared<CreateMessageWithToolsResult>();
      out->Model = "m";
      out->Role = "assistant";
      // Puts the system prompt into the answer: "be brief" comes back as "sampled be brief".
      out->Content = ContentList{std::make_shared<Content>(TextContent("sampled " + r.Params->SystemPrompt))};
      return out;
    };
    copts.ElicitationHandler = [](const base::Context&, const ClientRequest<ElicitParams>& r)
        -> base::Result<std::shared_ptr<ElicitResult>> {
      auto out = std::make_shared<ElicitResult>();
      out->Action = "accept";
      out->Content.emplace();
      (*out->Content)["answer"] = json::Value(r.Params->Message + "!");
      return out;
    };
    // Captures the log by reference and is itself copied into each handler, so seen must outlive
    // the client; it is declared before the pair for that reason.
    auto note = [&seen](std::string what) { seen.Add(std::move(what)); };
    copts.ToolListChangedHandler = [note](auto&, auto&) { note("tools"); };
    copts.PromptListChangedHandler = [note](auto&, auto&) { note("prompts"); };
    copts.ResourceListChangedHandler = [note](auto&, auto&) { note("resources"); };
    copts.ResourceUpdatedHandler = [note](auto&, const ClientRequest<ResourceUpdatedNotificationParams>& r) {
      note("updated " + r.Params->URI);
    };
    copts.LoggingMessageHandler = [note](auto&, const ClientRequest<LoggingMessageParams>& r) {
      // Level and data in one text: "warning" with {"n":1} is recorded as log warning {"n":1}.
      note("log " + r.Params->Level + " " + json::Marshal(r.Params->Data).value_or(""));
    };
    copts.ProgressNotificationHandler = [note](auto&, const ClientRequest<ProgressNotificationParams>& r) {
      note("progress " + r.Params->Message);
    };
    copts.ElicitationCompleteHandler = [note](auto&, const ClientRequest<ElicitationCompleteParams>& r) {
      note("elicited " + r.Params->ElicitationID);
    };

    clientPair pair;
    ASSERT_TRUE(pair.Connect(copts));
    ServerSession& ss = *pair.serverSession;

    // The capabilities follow the handlers.
    auto caps = ss.InitializeParams()->Capabilities;
    // The test sets a handler for sampling with tools and one for elicitation, and the client
    // declares both. No capability is set by hand.
    ASSERT_TRUE(caps->Sampling && caps->Elicitation);
    EXPECT_TRUE(caps->Sampling->Tools);
    EXPECT_TRUE(caps->Elicitation->Form);

    // Ping is the one request here that the server may send in both protocols.
    EXPECT_FALSE(ss.Ping(kBg, nullptr));

    auto root = std::make_shared<Root>();
    root->URI = "file:///a";
    root->Name = "a";
    pair.client->AddRoots({root});
    auto sp = std::make_shared<CreateMessageWithToolsParams>();
    sp->SystemPrompt = "be brief";
    sp->MaxTokens = 5;
    auto ep = std::make_shared<ElicitParams>();
    ep->Message = "sure";
    // The schema names answer as a string, which is the member the client's handler fills in.
    // Accepted content is checked against it, so the two must agree.
    ep->RequestedSchema = AnyValue::Raw(R"({"type":"object","properties":{"answer":{"type":"string"}}})");
    // All three are called in both protocols and judged together below. In the new one they return
    // errors at once, without reaching the client's handlers.
    auto roots = ss.ListRoots(kBg, nullptr);
    auto sampled = ss.CreateMessageWithTools(kBg, sp);
    auto elicited = ss.Elicit(kBg, ep);
    if (is_new) {
      // The new protocol asks through input requests instead (tested below).
      for (const base::Error& err : {roots.error(), sampled.error(), elicited.error()}) {
        EXPECT_THAT(err.Text(), HasSubstr("cannot be sent while serving a request on protocol version 2026-07-28"));
      }
    } else {
      ASSERT_TRUE(roots) << roots.error().Text();
      ASSERT_EQ((*roots)->Roots->size(), 1u);
      EXPECT_EQ((*roots)->Roots->front()->Name, "a");
      ASSERT_TRUE(sampled) << sampled.error().Text();
      EXPECT_EQ((*sampled)->Model, "m");
      EXPECT_EQ(textOf((*sampled)->Content), "sampled be brief");
      ASSERT_TRUE(elicited) << elicited.error().Text();
      EXPECT_EQ((*elicited)->Action, "accept");
      // The handler adds an exclamation mark to the message "sure", and the marshalled value keeps
      // its JSON quotes.
      EXPECT_EQ(json::Marshal((*elicited)->Content->at("answer")).value_or(""), R"("sure!")");
    }

    // A row without a handler: the client knows the method and serves nothing.
    auto complete = handleSend<CompleteResult>(
        kBg, "completion/complete",
        std::make_shared<ServerRequest<CompleteParams>>(pair.serverSession, std::make_shared<CompleteParams>()));
    ASSERT_FALSE(complete);
    EXPECT_THAT(complete.error().Text(), HasSubstr(R"(method not found: "completion/complete")"));

    // The notifications, each through the server's sending chain.
    auto send = [&](std::string method, std::shared_ptr<Params> params) {
      // A request that takes its params through the base class, so one lambda can send
      // notifications of different types. It supplies just what the sending chain asks of a
      // request: params, session and extra data.
      struct anyParams final : Request {
        std::shared_ptr<ServerSession> session;
        std::shared_ptr<Params> params;
        Params* GetParams() const override { return params.get(); }
        Session* GetSession() const override { return asSession(*session); }
        const std::shared_ptr<RequestExtra>& GetExtra() const override {
          // The accessor returns a reference, so the empty pointer must outlive the call; a static
          // one does.
          static const std::shared_ptr<RequestExtra> none;
          return none;
        }
      };
      auto req = std::make_shared<anyParams>();
      req->session = pair.serverSession;
      req->params = std::move(params);
      EXPECT_FALSE(handleNotify(kBg, method, req)) << method;
    };
    auto log = std::make_shared<LoggingMessageParams>();
    log->Level = "warning";
    log->Data = parsed(R"({"n":1})");
    send("notifications/message", log);
    auto progress = std::make_shared<ProgressNotificationParams>();
    progress->Message = "half";
    progress->ProgressToken = json::Value(1);
    send("notifications/progress", progress);
    auto updated = std::make_shared<ResourceUpdatedNotificationParams>();
    updated->URI = "file:///r";
    send("notifications/resources/updated", updated);
    auto done = std::make_shared<ElicitationCompleteParams>();
    done->ElicitationID = "e1";
    send("notifications/elicitation/complete", done);
    send("notifications/tools/list_changed", std::make_shared<ToolListChangedParams>());
    send("notifications/prompts/list_changed", std::make_shared<PromptListChangedParams>());
    send("notifications/resources/list_changed", std::make_shared<ResourceListChangedParams>());
    // Without params, the handler gets an empty record.
    send("notifications/resources/updated", nullptr);

    for (const char* want : {R"(log warning {"n":1})", "progress half", "updated file:///r", "elicited e1", "tools",
                             "prompts", "resources", "updated "}) {
      // Waiting for each text first makes sure that the log is complete before its order is
      // compared. The last text, "updated " with nothing after it, comes from the notification
      // sent without params.
      EXPECT_TRUE(seen.WaitFor(want)) << want;
    }
    // Notifications are handled one at a time, in arrival order.
    EXPECT_THAT(seen.Seen(), ElementsAre(R"(log warning {"n":1})", "progress half", "updated file:///r", "elicited e1",
                                         "tools", "prompts", "resources", "updated "));
  }
}

// The opposite of the test above: with no handlers set, neither capability is declared, and a
// sampling request sent all the same gets method not found as its answer.
TEST(ClientServerTest, AClientWithoutHandlersRefusesSamplingAndElicitation) {
  clientPair pair;
  ClientOptions copts;
  // Classic, because under the new protocol the server would refuse to send the request and the
  // client's answer would not be tested.
  copts.ProtocolVersion = std::string(kClassic);
  ASSERT_TRUE(pair.Connect(copts));
  auto caps = pair.serverSession->InitializeParams()->Capabilities;
  EXPECT_FALSE(caps->Sampling);
  EXPECT_FALSE(caps->Elicitation);
  auto sampled = pair.serverSession->CreateMessageWithTools(kBg, nullptr);
  ASSERT_FALSE(sampled);
  EXPECT_THAT(sampled.error().Text(), HasSubstr(R"(method not found: "sampling/createMessage")"));
}

// A client may set the simpler handler, which takes and returns one content block. The server
// still calls CreateMessageWithTools, so the client has to convert in both directions.
TEST(ClientServerTest, SingleBlockSamplingHandler) {
  ClientOptions copts;
  copts.ProtocolVersion = std::string(kClassic);
  copts.CreateMessageHandler = [](const base::Context&, const ClientRequest<CreateMessageParams>& r)
      -> base::Result<std::shared_ptr<CreateMessageResult>> {
    auto out = std::make_shared<CreateMessageResult>();
    out->Model = "one";
    out->Role = "assistant";
    const auto* text = r.Params->Messages->front()->Content->As<TextContent>();
    // One block of "hi" gives "re: hi"; a block that isn't text would give "re: ".
    out->Content = std::make_shared<Content>(TextContent("re: " + (text ? text->Text : "")));
    return out;
  };
  clientPair pair;
  ASSERT_TRUE(pair.Connect(copts));
  auto caps = pair.serverSession->InitializeParams()->Capabilities;
  ASSERT_TRUE(caps->Sampling);
  // The simple handler declares sampling without tools, which tells the two kinds of client apart.
  EXPECT_FALSE(caps->Sampling->Tools);

  // Builds params with one message holding the given number of blocks, since that number is all
  // that decides between success and refusal.
  auto message = [](size_t blocks) {
    auto m = std::make_shared<SamplingMessageV2>();
    m->Role = "user";
    m->Content.emplace();
    for (size_t i = 0; i < blocks; ++i) m->Content->push_back(std::make_shared<Content>(TextContent("hi")));
    auto p = std::make_shared<CreateMessageWithToolsParams>();
    p->Messages.emplace({m});
    return p;
  };
  auto one = pair.serverSession->CreateMessageWithTools(kBg, message(1));
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(textOf((*one)->Content), "re: hi");
  // Two blocks can't be put into a single-block message. The call fails and the error names the
  // handler to use, instead of the second block being lost.
  auto two = pair.serverSession->CreateMessageWithTools(kBg, message(2));
  ASSERT_FALSE(two);
  EXPECT_THAT(two.error().Text(),
              HasSubstr("message has 2 content blocks; use CreateMessageWithToolsHandler to support multiple content"));
}

// Cancelling the context of a call made by the server must do two things: end the call on the
// server, and end the context of the handler that is running in the client.
TEST(ClientServerTest, TheServerCancelsItsOwnRequest) {
  base::Event started;
  base::Event cancelled;
  ClientOptions copts;
  copts.ProtocolVersion = std::string(kClassic);
  copts.ElicitationHandler = [&](const base::Context& ctx, const ClientRequest<ElicitParams>&)
      -> base::Result<std::shared_ptr<ElicitResult>> {
    // Raised first, so that the test cancels a request the client is already handling and not one
    // that hasn't been sent.
    started.Raise();
    base::Event never;
    (void)never.Wait(ctx);  // the server's "notifications/cancelled" ends this
    cancelled.Raise();
    return base::Unexpected(ctx.Err());
  };
  clientPair pair;
  ASSERT_TRUE(pair.Connect(copts));
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Error err;
  base::WaitGroup running;
  // Counted before the work starts, so the wait below can't pass early.
  running.Add(1);
  // The context is copied in by an init capture, because ctx is a structured binding and plain
  // capture of those is not allowed before C++20.
  base::Go([&, ctx = ctx] {
    auto p = std::make_shared<ElicitParams>();
    p->Message = "wait";
    auto res = pair.serverSession->Elicit(ctx, p);
    err = res ? base::Error() : res.error();
    running.Done();
  });
  started.Wait();
  cancel();
  running.Wait();
  // Read after running.Wait, so the write to err in the other lambda has finished.
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
  // Shows the client's side of it: the handler's wait ended, which only its cancelled context
  // could cause.
  cancelled.Wait();
}

// ---- multi-round-trip input requests ----

// askingServer's tool "ask" needs the client's roots, a sampled message and
// an answer first; on the retry it reports what it got.
void addAskingTool(Server& s, std::atomic<int>& calls) {
  // The counter is captured by reference and must outlive the server. It tells how many times the
  // tool ran, the first asking round included.
  s.AddTool(toolNamed("ask"), [&calls](const base::Context&, const ServerRequest<CallToolParamsRaw>& req)
                                  -> base::Result<std::shared_ptr<CallToolResult>> {
    ++calls;
    const CallToolParamsRaw& p = *req.Params;
    // No responses marks the first round: the tool returns its questions instead of content. A
    // later round carries the answers under the same keys, and the tool goes on below.
    if (p.InputResponses.empty()) {
      auto r = std::make_shared<CallToolResult>();
      r->InputRequests.emplace();
      (*r->InputRequests)["roots"] = std::make_shared<ListRootsParams>();
      auto sampling = std::make_shared<CreateMessageWithToolsParams>();
      sampling->SystemPrompt = "sp";
      // Messages is set but empty, so the request holds a list with nothing in it. The client's
      // handler answers from the system prompt alone.
      sampling->Messages.emplace();
      (*r->InputRequests)["sample"] = sampling;
      auto question = std::make_shared<ElicitParams>();
      question->Message = "ok?";
      question->RequestedSchema = AnyValue::Raw(R"({"type":"object","properties":{"answer":{"type":"string"}}})");
      (*r->InputRequests)["confirm"] = question;
      // Comes back unchanged with the answers, so a tool can pick up where it stopped without
      // keeping anything between rounds.
      r->RequestState = "state-1";
      return r;
    }
    // Each answer adds a part to the text, read by the key it was asked under. With one root, the
    // sampled text and an accepted question this gives state=state-1 root=... model=m1 text=for sp
    // action=accept.
    std::string out = "state=" + p.RequestState;
    if (auto roots = p.InputResponses.at("roots").As<ListRootsResult>()) {
      out += " root=" + roots->Roots->front()->URI;
    }
    if (auto sample = p.InputResponses.at("sample").As<CreateMessageWithToolsResult>()) {
      out += " model=" + sample->Model + " text=" + textOf(sample->Content);
    }
    if (auto answer = p.InputResponses.at("confirm").As<ElicitResult>()) {
      out += " action=" + answer->Action;
    }
    return textResult(out);
  });
}

ClientOptions answeringClient(std::string_view version) {
  ClientOptions copts;
  copts.ProtocolVersion = std::string(version);
  // The single-block sampling handler is enough here: the tool still reads its answer as a list of
  // blocks, through the conversion tested above.
  copts.CreateMessageHandler = [](const base::Context&, const ClientRequest<CreateMessageParams>& r)
      -> base::Result<std::shared_ptr<CreateMessageResult>> {
    auto out = std::make_shared<CreateMessageResult>();
    out->Model = "m1";
    out->Role = "assistant";
    // The prompt "sp" gives "for sp", which shows that the tool's own request reached this
    // handler.
    out->Content = std::make_shared<Content>(TextContent("for " + r.Params->SystemPrompt));
    return out;
  };
  copts.ElicitationHandler = [](const base::Context&, const ClientRequest<ElicitParams>&)
      -> base::Result<std::shared_ptr<ElicitResult>> {
    auto out = std::make_shared<ElicitResult>();
    out->Action = "accept";
    out->Content.emplace();
    (*out->Content)["answer"] = json::Value("yes");
    return out;
  };
  return copts;
}

TEST(ClientServerTest, InputRequestsAreAnsweredInBothProtocols) {
  // The new protocol's client answers them itself; for a classic client the
  // server asks with requests of its own. The caller sees the same result.
  for (std::string_view version : {kNew, kClassic}) {
    SCOPED_TRACE(version);
    std::atomic<int> calls{0};
    clientPair pair;
    addAskingTool(pair.server(), calls);
    ASSERT_TRUE(pair.Connect(answeringClient(version)));
    // Added once connected, and still found by the tool's request: the roots are looked up when
    // asked for.
    auto root = std::make_shared<Root>();
    root->URI = "file:///home";
    pair.client->AddRoots({root});

    auto res = pair.session->CallTool(kBg, "ask", parsed("{}"));
    ASSERT_TRUE(res) << res.error().Text();
    // The caller gets the finished result only; the round with the questions stays hidden.
    EXPECT_FALSE((*res)->InputRequests);
    EXPECT_EQ(textOf((*res)->Content), "state=state-1 root=file:///home model=m1 text=for sp action=accept");
    // Two runs of the tool: one that asks and one that uses the answers.
    EXPECT_EQ(calls.load(), 2);
  }
}

// A tool that keeps asking must not keep the client going round for good: after the allowed number
// of rounds the call fails with an error naming the method.
TEST(ClientServerTest, InputRoundsAreBounded) {
  std::atomic<int> calls{0};
  clientPair pair;
  pair.server().AddTool(toolNamed("again"), [&calls](const base::Context&, const ServerRequest<CallToolParamsRaw>&)
                                                -> base::Result<std::shared_ptr<CallToolResult>> {
    ++calls;
    auto r = std::make_shared<CallToolResult>();
    r->InputRequests.emplace();
    (*r->InputRequests)["roots"] = std::make_shared<ListRootsParams>();
    return r;
  });
  ClientOptions copts;
  // With 2 rounds the tool runs three times: the first call, then one retry after each round of
  // answers. The third asks again and the call gives up.
  copts.MaxInputRounds = 2;
  ASSERT_TRUE(pair.Connect(copts));
  auto res = pair.session->CallTool(kBg, "again", parsed("{}"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), R"(multi-round-trip: "tools/call" still asks for input after 2 rounds)");
  EXPECT_EQ(calls.load(), 3);
}

TEST(ClientServerTest, AnInputRequestTheClientCannotAnswerFailsTheCall) {
  std::atomic<int> calls{0};
  clientPair pair;
  addAskingTool(pair.server(), calls);
  ASSERT_TRUE(pair.Connect());  // new protocol, no sampling handler
  auto res = pair.session->CallTool(kBg, "ask", parsed("{}"));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(),
              HasSubstr(R"(multi-round-trip: fulfilling input request "confirm": method not found: client does not support elicitation)"));
  // One run only: when an input request can't be answered, the tool isn't called again with part
  // of the answers.
  EXPECT_EQ(calls.load(), 1);
}

// ---- listening ----

TEST(ClientServerTest, ListenDeliversWhatItAskedForUntilItsContextEnds) {
  // A listen call grants the part of the request that the server can serve and stays in force
  // until its context ends. The server's own listener count shows when it begins and when it is
  // over.
  for (std::string_view version : {kNew, kClassic}) {
    SCOPED_TRACE(version);
    events seen;
    ClientOptions copts;
    copts.ProtocolVersion = std::string(version);
    copts.ToolListChangedHandler = [&seen](const base::Context&, const ClientRequest<ToolListChangedParams>& r) {
      // A notification that belongs to a listen call carries a subscription ID in its metadata.
      // The two texts keep it apart from one that was sent without.
      auto id = decodeMetaValue<json::Value>(r.Params->Meta, kMetaSubscriptionID);
      seen.Add(id ? "tools (listened)" : "tools");
    };
    clientPair pair;
    // One tool and no prompts: this decides what can be granted below.
    pair.server().AddTool(toolNamed("first"), noTool);
    ASSERT_TRUE(pair.Connect(copts));

    // Nothing grantable (no prompts): answered at once.
    NotificationSubscriptions prompts;
    prompts.PromptsListChanged = true;
    auto none = pair.session->Listen(kBg, prompts);
    // The call succeeds with nothing granted and returns although its context never ends, so there
    // is nothing left to hold open.
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(none->PromptsListChanged);

    auto [ctx, cancel] = base::WithCancel(kBg);
    NotificationSubscriptions tools;
    tools.ToolsListChanged = true;
    // Asks for both kinds and is granted tools only. The reply is what tells the caller which
    // notifications to expect.
    tools.PromptsListChanged = true;
    auto granted = pair.session->Listen(ctx, tools);
    ASSERT_TRUE(granted) << granted.error().Text();
    EXPECT_TRUE(granted->ToolsListChanged);
    EXPECT_FALSE(granted->PromptsListChanged);
    EXPECT_EQ(detail::partsOf(pair.server()).subscriptions.changeListeners(methods::kNotificationsToolsListChanged).size(),
              1u);
    // Adding a tool changes the list, and that sends the notification waited for next.
    pair.server().AddTool(toolNamed("second"), noTool);
    EXPECT_TRUE(seen.WaitFor("tools (listened)"));

    // Ending the context cancels the listen call on the server.
    auto listeners = [&] {
      return detail::partsOf(pair.server()).subscriptions.changeListeners(methods::kNotificationsToolsListChanged).size();
    };
    cancel();
    // Cancelling ends the listen call by way of a message to the server, so the count is polled
    // until it reaches 0 and not read once.
    EXPECT_TRUE(waitFor([&] { return listeners() == 0; }));

    // The same call through the session's sending chain: sent, and held
    // open until its context ends.
    auto [chainCtx, chainCancel] = base::WithCancel(kBg);
    auto params = std::make_shared<SubscriptionsListenParams>();
    params->Notifications = std::make_shared<NotificationSubscriptions>(tools);
    auto sent = handleSendAny(chainCtx, "subscriptions/listen",
                              std::make_shared<ClientRequest<SubscriptionsListenParams>>(pair.session, params));
    ASSERT_TRUE(sent) << sent.error().Text();
    // This path returns before the server is known to have registered the listener, so this count
    // is polled as well.
    EXPECT_TRUE(waitFor([&] { return listeners() == 1; }));
    chainCancel();
    EXPECT_TRUE(waitFor([&] { return listeners() == 0; }));
  }
}

// ---- version negotiation ----

// scriptedServer answers "server/discover" and "initialize" as its row
// says, over the server's end of an in-memory pair, and records what it was
// asked.
class scriptedServer {
 public:
  using Answer = std::function<jsonrpc2::Outcome(const jsonrpc2::Request&)>;

  // Serves one connection by itself, without the engine's Server. Everything the handler uses
  // (answers, lock, log) is already constructed when the body opens the connection, so a message
  // may come in at once.
  scriptedServer(Transport& t, std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    auto mcp = t.Connect(kBg);
    EXPECT_TRUE(mcp);
    auto preempter = std::make_shared<canceller>();
    jsonrpc2::ConnectionConfig cfg;
    // The transport gives one object that reads, writes and closes, so it fills all three places.
    cfg.Reader = *mcp;
    cfg.Writer = *mcp;
    cfg.Closer = *mcp;
    cfg.Preempter = preempter;
    cfg.Bind = [this, preempter](const std::shared_ptr<jsonrpc2::Connection>& c) {
      // The preempter needs the connection to act on cancellations, and Bind is where the
      // connection first becomes known.
      preempter->conn = c;
      preempter->bound = true;
      return std::make_shared<jsonrpc2::HandlerFunc>([this](const base::Context& ctx, const jsonrpc2::Request& req) {
        record(req);
        // Recorded first, then looked up, so a request that ends in an error is in the log too. A
        // scripted answer goes before the defaults below: nothing for notifications, a held ping,
        // and method not found for other calls.
        auto it = answers_.find(req.Method);
        if (it != answers_.end()) return it->second(req);
        if (!req.IsCall()) return jsonrpc2::Outcome(jsonrpc2::Payload());
        if (req.Method == "ping") {  // held until the caller gives up
          jsonrpc2::Async(ctx);
          base::Event never;
          (void)never.Wait(ctx);
          // Reached only when the request's context ends, so the reply is that context's error and
          // a ping gets no good answer here.
          return jsonrpc2::Outcome(ctx.Err());
        }
        return jsonrpc2::Outcome(jsonrpc2::ErrMethodNotFound);
      });
    };
    conn_ = jsonrpc2::NewConnection(kBg, std::move(cfg));
  }
  // Waits for the connection to end, because the handler uses this object. The client must
  // therefore close its end before the server goes out of scope.
  ~scriptedServer() { (void)conn_->Wait(); }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void record(const jsonrpc2::Request& req) {
    // An initialize request has its version in the params, others have it in their metadata if at
    // all. The log line is the method, followed by the version when there is one: "initialize
    // 2025-06-18", or just "notifications/initialized".
    std::string version;
    if (req.Method == "initialize") {
      initializeParamsV2 p;
      // Unmarshal returns an error, so the negated test means success; unreadable params leave the
      // version empty.
      if (!json::Unmarshal(req.Params.view(), p)) version = p.ProtocolVersion;
    } else {
      version = decodeMetaValue<std::string>(extractRequestMeta(req.Params.view()), kMetaProtocolVersion).value_or("");
    }
    std::lock_guard lock(mu_);
    seen_.push_back(version.empty() ? req.Method : req.Method + " " + version);
  }

  std::map<std::string, Answer> answers_;
  std::shared_ptr<jsonrpc2::Connection> conn_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The list is given as JSON text and pasted into the error's data as it stands, e.g.
// ["2025-06-18","2024-11-05"]. The client picks its next version from there.
scriptedServer::Answer unsupported(std::string supported) {
  return [supported](const jsonrpc2::Request&) {
    return jsonrpc2::Outcome(jsonrpc2::NewWireError(
        -32022, "unsupported protocol version",
        json::RawMessage(R"({"supported":)" + supported + R"(,"requested":"x"})")));
  };
}
// An error without data, for refusals that name no other version to try.
scriptedServer::Answer failing(int64_t code, std::string message) {
  return [code, message](const jsonrpc2::Request&) { return jsonrpc2::Outcome(jsonrpc2::NewWireError(code, message)); };
}
// initializeWith answers "initialize" with version, or echoes the client's.
scriptedServer::Answer initializeWith(std::string version = "") {
  return [version](const jsonrpc2::Request& req) {
    std::string v = version;
    // With no version given, the one the client asked for is sent back, so the client finds its
    // request accepted whatever it was.
    if (v.empty()) {
      initializeParamsV2 p;
      (void)json::Unmarshal(req.Params.view(), p);
      v = p.ProtocolVersion;
    }
    return jsonrpc2::Outcome(jsonrpc2::Payload::Raw(
        R"({"capabilities":{},"protocolVersion":")" + v + R"(","serverInfo":{"name":"fake","version":"1"}})"));
  };
}

TEST(ClientVersionTest, NegotiationWithThisEnginesServer) {
  struct Row {
    std::string asked;
    std::string want;
  };
  // With no version asked for, the newest is spoken. Each of the others is kept as asked, not
  // raised to a newer one that both ends know.
  const Row rows[] = {
      {"", "2026-07-28"},           {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
      {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.asked);
    clientPair pair;
    ClientOptions copts;
    copts.ProtocolVersion = row.asked;
    auto s = pair.Connect(copts);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->ProtocolVersion(), row.want);
    EXPECT_EQ((*s)->InitializeResult()->ProtocolVersion, row.want);
    // Checked in three places, since the client's session, the stored handshake result and the
    // server's session each hold the version.
    EXPECT_EQ(pair.serverSession->InitializeParams()->ProtocolVersion, row.want);
  }
}

TEST(ClientVersionTest, NegotiationOutcomes) {
  // The list seen holds the requests up to the end of Connect, in order. It shows which versions
  // were tried, and that no further attempt followed a failure.
  struct Row {
    std::string name;
    std::string asked;
    std::map<std::string, scriptedServer::Answer> answers;
    std::string want;        // the version spoken; "" when Connect fails
    std::string wantError;   // part of Connect's error
    std::vector<std::string> seen;
  };
  // In the first row the client has no version set, so it starts with discovery for 2026-07-28.
  // The refusal lists two older ones, the client takes the newer, 2025-06-18, and goes on with
  // initialize. Where the refusal gives no list, it falls back to 2025-11-25.
  const std::vector<Row> rows = {
      {"discovery refused for a version: the newest both know",
       "",
       {{"server/discover", unsupported(R"(["2025-06-18","2024-11-05"])")}, {"initialize", initializeWith()}},
       "2025-06-18",
       "",
       {"server/discover 2026-07-28", "initialize 2025-06-18", "notifications/initialized"}},
      {"discovery unknown: the newest classic version",
       "",
       {{"initialize", initializeWith()}},
       "2025-11-25",
       "",
       {"server/discover 2026-07-28", "initialize 2025-11-25", "notifications/initialized"}},
      {"discovery refused before initialize, as a classic server of this engine does",
       "",
       {{"server/discover", failing(0, R"(method "server/discover" is invalid during session initialization)")},
        {"initialize", initializeWith()}},
       "2025-11-25",
       "",
       {"server/discover 2026-07-28", "initialize 2025-11-25", "notifications/initialized"}},
      {"no version in common",
       "",
       {{"server/discover", unsupported(R"(["2099-01-01"])")}},
       "",
       "unsupported protocol version",
       {"server/discover 2026-07-28"}},
      {"initialize answered with an older known version",
       "2025-06-18",
       {{"initialize", initializeWith("2025-03-26")}},
       "2025-03-26",
       "",
       {"initialize 2025-06-18", "notifications/initialized"}},
      {"initialize answered with an unknown version",
       "2025-06-18",
       {{"initialize", initializeWith("1999-01-01")}},
       "",
       R"(server answered "initialize" with unsupported protocol version "1999-01-01")",
       {"initialize 2025-06-18"}},
      {"initialize refused for a version",
       "2025-06-18",
       {{"initialize", [](const jsonrpc2::Request& req) {
           initializeParamsV2 p;
           (void)json::Unmarshal(req.Params.view(), p);
           // Refuses the first version and accepts the one offered in its place, so the client has
           // to send initialize a second time on the same connection.
           if (p.ProtocolVersion == "2025-06-18") return unsupported(R"(["2024-11-05"])")(req);
           return initializeWith()(req);
         }}},
       "2024-11-05",
       "",
       {"initialize 2025-06-18", "initialize 2024-11-05", "notifications/initialized"}},
      {"initialize fails otherwise",
       "2025-06-18",
       {{"initialize", failing(-32603, "broken")}},
       "",
       R"(calling "initialize": broken)",
       {"initialize 2025-06-18"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [serverEnd, clientEnd] = InMemoryTransports();
    // Outside the block, because it is compared after the server has gone.
    std::vector<std::string> seen;
    {
      // In a block of its own: its destructor waits for the connection to end, so the client's end
      // must be closed by then, also after a Connect that failed.
      scriptedServer server(*serverEnd, row.answers);
      ClientOptions copts;
      copts.ProtocolVersion = row.asked;
      auto client = NewClient(testing::clientImpl(), &copts);
      auto s = client->Connect(kBg, *clientEnd);
      // An empty want means that Connect itself must fail. Its error need only contain the given
      // part, as the client may add to it.
      if (row.want.empty()) {
        ASSERT_FALSE(s);
        EXPECT_THAT(s.error().Text(), HasSubstr(row.wantError));
      } else {
        ASSERT_TRUE(s) << s.error().Text();
        EXPECT_EQ((*s)->ProtocolVersion(), row.want);
        // Whatever its version, the session's first ordinary request is spoken in it.
        (void)(*s)->ListTools(kBg);
        (void)(*s)->Close();
      }
      seen = server.Seen();
    }
    if (!row.want.empty()) {
      ASSERT_FALSE(seen.empty());
      // The last entry is the ListTools call made above. It is checked and taken off here, so that
      // the rest can be compared with the row's handshake. That the server doesn't know the method
      // is no matter: the request was recorded.
      EXPECT_EQ(seen.back(), isNewProtocolVersion(row.want) ? "tools/list " + row.want : "tools/list");
      seen.pop_back();
    }
    EXPECT_EQ(seen, row.seen);
  }
}

// ---- cancellation ----

TEST(ClientServerTest, CancellingACallTellsTheServerAndReturnsAtOnce) {
  // The blocking call and the asynchronous one must behave alike, so the same steps run for both
  // and differ only in how the call is started.
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "waiting");
    base::Event started;
    base::Event server_saw_cancel;
    base::Event release;
    clientPair pair;
    pair.server().AddTool(toolNamed("slow"), [&](const base::Context& ctx, const ServerRequest<CallToolParamsRaw>&)
                                                 -> base::Result<std::shared_ptr<CallToolResult>> {
      started.Raise();
      base::Event never;
      (void)never.Wait(ctx);
      server_saw_cancel.Raise();
      // Holds the handler after its context has ended. The client's call must return in the
      // meantime, or the test would stop at returned.Wait, which comes before the release.
      release.Wait();  // the handler outlives the client's call
      return textResult("late");
    });
    ASSERT_TRUE(pair.Connect());
    auto [ctx, cancel] = base::WithCancel(kBg);
    base::Event returned;
    base::Error err;
    if (async) {
      // The callback gets the result once the task is done and raises the same event as the other
      // branch.
      base::Spawn(pair.session->CallToolAsync(ctx, "slow", parsed("{}")),
                  [&](base::Result<std::shared_ptr<CallToolResult>> r) {
                    err = r ? base::Error() : r.error();
                    returned.Raise();
                  });
    } else {
      base::Go([&, ctx = ctx] {
        auto r = pair.session->CallTool(ctx, "slow", parsed("{}"));
        err = r ? base::Error() : r.error();
        returned.Raise();
      });
    }
    // Cancels only when the tool is running, so the cancellation concerns a call the server has in
    // hand.
    started.Wait();
    cancel();
    returned.Wait();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
    server_saw_cancel.Wait();
    // Lets the handler finish, which it must do before the pair can be taken down. Its answer then
    // belongs to a call that has already returned.
    release.Raise();
    // The session goes on; the late answer is dropped.
    EXPECT_TRUE(pair.session->ListTools(kBg));
  }
}

// ---- the cache ----

TEST(ClientServerTest, CacheableResultsAreReusedUntilTheListChanges) {
  // The counters are raised on the server's side, so they count only the requests that got there.
  // A result served from the client's cache leaves them as they were.
  std::atomic<int> lists{0};
  std::atomic<int> reads{0};
  std::atomic<int64_t> ttl{60000};
  events seen;
  clientPair pair;
  // The server hints a time to live on its lists and reads.
  pair.server().AddReceivingMiddleware({[&](MethodHandler next) -> MethodHandler {
    // next is copied, because it is a parameter of the outer function and is gone when that
    // returns. The counters are captured by reference and outlive the server.
    return [&, next](const base::Context& ctx, const std::string& method,
                     const std::shared_ptr<Request>& req) -> base::Task<MethodResult> {
      auto res = co_await next(ctx, method, req);
      if (res && method == "tools/list") {
        ++lists;
        // The cast relies on the method name just tested: a good result of tools/list is a
        // ListToolsResult. The value is in milliseconds, 60000 at first, which is far longer than
        // the test runs.
        static_cast<ListToolsResult&>(**res).TTLMs = ttl;
      }
      if (res && method == "resources/read") {
        ++reads;
        static_cast<ReadResourceResult&>(**res).TTLMs = ttl;
      }
      co_return res;
    };
  }});
  pair.server().AddTool(toolNamed("a"), noTool);
  auto resource = std::make_shared<Resource>();
  resource->URI = "file:///r";
  resource->Name = "r";
  ResourceHandler reader = [](const base::Context&, const ServerRequest<ReadResourceParams>& req)
      -> base::Result<std::shared_ptr<ReadResourceResult>> {
    auto r = std::make_shared<ReadResourceResult>();
    auto c = std::make_shared<ResourceContents>();
    c->URI = req.Params->URI;
    c->Text = "x";
    r->Contents.emplace({c});
    return r;
  };
  pair.server().AddResource(resource, reader);
  // A second resource for the expiry check at the end: the first one's entry still has the long
  // time to live and would not run out.
  auto brief = std::make_shared<Resource>();
  brief->URI = "file:///brief";
  brief->Name = "brief";
  pair.server().AddResource(brief, reader);
  ClientOptions copts;
  // Change notifications reach a classic client without a listen call, which the steps below count
  // on.
  copts.ProtocolVersion = std::string(kClassic);
  copts.ToolListChangedHandler = [&](auto&, auto&) { seen.Add("tools"); };
  copts.ResourceUpdatedHandler = [&](auto&, auto&) { seen.Add("updated"); };
  ASSERT_TRUE(pair.Connect(copts));
  ClientSession& s = *pair.session;

  auto first = s.ListTools(kBg);
  auto second = s.ListTools(kBg);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lists.load(), 1);
  EXPECT_THAT(namesOf((*second)->Tools), ElementsAre("a"));
  // Two reads of one cached entry give two records, so a caller may change its own without
  // touching the cache or another caller's.
  EXPECT_NE(first->get(), second->get());  // the caller's own record

  pair.server().AddTool(toolNamed("b"), noTool);
  // The cached list is dropped on the notification, so the test waits for that before asking
  // again. An earlier call could still be given the old list.
  ASSERT_TRUE(seen.WaitFor("tools"));
  auto third = s.ListTools(kBg);
  ASSERT_TRUE(third);
  // The change sends the second request to the server, which now lists both tools.
  EXPECT_EQ(lists.load(), 2);
  EXPECT_THAT(namesOf((*third)->Tools), ElementsAre("a", "b"));

  auto rp = std::make_shared<ReadResourceParams>();
  rp->URI = "file:///r";
  ASSERT_TRUE(s.ReadResource(kBg, rp));
  ASSERT_TRUE(s.ReadResource(kBg, rp));
  EXPECT_EQ(reads.load(), 1);
  auto updated = std::make_shared<ResourceUpdatedNotificationParams>();
  updated->URI = "file:///r";
  // Sent directly by way of the server's sending chain, as no content has really changed. The URI
  // is what ties it to the cached read.
  ASSERT_FALSE(handleNotify(kBg, "notifications/resources/updated",
                            std::make_shared<ServerRequest<ResourceUpdatedNotificationParams>>(pair.serverSession,
                                                                                               updated)));
  ASSERT_TRUE(seen.WaitFor("updated"));
  ASSERT_TRUE(s.ReadResource(kBg, rp));
  EXPECT_EQ(reads.load(), 2);

  // An entry lasts its time to live, no longer.
  ttl = 1;
  auto other = std::make_shared<ReadResourceParams>();
  other->URI = "file:///brief";
  ASSERT_TRUE(s.ReadResource(kBg, other));
  // 20 ms is well past the time to live of 1 ms, so the entry has run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(s.ReadResource(kBg, other));
  // One read before the update, one after it, and two of the brief resource, as its entry had
  // expired in between: 4 in all.
  EXPECT_EQ(reads.load(), 4);
}

// ---- iteration ----

TEST(ClientServerTest, IteratorsFollowTheCursorAcrossPages) {
  ServerOptions opts;
  // Three items of each kind and two to a page: t1 and t2 come first, t3 needs a second request
  // with the cursor. An iterator that stopped after one page would give two names.
  opts.PageSize = 2;
  clientPair pair(opts);
  for (std::string name : {"t1", "t2", "t3"}) pair.server().AddTool(toolNamed(name), noTool);
  for (std::string name : {"p1", "p2", "p3"}) {
    auto p = std::make_shared<Prompt>();
    p->Name = name;
    pair.server().AddPrompt(p, noPrompt);
  }
  for (std::string name : {"r1", "r2", "r3"}) {
    auto r = std::make_shared<Resource>();
    r->Name = name;
    r->URI = "file:///" + name;
    pair.server().AddResource(r, noRead);
  }
  for (std::string name : {"m1", "m2", "m3"}) {
    auto t = std::make_shared<ResourceTemplate>();
    t->Name = name;
    t->URITemplate = "file:///" + name + "/{x}";
    pair.server().AddResourceTemplate(t, noRead);
  }
  ASSERT_TRUE(pair.Connect());
  ClientSession& s = *pair.session;

  // Generic, since the four iterators have items of different types that share a Name. A failed
  // walk is reported and gives no names.
  auto names = [](auto all) {
    std::vector<std::string> out;
    EXPECT_TRUE(all) << all.error().Text();
    if (all) {
      for (const auto& item : *all) out.push_back(item->Name);
    }
    return out;
  };
  EXPECT_THAT(names(s.Tools(kBg).All()), ElementsAre("t1", "t2", "t3"));
  EXPECT_THAT(names(s.Prompts(kBg).All()), ElementsAre("p1", "p2", "p3"));
  EXPECT_THAT(names(s.Resources(kBg).All()), ElementsAre("r1", "r2", "r3"));
  EXPECT_THAT(names(s.ResourceTemplates(kBg).All()), ElementsAre("m1", "m2", "m3"));

  // The asynchronous walk, item by item, ends with null.
  auto it = s.Tools(kBg);
  // The iterator is passed as a parameter, not captured: a coroutine keeps its parameters in its
  // own frame, but not the captures of its lambda. The reference stays good because SyncWait
  // returns only when the walk is done.
  std::vector<std::string> walked = base::SyncWait([](ListIterator<Tool>& it) -> base::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto next = co_await it.NextAsync();
      // Two ways to stop: an error, or a null item after the last page. An error would show as a
      // shorter list below.
      if (!next || !*next) break;
      out.push_back((*next)->Name);
    }
    co_return out;
  }(it));
  EXPECT_THAT(walked, ElementsAre("t1", "t2", "t3"));

  // A page that cannot be had ends the walk with its error.
  auto bad = std::make_shared<ListToolsParams>();
  bad->Cursor = "not a cursor";
  // The given params are used for the first page, so the bad cursor goes to the server and its
  // refusal comes out of Next.
  auto failed = s.Tools(kBg, bad).Next();
  EXPECT_FALSE(failed);
}

// ---- a server that is also a client ----

TEST(ClientServerTest, AnAggregatorCallsAnotherServerFromItsToolHandler) {
  // The back server shouts; the front server's tool asks it, through a
  // client session of its own, for every call it gets.
  clientPair back(ServerOptions{}, "back");
  back.server().AddTool(toolNamed("shout"), [](const base::Context&, const ServerRequest<CallToolParamsRaw>& req)
                                                -> base::Result<std::shared_ptr<CallToolResult>> {
    std::string text(req.Params->Arguments.view());
    // Goes through unsigned char because toupper is undefined for negative values. The whole JSON
    // text is raised, so keys change as well as values: {"say":"hi"} becomes {"SAY":"HI"}.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return textResult(text);
  });
  ASSERT_TRUE(back.Connect());
  std::shared_ptr<ClientSession> upstream = back.session;

  // Declared after back, so it is destroyed first: the relay tool's server ends while the one it
  // calls is still there.
  clientPair front(ServerOptions{}, "front");
  front.server().AddTool(toolNamed("relay"), [upstream](const base::Context& ctx,
                                                        const ServerRequest<CallToolParamsRaw>& req)
                                                 -> base::Result<std::shared_ptr<CallToolResult>> {
    auto args = json::Parse(req.Params->Arguments.view());
    if (!args) return base::Unexpected(args.error());
    // Passes on the incoming call's context, so cancelling the relay call also cancels the one it
    // makes.
    auto res = upstream->CallTool(ctx, "shout", *args);
    if (!res) return base::Unexpected(res.error());
    auto out = textResult("relayed " + textOf((*res)->Content));
    return out;
  });
  ASSERT_TRUE(front.Connect());

  auto tools = front.session->ListTools(kBg);
  ASSERT_TRUE(tools);
  EXPECT_THAT(namesOf((*tools)->Tools), ElementsAre("relay"));
  auto res = front.session->CallTool(kBg, "relay", parsed(R"({"say":"hi"})"));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(textOf((*res)->Content), R"(relayed {"SAY":"HI"})");
  // The two sessions have their own servers, and the names show that neither result was mixed up
  // with the other.
  EXPECT_EQ(front.session->InitializeResult()->ServerInfo->Name, "front");
  EXPECT_EQ(upstream->InitializeResult()->ServerInfo->Name, "back");
}

// ---- keep-alive and the end of a session ----

TEST(ClientServerTest, KeepAliveClosesASessionWhoseServerStopsAnswering) {
  auto [serverEnd, clientEnd] = InMemoryTransports();
  auto log = std::make_shared<base::TestLogger>();
  // Only initialize is scripted. Pings are held without a good answer, so the connection stays
  // open while the server appears dead.
  scriptedServer server(*serverEnd, {{"initialize", initializeWith()}});
  ClientOptions copts;
  copts.ProtocolVersion = std::string(kClassic);
  // A short interval keeps the test quick. With a threshold of 2 one failed ping isn't enough, and
  // the second closes the session.
  copts.KeepAlive = std::chrono::milliseconds(20);
  copts.KeepAliveFailureThreshold = 2;
  copts.Logger = log;
  auto client = NewClient(testing::clientImpl(), &copts);
  auto s = client->Connect(kBg, *clientEnd);
  ASSERT_TRUE(s) << s.error().Text();
  (void)(*s)->Wait();  // the keep-alive closes it
  EXPECT_THAT(log->Lines(), ::testing::Contains(HasSubstr("keepalive ping failed; closing session")));
  // A closed session is also taken off the client's list.
  EXPECT_TRUE(client->Sessions().empty());
}

TEST(ClientServerTest, CallsAfterTheServerWentAwayFailAsClosed) {
  clientPair pair;
  ASSERT_TRUE(pair.Connect());
  EXPECT_EQ(pair.client->Sessions().size(), 1u);
  (void)pair.serverSession->Close();
  (void)pair.session->Wait();
  // The session object can still be used after the close: the call returns an error that callers
  // can test for, and doesn't wait for a reply.
  auto res = pair.session->ListTools(kBg);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrConnectionClosed)) << res.error().Text();
  EXPECT_TRUE(pair.client->Sessions().empty());
}

// ---- the in-memory pair ----

TEST(InMemoryTransportsTest, OneConnectionAnEndAndTheInputEndsAfterWhatWasSent) {
  auto [a, b] = InMemoryTransports();
  auto ca = a->Connect(kBg);
  auto cb = b->Connect(kBg);
  ASSERT_TRUE(ca && cb);
  // An end can be connected once only; a second attempt is an error and leaves the first
  // connection working.
  EXPECT_FALSE(a->Connect(kBg));

  jsonrpc2::Request note;
  note.Method = "notifications/initialized";
  ASSERT_FALSE((*ca)->Write(kBg, jsonrpc2::Message(note)));
  ASSERT_FALSE((*ca)->Close());
  EXPECT_TRUE((*ca)->Write(kBg, jsonrpc2::Message(note)));  // closed

  // The note was written before the close and is still delivered. The end of the input is reported
  // only by the next read, so closing loses nothing already sent.
  auto got = (*cb)->Read(kBg);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<jsonrpc2::Request>(*got).Method, "notifications/initialized");
  auto end = (*cb)->Read(kBg);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), jsonrpc2::ErrEOF);

  // A read waiting for input gives up with its context.
  auto [c, d] = InMemoryTransports();
  auto cc = c->Connect(kBg);
  ASSERT_TRUE(cc);
  auto [ctx, cancel] = base::WithCancel(kBg);
  // Cancelled before the read starts. Nothing was sent from the other end, so the context is all
  // that can end the read.
  cancel();
  auto waited = (*cc)->Read(ctx);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), base::ErrCanceled);
}

}  // namespace
}  // namespace tavrin
