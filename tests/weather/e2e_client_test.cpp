// The engine's client against the real weather executable: the server runs
// as a child process over the process transport, and its requests reach the
// fake weather service through the fake's proxy (as in e2e_weather_test).
// A recording transport keeps every message both ways, so the tests see
// what went over the pipes as well as what the client's calls returned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include <tavrin/base/context.h>
#include <tavrin/client.h>
#include <tavrin/client_session.h>
#include <tavrin/content.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/memory_transport.h>
#include <tavrin/process_transport.h>
#include <tavrin/server.h>

#include "weather/fake_nws.h"
#include "weather/process.h"
#include "weather/settings.h"

// The C library's table of environment variables. The declaration has to be at global scope;
// inside the namespace it would name a different variable.
extern char** environ;

namespace weather {
namespace {

using fake::Answer;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using tavrin::base::Context;

// Given to calls that no test cancels, and the parent of the contexts that are cancelled.
const Context kBg;

// ---- plumbing ----

// traffic keeps every message of one connection as its wire text, "> " for
// what the client sent and "< " for what it read.
class traffic {
 public:
  // Called from whichever thread reads or writes, so the lines are guarded by mu_. The message is
  // encoded before the lock is taken, which keeps the lock short.
  void add(char dir, const tavrin::jsonrpc2::Message& msg) {
    auto text = tavrin::jsonrpc2::EncodeMessage(msg);
    std::lock_guard lock(mu_);
    // A message that cannot be encoded still gets its line, with the error's text in place of the
    // JSON, so the record has no silent gap.
    lines_.push_back(std::string(1, dir) + " " + (text ? *text : text.error().Message()));
    cv_.notify_all();
  }
  // Find waits until a line satisfies pred and gives it; nothing once
  // kGuard passes (a hang guard, with a test failure).
  std::optional<std::string> Find(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    auto seen = [&] {
      for (const std::string& l : lines_) {
        if (pred(l)) {
          found = l;
          return true;
        }
      }
      return false;
    };
    // wait_for tests the lines once before sleeping and releases the lock while it waits, so add
    // can get in. On a timeout the failure is not fatal and the result is empty, which is why
    // callers check it before use.
    if (!cv_.wait_for(lock, e2e::kGuard, seen)) ADD_FAILURE() << "no such message within the guard";
    return found;
  }
  // Returns a copy, so the caller can go through it while other threads still add lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Passes each call on to the inner connection and notes the messages on the way. It holds the log
// by reference, so the weatherProcess that owns the log must outlive the session using this
// connection.
class recordingConnection final : public tavrin::TransportConnection {
 public:
  recordingConnection(std::shared_ptr<tavrin::TransportConnection> inner, traffic& log) : inner_(std::move(inner)), log_(log) {}
  tavrin::base::Result<tavrin::jsonrpc2::Message> Read(const Context& ctx) override {
    auto msg = inner_->Read(ctx);
    // Only a message that was really read is noted; the end of the stream or a cancelled read
    // leaves no line.
    if (msg) log_.add('<', *msg);
    return msg;
  }
  tavrin::base::Error Write(const Context& ctx, const tavrin::jsonrpc2::Message& msg) override {
    // Noted before it is sent: the server's answer could otherwise be read on another thread and
    // recorded ahead of its own request. The price is that a write that fails is in the record as
    // well.
    log_.add('>', msg);
    return inner_->Write(ctx, msg);
  }
  tavrin::base::Error Close() override { return inner_->Close(); }
  std::string SessionID() const override { return inner_->SessionID(); }

 private:
  std::shared_ptr<tavrin::TransportConnection> inner_;
  traffic& log_;
};

// weatherProcess is the weather executable as a client's transport, its
// standard error kept line by line and its traffic recorded.
class weatherProcess final : public tavrin::Transport {
 public:
  // options reads stderr_mu_ and stderr_ while process_ is being initialised, which works only
  // because both are declared before it.
  explicit weatherProcess(const e2e::Environment& env) : process_(options(env)) {}

