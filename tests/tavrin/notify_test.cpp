/*
 * Checks how a server tells its clients about changed lists and updated resources, and how
 * resource subscriptions and subscriptions/listen requests are granted, recorded and undone. Tests
 * send raw JSON lines over an in-memory transport and compare the replies as exact text, so member
 * order and spacing count. Through hub() they also call the server's subscription hub directly and
 * read its tables of listeners, subscriptions and pending timers. Tests with one client mostly use
 * runningServer, while those that need several clients on one server create a peer for each. A
 * Server has to be declared before its peers, so that the peers end their sessions first.
 */
#include "notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/wire.h>
#include "memtransport.h"
#include <tavrin/session.h>
#include <tavrin/methods.h>

#include "server_parts.h"

namespace tavrin {
namespace {

using testing::memConn;
using testing::memTransport;
using testing::runningServer;
using testing::testImpl;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Context kBg;

// This is an object member without enclosing braces, to be spliced into a params object. Whatever
// follows it has to bring its own comma, as listenLine does.
const std::string kNewMeta =
    R"("_meta":{"io.tavrin/protocolVersion":"2026-07-28","io.tavrin/clientCapabilities":{}})";
// Another bare member, placed inside the _meta object of a result by listenResult.
const std::string kServerInfo = R"("io.tavrin/serverInfo":{"name":"weather","version":"1.0.0"})";
// The plain form of the notification, with an empty params object. A copy sent on behalf of a
// listen has the subscription id in _meta instead, see toolsChangedFor.
const std::string kToolsChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})";

// The id is pasted in as raw JSON, here and in the other helpers that take one. A number is passed
// as 7, while a string id needs its own quotes, as in R"("c")".
std::string toolsChangedFor(std::string_view id) {
  return R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":{"io.tavrin/subscriptionId":)" +
         std::string(id) + "}}}";
}

// The notifications argument is a whole JSON object, braces included. The two closing braces at
// the end close params and then the request.
std::string listenLine(std::string_view id, std::string_view notifications) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"subscriptions/listen","params":{)" + kNewMeta +
         R"(,"notifications":)" + std::string(notifications) + "}}";
}

// An acknowledgement is itself a notification and has no id of its own, so the listen it belongs
// to is named in _meta. When nothing is granted the expected object is {}.
std::string ackLine(std::string_view id, std::string_view granted) {
  return R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.tavrin/subscriptionId":)" +
         std::string(id) + R"(},"notifications":)" + std::string(granted) + "}}";
}

// The id appears twice: as the id of the response and again as the subscription id in _meta.
std::string listenResult(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"resultType":"complete","_meta":{)" +
         kServerInfo + R"(,"io.tavrin/subscriptionId":)" + std::string(id) + "}}}";
}

std::string cancelLine(std::string_view id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::string(id) + "}}";
}

// Unlike the ids above, the version is plain text and gets its quotes here.
std::string initializeLine(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":")" +
         std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
}

// peer is one client connected to a server over its own in-memory transport.
class peer {
 public:
  // Connecting does not start a handshake; each test decides whether to call Handshake,
  // NewProtocol or neither. A failed connect is recorded as a test failure and leaves session
  // null, because a constructor has no result to return.
  explicit peer(Server& s) {
    auto ss = s.Connect(kBg, t_);
    if (!ss) ADD_FAILURE() << "connect: " << ss.error().Text();
    if (ss) session = *ss;
  }
  // Ending the input ends the session and cancels what is still running
  // (an open listen); closing alone would wait for it.
  ~peer() {
    conn().EndInput();
    // Waiting here keeps a server declared before the peer from being destroyed while the session
    // is still running. The session is null if connecting failed.
    if (session) (void)session->Wait();
  }
  memConn& conn() { return *t_.conn; }
  // Returns the next line the server wrote, whatever it answers. Earlier output has to be read
  // first, or it would be taken for the reply.
  std::string Roundtrip(std::string line) {
    conn().Send(std::move(line));
    return conn().Recv();
  }
  // Handshake initialises the session the classic way.
  void Handshake(std::string_view version) {
    EXPECT_NE(Roundtrip(initializeLine(version)), "");
    // A notification gets no reply, so there is nothing to read after it.
    conn().Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  // NewProtocol makes the session a new-protocol one with a first request.
  void NewProtocol() {
    // The reply is read here so that it does not turn up in a later check of the output. Only its
    // presence is checked.
    EXPECT_NE(Roundtrip(R"({"jsonrpc":"2.0","id":"first","method":"tools/list","params":{)" + kNewMeta + "}}"), "");
  }

  // Tests use this pointer as the key to find the peer in the hub's tables.
  std::shared_ptr<ServerSession> session;

 private:
  memTransport t_;
};

using detail::sessionIDs;

// The reference points into the server's own parts and is valid only as long as the server is.
detail::subscriptionHub& hub(Server& s) { return detail::partsOf(s).subscriptions; }

bool isListening(Server& s, std::string_view notification, const std::shared_ptr<ServerSession>& ss) {
  return hub(s).changeListeners(notification).count(ss) != 0;
}

// armed reports whether the debounce timer of a notification is waiting to
// fire (and disarms it, which a finished burst does not mind).
bool armed(Server& s, std::string_view notification) {
  // A null pointer means that no timer is pending. The local shared_ptr keeps the timer alive
  // while it is being stopped.
  std::shared_ptr<base::Timer> timer = hub(s).pendingTimer(notification);
  return timer && timer->Stop();
}

TEST(ChangeAndNotify, BurstGivesOneNotification) {
  runningServer rs;
  rs.Start();
  rs.Handshake();
  // The output has to be empty before the first burst, so that the first line received below
  // belongs to it.
  EXPECT_THAT(rs.Sync(), IsEmpty());
  // A burst counts only when it took less than the debounce delay; one cut
  // by a descheduled test thread is drained and tried again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      hub(rs.server()).changeAndNotify(methods::kNotificationsToolsListChanged, [] { return true; });
    }
    // The time is taken before Recv, which waits for the delayed notification and would make any
    // burst look too slow.
    bool burst = std::chrono::steady_clock::now() - start < kNotificationDebounce;
    std::string first = rs.client().Recv();
    // A timer still waiting at this point would mean a second notification on its way. Stopping it
    // also keeps that notification out of the next attempt.
    bool more = armed(rs.server(), methods::kNotificationsToolsListChanged);
    std::vector<std::string> rest = rs.Sync();
    // The check comes only after Recv, armed and Sync have cleared what a slow burst left, so the
    // next attempt starts with no output and no timer.
    if (!burst) continue;
    EXPECT_EQ(first, kToolsChanged);
    EXPECT_FALSE(more);
    EXPECT_THAT(rest, IsEmpty());
    return;
  }
  // Reached only when all ten attempts were too slow. The test then fails rather than pass without
  // having checked anything.
  ADD_FAILURE() << "no burst was quick enough";
}

// The change function runs in both cases. What is left out is the timer, either because nobody is
// connected or because the function returned false.
TEST(ChangeAndNotify, WhenNothingIsScheduled) {
  {
    SCOPED_TRACE("no session connected");
    Server s(testImpl(), nullptr);
    bool applied = false;
    // The assignment also yields true, so the change counts as made and only the lack of a session
    // can explain the missing timer.
    hub(s).changeAndNotify(methods::kNotificationsPromptsListChanged, [&] { return applied = true; });
    EXPECT_TRUE(applied);
    EXPECT_THAT(hub(s).pendingNotifications(), IsEmpty());
  }
  {
    SCOPED_TRACE("the change reports no change");
    Server s(testImpl(), nullptr);
    // With a client connected, the false returned by the change is the only reason for not
    // scheduling.
    peer p(s);
    hub(s).changeAndNotify(methods::kNotificationsToolsListChanged, [] { return false; });
    EXPECT_THAT(hub(s).pendingNotifications(), IsEmpty());
  }
}