  tavrin::base::Result<std::shared_ptr<tavrin::TransportConnection>> Connect(const Context& ctx) override {
    auto conn = process_.Connect(ctx);
    // A failed start is passed on as it is; only a live connection is wrapped for recording.
    if (!conn) return conn;
    return std::make_shared<recordingConnection>(*conn, traffic_);
  }

  traffic& Traffic() { return traffic_; }
  std::optional<tavrin::ExitStatus> ExitStatus() const {
    auto p = process_.Process();
    // Without a process there is no status either, so a transport that was never connected gives
    // nothing instead of dereferencing null.
    return p ? p->ExitStatus() : std::nullopt;
  }
  std::vector<std::string> StderrLines() const {
    std::lock_guard lock(*stderr_mu_);
    return *stderr_;
  }

 private:
  // options gives the child this process's environment without the
  // variables the harness drops, then env over it.
  tavrin::ProcessOptions options(const e2e::Environment& env) {
    std::map<std::string, std::string> vars;
    // The table ends with a null pointer. Each entry is split at its first equals sign, so "A=b=c"
    // gives the name A and the value "b=c", and an entry without one is left out.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      const size_t eq = kv.find('=');
      if (eq != std::string_view::npos) vars.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    // Removed before env is laid over the rest, so a setting inherited from the shell cannot
    // affect the child, while a test may still set one of these names on purpose.
    for (const char* name : {"TAVRINDEBUG", "ALL_PROXY", "all_proxy"}) vars.erase(name);
    for (const auto& [k, v] : env) vars[k] = v;
    tavrin::ProcessOptions opts;
    opts.Command = e2e::WeatherBinary();
    // Makes the optional list present before the loop below fills it through the arrow.
    opts.Env.emplace();
    for (const auto& [k, v] : vars) opts.Env->push_back(k + "=" + v);
    // The callback owns shares of the mutex and the lines instead of pointing at this object, so
    // it stays valid even if a late line of standard error arrives while the object is being
    // destroyed.
    opts.Stderr = [mu = stderr_mu_, lines = stderr_](std::string_view line) {
      std::lock_guard lock(*mu);
      lines->emplace_back(line);
    };
    return opts;
  }

  std::shared_ptr<std::mutex> stderr_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> stderr_ = std::make_shared<std::vector<std::string>>();
  traffic traffic_;
  tavrin::ProcessTransport process_;
};

std::shared_ptr<tavrin::Implementation> impl(std::string name) {
  auto i = std::make_shared<tavrin::Implementation>();
  i->Name = std::move(name);
  i->Version = "1.0";
  return i;
}

// connect starts the server and sets a session up with it.
std::shared_ptr<tavrin::ClientSession> connect(weatherProcess& server, std::string version = "") {
  tavrin::ClientOptions opts;
  opts.ProtocolVersion = std::move(version);
  auto session = tavrin::NewClient(impl("e2e-client"), &opts)->Connect(kBg, server);
  if (!session) {
    ADD_FAILURE() << session.error().Text();
    return nullptr;
  }
  return *session;
}

// finish closes the session and expects the server to have ended cleanly
// and quietly.
void finish(const std::shared_ptr<tavrin::ClientSession>& session, weatherProcess& server) {
  // Closing comes first because the checks after it need a server that has ended: the exit status
  // is expected to be there as soon as Close returns.
  tavrin::base::Error closed = session->Close();
  EXPECT_FALSE(closed) << closed.Text();
  // The status is optional, and an absent one never equals a value, so a server that is still
  // running fails here just like one that ended badly.
  EXPECT_EQ(server.ExitStatus(), tavrin::ExitStatus{});
  EXPECT_EQ(server.StderrLines(), std::vector<std::string>{});
}

// Joins the text blocks with a bar, so two blocks "a" and "b" give "a|b" and a test can check
// their number and order in one comparison. Absent content, null blocks and blocks of other kinds
// add nothing.
std::string textOf(const tavrin::CallToolResult& r) {
  std::string out;
  if (r.Content) {
    for (const auto& block : *r.Content) {
      if (const auto* t = block ? block->As<tavrin::TextContent>() : nullptr) out += (out.empty() ? "" : "|") + t->Text;
    }
  }
  return out;
}

tavrin::json::RawMessage args(std::string json) { return tavrin::json::RawMessage(std::move(json)); }

// idOf gives the "id" of a recorded line ("> {...}"), as JSON text.
std::string idOf(const std::string& line) {
  // The first two characters are the direction mark and a blank. With the error code passed in, a
  // line that is not JSON gives an empty id instead of throwing.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line.substr(2), ec);
  const boost::json::value* id = !ec && v.is_object() ? v.as_object().if_contains("id") : nullptr;
  // Serialized rather than read as a number, so a string id keeps its quotes and the result can be
  // matched directly behind "requestId": in another line. A notification has no id and gives an
  // empty string.
  return id ? boost::json::serialize(*id) : "";
}

class ClientE2ETest : public ::testing::Test {
 protected:
  // The child cannot be handed a client object, so the way to the fake is given to it through
  // environment variables.
  e2e::Environment Env() const { return fake_.ProxyEnvironment(); }

  fake::FakeNWS fake_;
};

// ---- the tests ----

TEST_F(ClientE2ETest, HandshakeAndToolsListInEachProtocol) {
  struct Row {
    std::string ask;
    std::string want;
    std::string first;  // the method of the first message sent
  };
  // Asking for nothing gives the newest protocol, which opens with server/discover; the two older
  // versions open with initialize, and the session must report exactly the version asked for.
  const Row rows[] = {
      {"", "2026-07-28", "server/discover"},
      {"2025-11-25", "2025-11-25", "initialize"},
      {"2024-11-05", "2024-11-05", "initialize"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    // A new process for each row, since the version is settled once, when the connection is set
    // up.
    weatherProcess server(Env());
    auto session = connect(server, row.ask);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->ProtocolVersion(), row.want);
    auto tools = session->Tools(kBg).All();
    ASSERT_TRUE(tools) << tools.error().Text();
    // In the new protocol the server names itself in its results.
    auto init = session->InitializeResult();
    ASSERT_TRUE(init && init->Capabilities && init->Capabilities->Tools);
    ASSERT_TRUE(init->ServerInfo);
    EXPECT_EQ(init->ServerInfo->Name, "weather");
    EXPECT_EQ(init->ServerInfo->Version, "1.0.0");
    // Fatal, because both entries are indexed below. The tools arrive in order of name.
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[0]->Name, "get_alerts");
    EXPECT_EQ((*tools)[0]->Description, "Get weather alerts for a US state");
    EXPECT_EQ((*tools)[0]->InputSchema.Marshal().value_or(""),
              R"x({"type":"object","properties":{"state":{"type":"string","description":"Two-letter US state code (e.g. CA, NY)"}},"required":["state"],"additionalProperties":false})x");
    EXPECT_EQ((*tools)[1]->Name, "get_forecast");
    EXPECT_TRUE((*tools)[1]->OutputSchema);

    auto lines = server.Traffic().lines();
    ASSERT_FALSE(lines.empty());
    // The first line of the whole record must be the client's: it opens the exchange with id 1,
    // and the server sends nothing before it.
    EXPECT_THAT(lines.front(), StartsWith(R"(> {"jsonrpc":"2.0","id":1,"method":")" + row.first + "\""));
    finish(session, server);
  }
}

TEST_F(ClientE2ETest, BothToolsThroughSuccessAndEveryServiceFailure) {
  // All routes are set before the first server starts, and the rows below differ only in which of
  // them their arguments lead to. The point's answer names the forecast URL that is fetched
  // second.
  fake_.Route("/points/39.745600,-97.089200",
              Answer::OK(R"({"properties":{"forecast":"https://api.weather.gov/gridpoints/TOP/31,80/forecast"}})"));
  fake_.Route("/gridpoints/TOP/31,80/forecast", Answer::OK(R"({"properties":{"periods":[
      {"name":"Tonight","temperature":41,"temperatureUnit":"F","windSpeed":"5 to 10 mph",
       "windDirection":"S","detailedForecast":"Mostly clear."}]}})"));
  fake_.Route("/alerts/active/area/CA", Answer::OK(R"({"features":[{"properties":{
      "event":"Wind Advisory","areaDesc":"Bay Area","severity":"Moderate",
      "description":"Gusts to 50 mph.","instruction":"Secure objects."}}]})"));
  fake_.Route("/alerts/active/area/ME", Answer::OK(R"({"features":[]})"));
  fake_.Route("/alerts/active/area/ZZ", Answer::Status(400, R"({"title":"Bad Request","status":400})"));
  fake_.Route("/points/1.000000,2.000000", Answer::Status(503, "service unavailable"));
  fake_.Route("/alerts/active/area/TX", Answer::OK("<html>not json</html>"));
  const std::string url = std::string(nwsBaseURL);
  const std::string alert =
      R"([{"event":"Wind Advisory","area":"Bay Area","severity":"Moderate","description":"Gusts to 50 mph.","instructions":"Secure objects."}])";

  struct Row {
    const char* name;
    std::string tool, arguments;
    bool is_error;
    std::string text;  // the text blocks joined by |, exactly or (prefix) its start
    std::string structured = "";
    bool prefix = false;
    bool offline = false;
  };
  // In the text of the alerts row the bar separates the readable block from the JSON copy of the
  // list; the forecast has one block and therefore no bar. Failed calls leave structured empty, as
  // they must carry no structured content.
  const Row rows[] = {
      {"a forecast", "get_forecast", R"({"latitude":39.7456,"longitude":-97.0892})", false,
       "\nTonight:\nTemperature: 41°F\nWind: 5 to 10 mph S\nForecast: Mostly clear.\n",
       R"({"latitude":39.7456,"longitude":-97.0892,"periods":[{"detailedForecast":"Mostly clear.","name":"Tonight","temperature":41,"temperatureUnit":"F","windDirection":"S","windSpeed":"5 to 10 mph"}]})"},
      {"alerts", "get_alerts", R"({"state":"ca"})", false,
       "\nEvent: Wind Advisory\nArea: Bay Area\nSeverity: Moderate\nDescription: Gusts to 50 mph.\n"
       "Instructions: Secure objects.\n|" +
           alert,
       alert},
      {"no alerts", "get_alerts", R"({"state":"ME"})", false, "No active alerts for this state.|[]", "[]"},
      {"an HTTP error status", "get_alerts", R"({"state":"zz"})", true,
       R"(unable to fetch alerts for state ZZ: HTTP error 400: {"title":"Bad Request","status":400})"},
      {"an HTTP error status on the point", "get_forecast", R"({"latitude":1,"longitude":2})", true,
       "unable to fetch forecast data for this location: HTTP error 503: service unavailable"},
      {"an answer that cannot be read", "get_alerts", R"({"state":"TX"})", true,
       "unable to fetch alerts for state TX: failed to decode response: ", "", true},
      {"no network", "get_forecast", R"({"latitude":39.7456,"longitude":-97.0892})", true,
       "unable to fetch forecast data for this location: failed to make request to " + url +
           "/points/39.745600,-97.089200: Get \"" + url + "/points/39.745600,-97.089200\": ",
       "", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy for this row, so the dead proxy of the offline row does not carry over to another.
    e2e::Environment env = Env();
    if (row.offline) {
      for (auto& [name, value] : env) {
        // Both spellings are changed, so whichever one the child reads leads to a port where the
        // connection fails. Only the start of the message is compared, as the rest is the
        // network's own error.
        if (name == "HTTPS_PROXY" || name == "https_proxy") value = "http://127.0.0.1:9";  // nothing listens
      }
    }
    weatherProcess server(env);
    auto session = connect(server);
    ASSERT_TRUE(session);
    auto r = session->CallTool(kBg, row.tool, args(row.arguments));
    // Service failures must arrive as results marked isError. An error here would mean that the
    // protocol call itself broke down, and the result could not be read.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->IsError, row.is_error);
    if (row.prefix) {
      EXPECT_THAT(textOf(**r), StartsWith(row.text));
    } else {
      EXPECT_EQ(textOf(**r), row.text);
    }
    // Absent structured content compares as an empty string, while content that cannot be
    // marshalled becomes "?", so the two are not confused.
    EXPECT_EQ((*r)->StructuredContent ? (*r)->StructuredContent.Marshal().value_or("?") : "", row.structured);
    finish(session, server);
  }
}