// An entry in the configured capabilities silences its own kind of list unless it sets
// ListChanged. A kind without an entry, or a server without configured capabilities, is still
// announced: a Tools entry alone does not silence prompts.
TEST(ChangeAndNotify, BaseCapabilitiesDecideWhatIsAnnounced) {
  struct row {
    std::string name;
    // Null leaves the capabilities option unset.
    std::shared_ptr<ServerCapabilities> caps;
    std::string_view notification;
    bool announced;
  };
  // Builds a fresh capabilities object for a row and lets the given function set the entries that
  // matter.
  auto caps = [](auto fill) {
    auto c = std::make_shared<ServerCapabilities>();
    fill(*c);
    return c;
  };
  const std::vector<row> rows = {
      {"no base capabilities", nullptr, methods::kNotificationsToolsListChanged, true},
      {"no entry for the kind", caps([](ServerCapabilities&) {}), methods::kNotificationsToolsListChanged, true},
      {"tools without listChanged", caps([](ServerCapabilities& c) { c.Tools = ToolCapabilities{}; }),
       methods::kNotificationsToolsListChanged, false},
      {"tools with listChanged", caps([](ServerCapabilities& c) { c.Tools = ToolCapabilities{.ListChanged = true}; }),
       methods::kNotificationsToolsListChanged, true},
      {"prompts without listChanged", caps([](ServerCapabilities& c) { c.Prompts = PromptCapabilities{}; }),
       methods::kNotificationsPromptsListChanged, false},
      {"another kind's entry", caps([](ServerCapabilities& c) { c.Tools = ToolCapabilities{}; }),
       methods::kNotificationsPromptsListChanged, true},
      {"resources without listChanged",
       caps([](ServerCapabilities& c) { c.Resources = ResourceCapabilities{.Subscribe = true}; }),
       methods::kNotificationsResourcesListChanged, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ServerOptions opts;
    opts.Capabilities = r.caps;
    Server s(testImpl(), &opts);
    // The peer never shakes hands. A session that has not settled on a protocol still receives the
    // plain notification.
    peer p(s);
    hub(s).changeAndNotify(r.notification, [] { return true; });
    if (r.announced) {
      std::string method(r.notification);
      // Recv waits out the debounce delay, so no sleep is needed.
      EXPECT_EQ(p.conn().Recv(), R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{}})");
    } else {
      // Looking for a pending timer shows at once that nothing will be sent, without waiting for a
      // silence.
      EXPECT_THAT(hub(s).pendingNotifications(), IsEmpty());
    }
  }
}

// The four sessions cover the cases: classic has shaken hands and also listens, fresh has sent
// nothing, quiet speaks the new protocol without listening, and listener speaks it and listens.
// Sessions not on the new protocol get the plain broadcast; listens get a copy with their id.
TEST(NotifySessions, WhoIsToldAndHow) {
  ServerOptions opts;
  opts.HasTools = true;
  Server s(testImpl(), &opts);
  peer classic(s), fresh(s), quiet(s), listener(s);
  classic.Handshake("2025-06-18");
  quiet.NewProtocol();
  listener.NewProtocol();
  // The classic session listens too, and learns of each change twice.
  classic.conn().Send(
      R"({"jsonrpc":"2.0","id":"c","method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true}}})");
  EXPECT_EQ(classic.conn().Recv(), ackLine(R"("c")", R"({"toolsListChanged":true})"));
  listener.conn().Send(listenLine("7", R"({"toolsListChanged":true,"promptsListChanged":true})"));
  // Prompts are not offered, so only tools are granted.
  EXPECT_EQ(listener.conn().Recv(), ackLine("7", R"({"toolsListChanged":true})"));

  // The direct call skips the debounce timer, so the output can be compared right away.
  hub(s).notifySessions(methods::kNotificationsToolsListChanged);
  // The plain line comes first, then the copy for listen "c".
  EXPECT_THAT(classic.conn().Output(), ElementsAre(kToolsChanged, toolsChangedFor(R"("c")")));
  EXPECT_THAT(fresh.conn().Output(), ElementsAre(kToolsChanged));
  // A new-protocol session hears of changes only through a listen, and this one has none.
  EXPECT_THAT(quiet.conn().Output(), IsEmpty());
  EXPECT_THAT(listener.conn().Output(), ElementsAre(toolsChangedFor("7")));

  // The listen ends when the client cancels it; nothing comes through it
  // afterwards.
  listener.conn().Send(cancelLine("7"));
  EXPECT_EQ(listener.conn().Recv(), listenResult("7"));
  // The entry is gone by the time the client has the result. Only the cancelled session is
  // removed, and classic stays listed.
  EXPECT_FALSE(isListening(s, methods::kNotificationsToolsListChanged, listener.session));
  EXPECT_TRUE(isListening(s, methods::kNotificationsToolsListChanged, classic.session));
  hub(s).notifySessions(methods::kNotificationsToolsListChanged);
  EXPECT_THAT(listener.conn().Output(), IsEmpty());
  EXPECT_THAT(classic.conn().Output(), ElementsAre(kToolsChanged, toolsChangedFor(R"("c")")));

  // Other notifications have listeners of their own.
  hub(s).notifySessions(methods::kNotificationsPromptsListChanged);
  // Listen "c" asked for tools only, so classic gets just the plain broadcast and no copy with an
  // id.
  EXPECT_THAT(classic.conn().Output(),
              ElementsAre(R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed","params":{}})"));
}