// Cancelling a call's context sends "notifications/cancelled" and returns
// the context's error at once: the service still holds the request when the
// call returns. The server acts on the notice: its request stops, and the
// answer it still sends for the call is read and dropped.
TEST_F(ClientE2ETest, CancellingACallTellsTheServerAndReturnsAtOnce) {
  fake_.Route("/alerts/active/area/CA", Answer::Hang());
  weatherProcess server(Env());
  auto session = connect(server);
  ASSERT_TRUE(session);

  auto [ctx, cancel] = tavrin::base::WithCancel(kBg);
  // Starts as a success holding a null pointer, so the check that the call failed passes only if
  // the thread has stored an error.
  tavrin::base::Result<std::shared_ptr<tavrin::CallToolResult>> got = nullptr;
  std::thread caller([&, ctx = ctx] { got = session->CallTool(ctx, "get_alerts", args(R"({"state":"CA"})")); });
  // The request held by the fake shows that the call has gone through the server to the service,
  // so the cancellation meets it in the middle of its work.
  ASSERT_TRUE(fake_.WaitForHanging(1));
  cancel();
  // The fake has not released its request yet, so this join returns only if the cancelled call
  // does not wait for the service.
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(tavrin::base::Is(got.error(), tavrin::base::ErrCanceled)) << got.error().Text();

  traffic& t = server.Traffic();
  auto call = t.Find([](const std::string& l) { return l.starts_with("> ") && l.find(R"("tools/call")") != l.npos; });
  ASSERT_TRUE(call);
  // The id ties the three messages together: the call, the notice that names it as requestId, and
  // the late answer.
  const std::string id = idOf(*call);
  EXPECT_TRUE(t.Find([&](const std::string& l) {
    return l.starts_with(R"(> {"jsonrpc":"2.0","method":"notifications/cancelled","params":{)") &&
           l.find(R"("requestId":)" + id) != l.npos;
  }));
  // The call returned without waiting for this line, so it may not have been recorded yet; Find
  // waits for it.
  auto late = t.Find([&](const std::string& l) { return l.starts_with("< ") && idOf(l) == id; });
  ASSERT_TRUE(late);
  EXPECT_THAT(*late, ::testing::HasSubstr(R"(context canceled"}],"isError":true)"));

  // The session goes on.
  EXPECT_TRUE(session->ListTools(kBg));
  // Done before the session is closed, so the fake no longer holds a request when the server is
  // expected to end cleanly.
  fake_.ReleaseHanging();
  finish(session, server);
}