// One session whose writes fail must not stop the delivery to the others. The failure shows up
// only as a warning in the log.
TEST(NotifySessions, AFailedSendIsLoggedAndTheOthersAreServed) {
  auto log = std::make_shared<base::TestLogger>();
  ServerOptions opts;
  opts.Logger = log;
  Server s(testImpl(), &opts);
  peer broken(s), fine(s);
  broken.conn().FailWrites(base::New("pipe closed"));
  hub(s).notifySessions(methods::kNotificationsResourcesListChanged);
  EXPECT_THAT(fine.conn().Output(),
              ElementsAre(R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed","params":{}})"));
  std::vector<std::string> warnings;
  for (const base::LogEntry& e : log->Entries()) {
    // Entries of other levels are ignored, so additional informational logging does not affect the
    // test.
    if (e.level == base::Level::kWarning) warnings.push_back(e.String());
  }
  EXPECT_THAT(warnings, ElementsAre(R"(WARN calling notifications/resources/list_changed: pipe closed)"));
}

TEST(InjectMetaSubscriptionID, SetsTheKeyAndKeepsTheRest) {
  ToolListChangedParams p;
  // The params start without Meta, so the call has to create it; the emplace below depends on
  // that. The second call replaces 3 with "s" and must leave "other" alone.
  injectMetaSubscriptionID(p, jsonrpc2::ID::Int64(3));
  EXPECT_EQ(json::Marshal(p).value(), R"({"_meta":{"io.tavrin/subscriptionId":3}})");
  p.Meta->emplace("other", json::Value("kept"));
  injectMetaSubscriptionID(p, jsonrpc2::ID::String("s"));
  EXPECT_EQ(json::Marshal(p).value(), R"({"_meta":{"io.tavrin/subscriptionId":"s","other":"kept"}})");
}

// subscriptionOptions makes options with both subscription handlers; each
// call is recorded as "+uri" or "-uri", and the subscription of fail is
// refused.
struct recordedCalls {
  // Guards calls, which the server's handlers append to while the test may be reading.
  std::mutex mu;
  std::vector<std::string> calls;
  // Hands over the calls so far and leaves the list empty, so each Take shows only what happened
  // since the one before.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::move(calls);
  }
};
// Both handlers hold their own shared_ptr to the record, so it lives as long as the options or any
// copy of them.
ServerOptions subscriptionOptions(std::shared_ptr<recordedCalls> rec, std::string fail = "") {
  ServerOptions opts;
  opts.HasResources = true;
  opts.SubscribeHandler = [rec, fail](const base::Context&, const ServerRequest<SubscribeParams>& req) {
    std::lock_guard lock(rec->mu);
    // The call is recorded before it can be refused, so a refused subscription still shows up as
    // "+uri".
    rec->calls.push_back("+" + req.Params->URI);
    if (req.Params->URI == fail) return jsonrpc2::NewWireError(-32000, "no such resource");
    return base::Error();
  };
  opts.UnsubscribeHandler = [rec](const base::Context&, const ServerRequest<UnsubscribeParams>& req) {
    std::lock_guard lock(rec->mu);
    rec->calls.push_back("-" + req.Params->URI);
    return base::Error();
  };
  return opts;
}