// An aggregator: a server in this process whose tool calls the weather
// server, a child process, through a client session of its own. Its
// client's cancellation reaches the weather server through both hops.
TEST_F(ClientE2ETest, AnAggregatorCallsTheWeatherServerFromItsToolHandler) {
  fake_.Route("/alerts/active/area/CA", Answer::OK(R"({"features":[{"properties":{
      "event":"Wind Advisory","areaDesc":"Bay Area","severity":"Moderate",
      "description":"Gusts to 50 mph.","instruction":"Secure objects."}}]})"));
  fake_.Route("/alerts/active/area/TX", Answer::Hang());
  // Declared before the session and the front server, both of which reach it in the end, so it is
  // destroyed after them; the recording connection refers to its log.
  weatherProcess weather(Env());
  std::shared_ptr<tavrin::ClientSession> upstream = connect(weather);
  ASSERT_TRUE(upstream);

  tavrin::Server front(impl("front"), nullptr);
  auto relay = std::make_shared<tavrin::Tool>();
  relay->Name = "alerts_relay";
  // Accepts any object: the arguments are passed on untouched, and the weather server checks them
  // against its own schema.
  relay->InputSchema = tavrin::AnyValue::Raw(R"({"type":"object"})");
  // The handler keeps its own share of the upstream session. Passing on the ctx it was given is
  // what links the two hops: with a context of its own, a cancelled front call would leave the
  // weather call running.
  front.AddTool(relay, [upstream](const Context& ctx, const tavrin::ServerRequest<tavrin::CallToolParamsRaw>& req)
                           -> tavrin::base::Result<std::shared_ptr<tavrin::CallToolResult>> {
    auto r = upstream->CallTool(ctx, "get_alerts", req.Params->Arguments);
    // An error of the upstream call, such as a cancellation, becomes the error of this call,
    // whereas a tool failure arrives as a result and keeps its mark through IsError below.
    if (!r) return tavrin::base::Unexpected(r.error());
    auto out = std::make_shared<tavrin::CallToolResult>();
    out->Content = tavrin::ContentList{std::make_shared<tavrin::Content>(tavrin::TextContent("relayed: " + textOf(**r)))};
    out->IsError = (*r)->IsError;
    return out;
  });
  auto [front_end, client_end] = tavrin::InMemoryTransports();
  // The server's end is connected first, so that someone is there to answer when the client's
  // Connect sets up its session over the other end.
  auto served = front.Connect(kBg, *front_end);
  ASSERT_TRUE(served) << served.error().Text();
  auto client = tavrin::NewClient(impl("host"))->Connect(kBg, *client_end);
  ASSERT_TRUE(client) << client.error().Text();

  auto relayed = (*client)->CallTool(kBg, "alerts_relay", args(R"({"state":"CA"})"));
  ASSERT_TRUE(relayed) << relayed.error().Text();
  EXPECT_FALSE((*relayed)->IsError);
  // The prefix shows that the answer came through the relay's handler. The JSON copy of the list
  // follows after a bar and is not compared.
  EXPECT_THAT(textOf(**relayed), StartsWith("relayed: \nEvent: Wind Advisory\nArea: Bay Area\n"));

  auto [ctx, cancel] = tavrin::base::WithCancel(kBg);
  tavrin::base::Result<std::shared_ptr<tavrin::CallToolResult>> got = nullptr;
  std::thread caller([&, ctx = ctx] { got = (*client)->CallTool(ctx, "alerts_relay", args(R"({"state":"TX"})")); });
  // A request held at the fake means the call has passed both hops: from the host's client to the
  // front server, and from there to the weather server.
  ASSERT_TRUE(fake_.WaitForHanging(1));
  cancel();
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(tavrin::base::Is(got.error(), tavrin::base::ErrCanceled)) << got.error().Text();
  // The front server's handler was cancelled, and so was its own call.
  traffic& t = weather.Traffic();
  // Looks for the state and not just for a tools/call, because the earlier call for CA is in the
  // same record and would be found first.
  auto call = t.Find([](const std::string& l) { return l.starts_with("> ") && l.find(R"("state":"TX")") != l.npos; });
  ASSERT_TRUE(call);
  const std::string id = idOf(*call);
  // This notice was sent by the front server's upstream session, not by the host's client, so it
  // shows that the cancellation was carried on to the second hop.
  EXPECT_TRUE(t.Find([&](const std::string& l) {
    return l.find(R"("method":"notifications/cancelled")") != l.npos && l.find(R"("requestId":)" + id) != l.npos;
  }));
  EXPECT_TRUE(t.Find([&](const std::string& l) { return l.starts_with("< ") && idOf(l) == id; }));

  fake_.ReleaseHanging();
  (void)(*client)->Close();
  (void)(*served)->Wait();
  // Closed last: the host's client and the front server have finished by now, so no handler is
  // still using the upstream session.
  finish(upstream, weather);
}

}  // namespace
}  // namespace weather