// Without handlers both methods are reported as not found. With them, unsubscribing from a URI
// that was never subscribed succeeds, and a refusal reaches the client with the handler's own code
// and message.
TEST(Subscribe, Transcripts) {
  struct step {
    std::string send;
    std::string want;
  };
  struct row {
    std::string name;
    bool handlers;
    std::vector<step> steps;
  };
  const std::vector<row> rows = {
      {"without handlers",
       false,
       {{R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":"file:///a"}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: \"resources/subscribe\""}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"resources/unsubscribe","params":{"uri":"file:///a"}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: \"resources/unsubscribe\""}})"}}},
      {"with handlers",
       true,
       {{R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":"file:///a"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"resources/unsubscribe","params":{"uri":"file:///never"}})",
         R"({"jsonrpc":"2.0","id":2,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"resources/subscribe","params":{"uri":"file:///refused"}})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"no such resource"}})"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto rec = std::make_shared<recordedCalls>();
    runningServer rs(r.handlers ? subscriptionOptions(rec, "file:///refused") : ServerOptions{});
    rs.Start();
    rs.Handshake();
    for (const step& st : r.steps) EXPECT_EQ(rs.Roundtrip(st.send), st.want);
  }
}

TEST(Subscribe, Bookkeeping) {
  auto rec = std::make_shared<recordedCalls>();
  runningServer rs(subscriptionOptions(rec));
  rs.Start();
  rs.Handshake();
  Server& s = rs.server();
  std::shared_ptr<ServerSession> ss = s.Sessions().at(0);
  // Returns nullopt when the URI has no entry at all, which differs from an entry with no
  // sessions. The test expects the entry itself to go with its last subscriber.
  auto subscribers = [&](const std::string& uri) {
    auto all = hub(s).resourceSubscriptions();
    auto it = all.find(uri);
    return it == all.end() ? std::optional<sessionIDs>() : it->second;
  };

  EXPECT_EQ(rs.Roundtrip(R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":"file:///a"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // A second subscription of the same session to the same URI replaces the id.
  EXPECT_EQ(rs.Roundtrip(R"({"jsonrpc":"2.0","id":"x","method":"resources/subscribe","params":{"uri":"file:///a"}})"),
            R"({"jsonrpc":"2.0","id":"x","result":{}})");
  // A URI maps each session to one request id, so "x" has taken the place of 1 instead of standing
  // beside it.
  EXPECT_EQ(subscribers("file:///a"), (sessionIDs{{ss, jsonrpc2::ID::String("x")}}));
  EXPECT_EQ(rs.Roundtrip(R"({"jsonrpc":"2.0","id":2,"method":"resources/unsubscribe","params":{"uri":"file:///a"}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(subscribers("file:///a"), std::nullopt);
  // The handler is called for the repeated subscription too, although that only changed the stored
  // id.
  EXPECT_THAT(rec->Take(), ElementsAre("+file:///a", "+file:///a", "-file:///a"));

  std::vector<std::string> records;
  for (const base::LogEntry& e : rs.log().Entries()) {
    // The server logs other things as well; the prefix picks out the subscription records.
    if (e.msg.starts_with("resource ")) records.push_back(e.String());
  }
  EXPECT_THAT(records, ElementsAre(R"(INFO resource subscribed uri="file:///a" session_id="" request_id=1)",
                                   R"(INFO resource subscribed uri="file:///a" session_id="" request_id="x")",
                                   R"(INFO resource unsubscribed uri="file:///a" session_id="")"));
}

TEST(Subscribe, ASessionThatEndsLeavesNoURIBehind) {
  auto rec = std::make_shared<recordedCalls>();
  runningServer rs(subscriptionOptions(rec));
  rs.Start();
  rs.Handshake();
  EXPECT_EQ(rs.Roundtrip(R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":"file:///a"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Makes sure there is an entry to remove, since the last check would otherwise pass without
  // proving anything.
  ASSERT_EQ(hub(rs.server()).resourceSubscriptions().size(), 1u);
  // The client never unsubscribes. Ending the session alone has to clear its entries before Finish
  // returns.
  EXPECT_FALSE(rs.Finish());
  EXPECT_THAT(hub(rs.server()).resourceSubscriptions(), IsEmpty());
}

TEST(ResourceUpdated, TellsEachSubscriberOfTheURI) {
  auto rec = std::make_shared<recordedCalls>();
  auto log = std::make_shared<base::TestLogger>();
  ServerOptions opts = subscriptionOptions(rec);
  opts.Logger = log;
  Server s(testImpl(), &opts);
  peer classic(s), elsewhere(s), broken(s), listener(s), unsubscribed(s);
  // Takes a peer through the classic handshake and one subscription, and reads both replies so
  // that its output starts empty.
  auto subscribe = [](peer& p, std::string_view uri) {
    p.Handshake("2025-06-18");
    EXPECT_EQ(p.Roundtrip(R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":")" +
                          std::string(uri) + R"("}})"),
              R"({"jsonrpc":"2.0","id":1,"result":{}})");
  };
  subscribe(classic, "file:///a");
  subscribe(elsewhere, "file:///b");
  subscribe(broken, "file:///a");
  // Writes may fail only from here on, because the handshake and subscription above still needed
  // their replies.
  broken.conn().FailWrites(base::New("pipe closed"));
  listener.NewProtocol();
  listener.conn().Send(listenLine("7", R"({"resourceSubscriptions":["file:///a"]})"));
  EXPECT_EQ(listener.conn().Recv(), ackLine("7", R"({"resourceSubscriptions":["file:///a"]})"));
  // This client is connected and initialised but subscribes to nothing, so it must hear nothing.
  unsubscribed.Handshake("2025-06-18");

  ResourceUpdatedNotificationParams params;
  params.URI = "file:///a";
  // The caller's own metadata has to reach the clients. The same params are sent again further
  // down.
  params.Meta = MetaMap{{"k", json::Value("v")}};
  s.ResourceUpdated(kBg, params);
  // A classic client gets the notification as it was given; one of the new
  // protocol also learns which subscription it answers.
  EXPECT_THAT(classic.conn().Output(),
              ElementsAre(R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"_meta":{"k":"v"},"uri":"file:///a"}})"));
  // The subscription id is added beside "k". It must not leak into the params sent to others, and
  // the classic line above has none.
  EXPECT_THAT(listener.conn().Output(),
              ElementsAre(R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"_meta":{"io.tavrin/subscriptionId":7,"k":"v"},"uri":"file:///a"}})"));
  EXPECT_THAT(elsewhere.conn().Output(), IsEmpty());
  EXPECT_THAT(unsubscribed.conn().Output(), IsEmpty());
  std::vector<std::string> warnings;
  for (const base::LogEntry& e : log->Entries()) {
    if (e.level == base::Level::kWarning) warnings.push_back(e.String());
  }
  EXPECT_THAT(warnings, ElementsAre("WARN calling notifications/resources/updated: pipe closed"));

  // Unsubscribed, or with the listen ended, a client hears no more of it.
  EXPECT_EQ(classic.Roundtrip(R"({"jsonrpc":"2.0","id":2,"method":"resources/unsubscribe","params":{"uri":"file:///a"}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{}})");
  listener.conn().Send(cancelLine("7"));
  EXPECT_EQ(listener.conn().Recv(), listenResult("7"));
  s.ResourceUpdated(kBg, params);
  EXPECT_THAT(classic.conn().Output(), IsEmpty());
  EXPECT_THAT(listener.conn().Output(), IsEmpty());
}

// Each row sends its lines on a new server and reads the expected replies in order. A listen with
// something granted stays open after its acknowledgement; one with nothing granted gets its result
// straight after.
TEST(SubscriptionsListen, Transcripts) {
  struct step {
    std::string send;
    std::vector<std::string> want;  // the lines that follow, in order
  };
  struct row {
    std::string name;
    ServerOptions opts;
    std::vector<step> steps;
  };
  // Tools are offered here so that a listen can be granted something and stay open.
  ServerOptions with_tools;
  with_tools.HasTools = true;
  const std::vector<row> rows = {
      {"nothing granted: acknowledged with nothing, answered at once",
       {},
       {{listenLine("1", R"({"promptsListChanged":true,"resourceSubscriptions":["file:///a"]})"),
         {ackLine("1", "{}"), listenResult("1")}}}},
      {"granted: open until cancelled",
       with_tools,
       {{listenLine(R"("l")", R"({"toolsListChanged":true})"), {ackLine(R"("l")", R"({"toolsListChanged":true})")}},
        {cancelLine(R"("l")"), {listenResult(R"("l")")}}}},
      {"without notifications",
       with_tools,
       {{R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{)" + kNewMeta + "}}",
         {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: missing required 'notifications' field"}})"}}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    runningServer rs(r.opts);
    // No handshake is needed, as the _meta of the listen request itself names the protocol
    // version.
    rs.Start();
    for (const step& st : r.steps) {
      rs.client().Send(st.send);
      for (const std::string& want : st.want) EXPECT_EQ(rs.client().Recv(), want);
    }
    // Nothing may follow the expected lines, and no row may leave a listener behind.
    EXPECT_THAT(rs.Sync(), IsEmpty());
    EXPECT_THAT(hub(rs.server()).changeListeners(methods::kNotificationsToolsListChanged), IsEmpty());
  }
}

TEST(SubscriptionsListen, ResourceSubscriptionsAreUndoneWhenItEnds) {
  auto rec = std::make_shared<recordedCalls>();
  runningServer rs(subscriptionOptions(rec));
  rs.Start();
  Server& s = rs.server();
  rs.client().Send(listenLine("5", R"({"resourcesListChanged":true,"resourceSubscriptions":["file:///a","file:///b"]})"));
  EXPECT_EQ(rs.client().Recv(),
            ackLine("5", R"({"resourcesListChanged":true,"resourceSubscriptions":["file:///a","file:///b"]})"));
  std::shared_ptr<ServerSession> ss = s.Sessions().at(0);
  EXPECT_EQ(hub(s).changeListeners(methods::kNotificationsResourcesListChanged), (sessionIDs{{ss, jsonrpc2::ID::Int64(5)}}));
  // Both URIs are filed under the id of the one listen request, 5.
  EXPECT_EQ(hub(s).resourceSubscriptions(),
            (std::map<std::string, sessionIDs, std::less<>>{{"file:///a", {{ss, jsonrpc2::ID::Int64(5)}}},
                                                            {"file:///b", {{ss, jsonrpc2::ID::Int64(5)}}}}));
  // Emptying the record here leaves only the undoing calls for the second check.
  EXPECT_THAT(rec->Take(), ElementsAre("+file:///a", "+file:///b"));

  rs.client().Send(cancelLine("5"));
  // The undoing has to be finished before the result is sent, because the record is read as soon
  // as the result arrives.
  EXPECT_EQ(rs.client().Recv(), listenResult("5"));
  // Undone most recent first, though the request's context had ended.
  EXPECT_THAT(rec->Take(), ElementsAre("-file:///b", "-file:///a"));
  EXPECT_THAT(hub(s).changeListeners(methods::kNotificationsResourcesListChanged), IsEmpty());
  EXPECT_THAT(hub(s).resourceSubscriptions(), IsEmpty());
}

TEST(SubscriptionsListen, AListenThatEndsLeavesTheSessionsNewerListenInPlace) {
  // The entry of a session holds the id of its latest listen; an earlier
  // listen that ends after it took its place takes only its own entry.
  ServerOptions withTools;
  withTools.HasTools = true;
  runningServer rs(withTools);
  rs.Start();
  Server& s = rs.server();
  rs.client().Send(listenLine("1", R"({"toolsListChanged":true})"));
  EXPECT_EQ(rs.client().Recv(), ackLine("1", R"({"toolsListChanged":true})"));
  // Listen 1 is still open when this one replaces it in the table, so the session's entry goes
  // from 1 to 2.
  rs.client().Send(listenLine("2", R"({"toolsListChanged":true})"));
  EXPECT_EQ(rs.client().Recv(), ackLine("2", R"({"toolsListChanged":true})"));
  std::shared_ptr<ServerSession> ss = s.Sessions().at(0);

  rs.client().Send(cancelLine("1"));
  EXPECT_EQ(rs.client().Recv(), listenResult("1"));
  // Ending listen 1 finds id 2 in the entry and leaves it. Removing by session alone would silence
  // listen 2 while it is still open.
  EXPECT_EQ(hub(s).changeListeners(methods::kNotificationsToolsListChanged), (sessionIDs{{ss, jsonrpc2::ID::Int64(2)}}));
  hub(s).notifySessions(methods::kNotificationsToolsListChanged);
  EXPECT_EQ(rs.client().Recv(), toolsChangedFor("2"));

  rs.client().Send(cancelLine("2"));
  EXPECT_EQ(rs.client().Recv(), listenResult("2"));
  EXPECT_THAT(hub(s).changeListeners(methods::kNotificationsToolsListChanged), IsEmpty());
}

TEST(SubscriptionsListen, AFailedSubscriptionUndoesTheEarlierOnes) {
  auto rec = std::make_shared<recordedCalls>();
  runningServer rs(subscriptionOptions(rec, "file:///b"));
  rs.Start();
  // The error is the first line back, with no acknowledgement before it, so the subscriptions are
  // made before the listen is acknowledged.
  EXPECT_EQ(rs.Roundtrip(listenLine("5", R"({"toolsListChanged":true,"resourceSubscriptions":["file:///a","file:///b","file:///c"]})")),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"no such resource"}})");
  // The second URI is refused, so the third is never tried. Only the first took effect, and only
  // it is undone.
  EXPECT_THAT(rec->Take(), ElementsAre("+file:///a", "+file:///b", "-file:///a"));
  EXPECT_THAT(hub(rs.server()).resourceSubscriptions(), IsEmpty());
  EXPECT_THAT(hub(rs.server()).changeListeners(methods::kNotificationsResourcesListChanged), IsEmpty());
}

// Calls the hub's handlers directly, which makes it possible to leave out the request id that they
// read from the context.
TEST(SubscriptionsListen, ErrorsOfTheHandlerItself) {
  ServerOptions opts;
  opts.HasTools = true;
  Server s(testImpl(), &opts);
  peer p(s);
  auto params = std::make_shared<SubscriptionsListenParams>();
  params->Notifications = std::make_shared<NotificationSubscriptions>();
  params->Notifications->ToolsListChanged = true;
  ServerRequest<SubscriptionsListenParams> req(p.session, params);

  auto res = base::SyncWait(hub(s).subscriptionsListen(kBg, req));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "invalid request: subscriptions/listen requires a request ID");
  // The text carries added detail, yet the error still has to be recognised as ErrInvalidRequest.
  EXPECT_TRUE(base::Is(res.error(), jsonrpc2::ErrInvalidRequest));
  // The server has no subscribe handler either, but the missing request id is what gets reported.
  auto sub = hub(s).subscribe(kBg, ServerRequest<SubscribeParams>(p.session, std::make_shared<SubscribeParams>()));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Text(), "invalid request: subscribe requires a request ID");

  // The acknowledgement cannot be sent: the listen fails and leaves nothing.
  p.conn().FailWrites(base::New("pipe closed"));
  // Supplies the id under the key the handler looks up, so that it gets as far as sending the
  // acknowledgement.
  base::Context ctx = base::WithValue(kBg, idContextKey, jsonrpc2::ID::String("l"));
  // A granted listen would normally stay open until cancelled; SyncWait returns here because the
  // failed acknowledgement ends it.
  res = base::SyncWait(hub(s).subscriptionsListen(ctx, req));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "sending subscriptions/acknowledged: pipe closed");
  EXPECT_FALSE(isListening(s, methods::kNotificationsToolsListChanged, p.session));
}

TEST(AllowedSubscriptions, FollowsTheCapabilities) {
  NotificationSubscriptions all;
  all.ToolsListChanged = all.PromptsListChanged = all.ResourcesListChanged = true;
  all.ResourceSubscriptions = {"file:///b", "file:///a"};
  // Asks a new server with the given options for everything and returns what it grants as JSON.
  // Kinds that are not granted are absent from the text.
  auto granted = [&](const ServerOptions& opts) {
    Server s(testImpl(), &opts);
    return json::Marshal(hub(s).allowedSubscriptions(all)).value();
  };
  EXPECT_EQ(granted({}), "{}");
  ServerOptions features;
  features.HasTools = features.HasPrompts = features.HasResources = true;
  // Offering resources covers changes to their list, but subscribing to single URIs is not granted
  // without handlers.
  EXPECT_EQ(granted(features), R"({"toolsListChanged":true,"promptsListChanged":true,"resourcesListChanged":true})");
  auto rec = std::make_shared<recordedCalls>();
  // The granted URIs keep the order of the request, b before a, and are not sorted.
  EXPECT_EQ(granted(subscriptionOptions(rec)),
            R"({"resourcesListChanged":true,"resourceSubscriptions":["file:///b","file:///a"]})");
  auto caps = std::make_shared<ServerCapabilities>();
  caps->Tools = ToolCapabilities{};
  caps->Resources = ResourceCapabilities{.Subscribe = true};
  ServerOptions quiet;
  quiet.Capabilities = caps;
  // Explicit capabilities decide here: the Tools entry lacks ListChanged, so tool changes are not
  // granted, while Subscribe alone allows the URIs but not changes to the resource list.
  EXPECT_EQ(granted(quiet), R"({"resourceSubscriptions":["file:///b","file:///a"]})");
}

}  // namespace
}  // namespace tavrin
