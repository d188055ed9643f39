// End-to-end tests of the weather executable against hostile peers: a host
// that splits, inflates, nests or corrupts its messages, floods the server
// without reading, storms it with cancellations or stops reading its output,
// and a weather service that stalls, trickles or never ends its answers.
// Each test ends with the end the program is built for: a clean exit after every
// answer, or the fatal line and status 1, never a signal or a hang. Every
// output line must be one whole JSON-RPC message in valid UTF-8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "weather/fake_nws.h"
#include "weather/process.h"
#include "weather/settings.h"

namespace weather {
namespace {

using fake::Answer;
using fake::FakeNWS;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;
using Executable = e2e::Process;
using e2e::FatalMessage;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"hostile","version":"1"}}})";
const std::string kInitializeAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"logging":{},"tools":{"listChanged":true}},)"
    R"("protocolVersion":"2025-06-18","serverInfo":{"name":"weather","version":"1.0.0"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string Ping(const std::string& id, const std::string& params = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping")" +
         (params.empty() ? "" : R"(,"params":)" + params) + "}";
}
std::string Pong(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; }
std::string Cancel(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
}
std::string ToolCall(int id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}";
}
// Nest wraps inner in depth arrays.
std::string Nest(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// A value of the child's /proc status ("VmHWM" in kB, "Threads"), or -1.
long ProcStatus(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Message parses one output line, which must be exactly one JSON-RPC
// response (valid UTF-8, nothing before or after it); null otherwise.
boost::json::value Message(const std::string& line) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not one JSON object (" << ec.message() << "): " << line.substr(0, 300);
    return nullptr;
  }
  const boost::json::object& o = v.as_object();
  const bool one_outcome = o.contains("result") != o.contains("error");
  if (o.size() != 3 || !o.contains("id") || !one_outcome || o.at("jsonrpc") != "2.0") {
    ADD_FAILURE() << "not a JSON-RPC response: " << line.substr(0, 300);
    return nullptr;
  }
  return v;
}

// The text of a tool error result (its one text block), or "" after a failure.
std::string ToolErrorText(const boost::json::value& v) {
  const boost::json::value* result = v.is_object() ? v.as_object().if_contains("result") : nullptr;
  if (!result || !result->is_object()) {
    ADD_FAILURE() << "not a result: " << boost::json::serialize(v).substr(0, 300);
    return "";
  }
  const boost::json::object& r = result->as_object();
  EXPECT_EQ(r.contains("isError") ? r.at("isError") : nullptr, true)
      << boost::json::serialize(v).substr(0, 300);
  const boost::json::array* content = r.contains("content") ? r.at("content").if_array() : nullptr;
  if (!content || content->size() != 1 || !content->at(0).is_object() ||
      !content->at(0).as_object().contains("text")) {
    ADD_FAILURE() << "not one text block: " << boost::json::serialize(v).substr(0, 300);
    return "";
  }
  return std::string(content->at(0).at("text").as_string());
}

class HostileTest : public ::testing::Test {
 protected:
  // Start runs the program, its requests going to the fake service, and
  // initialises the session in the classic protocol unless told not to.
  std::unique_ptr<Executable> Start(bool handshake = true) {
    auto e = std::make_unique<Executable>(std::vector<std::string>{e2e::WeatherBinary()}, fake_.ProxyEnvironment());
    if (handshake) {
      e->SendLine(kInitialize);
      EXPECT_EQ(e->Line(), kInitializeAnswer);
      e->SendLine(kInitialized);
    }
    return e;
  }

  // ExpectCleanEnd ends the input and expects nothing more written, exit
  // status 0 and nothing on standard error.
  static void ExpectCleanEnd(Executable& e) {
    e.CloseInput();
    EXPECT_EQ(e.Rest(), "");
    EXPECT_EQ(e.Wait(), 0);
    EXPECT_EQ(e.Stderr(), "");
  }
  // ExpectFatalEnd expects the program to end with status 1 and the fatal
  // line, having written nothing more.
  static void ExpectFatalEnd(Executable& e, const Matcher<std::string>& message) {
    e.CloseInput();
    EXPECT_EQ(e.Rest(), "");
    EXPECT_EQ(e.Wait(), 1);
    EXPECT_THAT(FatalMessage(e.Stderr()), message);
  }

  FakeNWS fake_;
};

// ---- framing ----

TEST_F(HostileTest, MessageSplitIntoSingleBytes) {
  auto e = Start(/*handshake=*/false);
  // Every byte is its own write, with pauses, so values, strings, escapes,
  // numbers, literals and multi-byte characters all arrive cut up.
  const std::string input =
      kInitialize + "\n" + kInitialized + "\r\n" +
      Ping(R"("é\u00e9-\"x\"")", R"({"n":-12.5e+3,"t":true,"f":false,"z":null,"s":"a\\b\/c"})") + "\n" +
      Ping("123456789") + "\n";
  for (size_t i = 0; i < input.size(); ++i) {
    ASSERT_TRUE(e->Send(input.substr(i, 1)));
    std::this_thread::sleep_for(std::chrono::microseconds(i % 16 == 0 ? 20000 : 500));
  }
  EXPECT_EQ(e->Line(), kInitializeAnswer);
  EXPECT_EQ(e->Line(), Pong(R"("éé-\"x\"")"));
  EXPECT_EQ(e->Line(), Pong("123456789"));
  ExpectCleanEnd(*e);
}

TEST_F(HostileTest, Framing) {
  const std::string huge(64 << 20, 'x');
  const std::string fatal_depth = "exceeded max depth";
  const std::string bad = "\xff";               // never valid in UTF-8
  const std::string replaced = "\xef\xbf\xbd";  // U+FFFD, what it reads as
  struct Row {
    std::string name;
    std::string input;  // sent after the handshake, in one go
    std::vector<Matcher<const std::string&>> answers;
    std::optional<Matcher<std::string>> fatal =
        std::nullopt;  // the fatal line's message; none for a clean end
  };
  const std::vector<Row> rows = {
      {"lines of only spaces",
       "      \n" + Ping("2") + "\n \t \r\n\n   \n" + Ping("3") + "\n     ",
       {Eq(Pong("2")), Eq(Pong("3"))}},
      {"spaces then the line feed, read with the message",
       Ping("2") + "   \n",
       {},
       Eq("invalid trailing data at the end of stream")},
      // A stray byte, a cut-off sequence and an encoded surrogate.
      {"invalid UTF-8 in params",
       Ping("2", R"({"note":"a)" + bad + "\xc3(\xed\xa0\x80\"}") + "\n",
       {Eq(Pong("2"))}},
      {"invalid UTF-8 in the id", Ping("\"" + bad + "1\"") + "\n", {Eq(Pong("\"" + replaced + "1\""))}},
      {"invalid UTF-8 in the method",
       R"({"jsonrpc":"2.0","id":3,"method":"pi)" + bad + R"(ng"})" + "\n",
       {Eq(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: \"pi)" + replaced +
           R"(ng\""}})")}},
      {"invalid UTF-8 in a tool argument",
       ToolCall(4, "get_alerts", R"({"state":"c)" + bad + R"(a"})") + "\n",
       {AllOf(StartsWith(R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":)"
                         R"("unable to fetch alerts for state C)" +
                         replaced + "A: HTTP error 404: no route for /alerts/active/area/C%EF%BF%BDA"),
              HasSubstr(R"("isError":true)"))}},
      {"escaped NUL", Ping(R"("a\u0000b")", R"({"s":"\u0000"})") + "\n", {Eq(Pong(R"("a\u0000b")"))}},
      {"raw NUL in a string",
       Ping("2", std::string(R"({"s":"a)") + '\0' + R"(b"})") + "\n",
       {},
       Eq(R"(invalid character '\x00' in string literal)")},
      {"a NUL line",
       std::string(1, '\0') + "\n" + Ping("3") + "\n",
       {},
       Eq(R"(invalid character '\x00' looking for beginning of value)")},
      {"NUL after a message",
       Ping("2") + std::string(1, '\0') + "\n",
       {},
       Eq("invalid trailing data at the end of stream")},
      // Depth counts every object and array, the message itself included.
      {"nesting 10000 deep in params", Ping("2", R"({"x":)" + Nest(9998) + "}") + "\n", {Eq(Pong("2"))}},
      {"nesting 10000 deep as a tool argument",
       ToolCall(5, "get_alerts", R"({"state":"CA","deep":)" + Nest(9997) + "}") + "\n",
       {Eq(R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"validating \"arguments\": validating root: unexpected additional properties [\"deep\"]"}],"isError":true}})")}},
      {"nesting 10000 deep in place of a string",
       ToolCall(6, "get_forecast", R"({"latitude":)" + Nest(9997) + R"(,"longitude":1})") + "\n",
       {AllOf(
           StartsWith(
               R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"validating \"arguments\": validating root: validating /properties/latitude: )"),
           HasSubstr(R"("isError":true)"))}},
      {"nesting 10001 deep", Ping("2", R"({"x":)" + Nest(9999) + "}") + "\n", {}, Eq(fatal_depth)},
      {"nesting 100000 deep", Nest(100000) + "\n", {}, Eq(fatal_depth)},
      {"a 64 MiB ping", Ping("2", R"({"s":")" + huge + R"("})") + "\n", {Eq(Pong("2"))}},
      {"a 64 MiB tool argument",
       ToolCall(7, "get_alerts", R"({"state":"CA","notes":")" + huge + R"("})") + "\n",
       {Eq(R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"validating \"arguments\": validating root: unexpected additional properties [\"notes\"]"}],"isError":true}})")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = Start();
    // A program that ends on bad input stops reading part-way.
    const bool sent = e->Send(row.input);
    if (!row.fatal) {
      EXPECT_TRUE(sent);
    }
    for (const auto& answer : row.answers) {
      std::string line = e->Line().value_or("(no line)");
      EXPECT_THAT(line, answer);
      (void)Message(line);
    }
    if (row.fatal) {
      ExpectFatalEnd(*e, *row.fatal);
    } else {
      ExpectCleanEnd(*e);
    }
  }
}

// ---- a host that writes without reading ----

// A host pipelines 100000 requests and reads nothing for a while. The
// program must neither lose nor repeat an answer (they may leave in
// completion order) nor pile up work while its output is full: the reader
// stops taking requests in whose answers could not be written.
TEST_F(HostileTest, FloodWithoutReading) {
  constexpr int kRequests = 100000;
  // A sanitized build keeps freed memory in quarantine and shadows all of
  // it, so its bound is wider; the point is that memory stays bounded.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kMaxHWMKiB = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  constexpr long kMaxHWMKiB = 1024 * 1024;
#else
  constexpr long kMaxHWMKiB = 256 * 1024;
#endif
#else
  constexpr long kMaxHWMKiB = 256 * 1024;
#endif
  constexpr long kMaxThreads = 64;
  struct Row {
    std::string method;
    std::string result;
  };
  const std::vector<Row> rows = {
      {"ping", "{}"},                                                         // answered as it is read
      {"prompts/list", R"({"ttlMs":0,"cacheScope":"public","prompts":[]})"},  // answered by a task of its own
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    auto e = Start();
    std::atomic<bool> all_sent{false};
    std::thread writer([&] {
      std::string chunk;
      for (int i = 0; i < kRequests; ++i) {
        chunk += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":")" + row.method + "\"}\n";
        if (chunk.size() > 60000 || i + 1 == kRequests) {
          if (!e->Send(chunk)) return;
          chunk.clear();
        }
      }
      all_sent = true;
    });
    // The host is slow to read: the program's output pipe fills and stays full.
    long threads = 0;
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      threads = std::max(threads, ProcStatus(e->pid(), "Threads"));
    }
    std::vector<int> seen(kRequests, 0);
    const std::regex kAnswer("\\{\"jsonrpc\":\"2\\.0\",\"id\":(\\d+),\"result\":" +
                             std::regex_replace(row.result, std::regex(R"([{}\[\]])"), R"(\$&)") + "\\}");
    int bad = 0;
    for (int i = 0; i < kRequests; ++i) {
      std::optional<std::string> line = e->Line();
      if (!line) break;
      std::smatch m;
      if (!std::regex_match(*line, m, kAnswer)) {
        if (++bad <= 3) ADD_FAILURE() << "unexpected line: " << line->substr(0, 300);
        continue;
      }
      int id = std::stoi(m[1]);
      if (id >= 0 && id < kRequests) ++seen[static_cast<size_t>(id)];
    }
    writer.join();
    EXPECT_TRUE(all_sent);
    const long hwm = ProcStatus(e->pid(), "VmHWM");
    int missing = 0, repeated = 0;
    for (int n : seen) {
      missing += n == 0;
      repeated += n > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(bad, 0);
    EXPECT_GT(hwm, 0);
    EXPECT_LT(hwm, kMaxHWMKiB) << "peak resident memory in KiB";
    EXPECT_LE(threads, kMaxThreads) << "threads while the output was full";
    ExpectCleanEnd(*e);
  }
}

// ---- cancellation storms ----

// Cancellations of ids that were never seen (and malformed ones) are
// dropped without a word; the session goes on.
TEST_F(HostileTest, CancelStormForUnknownIDs) {
  auto e = Start();
  const std::vector<std::string> odd = {
      R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[]})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":null}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":{"a":1}}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":true}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1.5,"reason":7}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":-9223372036854775808,"reason":"x"}})",
  };
  std::string input;
  std::set<std::string> pings;
  for (int i = 0; i < 6000; ++i) {
    if (i % 3 == 0) {
      input += Cancel(std::to_string(1000000 + i)) + "\n";
    } else if (i % 3 == 1) {
      input += Cancel("\"s" + std::to_string(i) + "\"") + "\n";
    } else {
      input += odd[static_cast<size_t>(i) % odd.size()] + "\n";
    }
    if (i % 200 == 0) {
      input += Ping(std::to_string(i)) + "\n";
      pings.insert(Pong(std::to_string(i)));
    }
  }
  ASSERT_TRUE(e->Send(input));
  std::set<std::string> answers;
  for (size_t i = 0; i < pings.size(); ++i) answers.insert(e->Line().value_or("(no line)"));
  EXPECT_EQ(answers, pings);
  ExpectCleanEnd(*e);
}

// Forecast calls against a slow service, each cancelled before it is sent
// (ignored: the id is not in flight yet), right after it is sent, or after
// its answer (ignored). Every call gets exactly one answer: the forecast,
// or for a call cancelled in flight the cancelled forms, a tool error or,
// when it was still queued, the cancellation error itself.
TEST_F(HostileTest, CancelStormOnRealCalls) {
  const std::string forecast_url = std::string(nwsBaseURL) + "/gridpoints/TST/1,1/forecast";
  fake_.Route("/points/40.000000,-100.000000",
              Answer::OK(R"({"properties":{"forecast":")" + forecast_url + R"("}})")
                  .WithDelay(std::chrono::milliseconds(100)));
  fake_.Route(
      "/gridpoints/TST/1,1/forecast",
      Answer::OK(R"({"properties":{"periods":[{"name":"Tonight","temperature":44,"temperatureUnit":"F",)"
                 R"("windSpeed":"5 mph","windDirection":"W","detailedForecast":"Clear."}]}})")
          .WithDelay(std::chrono::milliseconds(100)));
  auto e = Start();
  constexpr int kCalls = 240;
  enum Mode { kBefore, kDuring, kAfter };
  auto mode = [](int id) { return static_cast<Mode>(id % 3); };
  const std::string args = R"({"latitude":40,"longitude":-100})";
  std::string input;
  for (int id = 100; id < 100 + kCalls; ++id) {
    const std::string sid = std::to_string(id);
    if (mode(id) == kBefore) input += Cancel(sid) + "\n";
    input += ToolCall(id, "get_forecast", args) + "\n";
    if (mode(id) == kDuring) input += Cancel(sid) + "\n" + Cancel(sid) + "\n";
  }
  ASSERT_TRUE(e->Send(input));

  std::map<int, int> answers;
  int cancelled = 0;
  for (int i = 0; i < kCalls; ++i) {
    std::optional<std::string> line = e->Line();
    if (!line) break;
    boost::json::value v = Message(*line);
    if (!v.is_object() || !v.at("id").is_int64()) continue;
    const int id = static_cast<int>(v.at("id").as_int64());
    ++answers[id];
    const boost::json::object& o = v.as_object();
    const bool ok = o.contains("result") && o.at("result").as_object().contains("structuredContent");
    if (!ok) {
      ++cancelled;
      EXPECT_EQ(mode(id), kDuring) << *line;
      if (o.contains("error")) {
        EXPECT_EQ(o.at("error").at("message"), "context canceled") << *line;
      } else {
        EXPECT_THAT(ToolErrorText(v), EndsWith("context canceled")) << *line;
      }
    }
    if (mode(id) == kAfter) e->SendLine(Cancel(std::to_string(id)));
  }
  EXPECT_EQ(answers.size(), static_cast<size_t>(kCalls));
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << "answers to " << id;
  EXPECT_GT(cancelled, 0) << "no call was cancelled in flight";
  // The session is still in order.
  e->SendLine(Ping("7"));
  EXPECT_EQ(e->Line(), Pong("7"));
  ExpectCleanEnd(*e);
}

// ---- a hostile weather service ----

// Whatever the service does, a call waiting on it is answered as soon as it
// is cancelled, and the session goes on. A service that merely trickles a
// short answer is waited for, and its answer is put together whole.
TEST_F(HostileTest, HostileService) {
  std::string endless_chunk = R"({"features":[)";
  while (endless_chunk.size() < 60000) {
    endless_chunk += R"({"properties":{"event":"Flood","areaDesc":"Here","severity":"Minor"}},)";
  }
  struct Row {
    std::string name;
    Answer answer;
    bool cancel;       // else the call ends by itself
    std::string text;  // the call's tool text, or the end of it when cancelled
  };
  const std::vector<Row> rows = {
      {"never answers", Answer::Hang(), true, "context canceled"},
      {"stalls in the body", Answer::OK(R"({"features":[{"properties":{}}]})").CutAfter(8, true), true,
       "failed to decode response: context canceled"},
      {"answers slowly, byte by byte",
       Answer::OK(R"({"features":[]})").Trickle(std::chrono::milliseconds(50)), true, "context canceled"},
      {"answers byte by byte", Answer::OK(R"({"features":[]})").Trickle(std::chrono::milliseconds(1)), false,
       "No active alerts for this state."},
      {"sends an endless body slowly", Answer::Endless(endless_chunk).Trickle(std::chrono::milliseconds(10)),
       true, "failed to decode response: context canceled"},
      // Cut off, so it cannot take all memory; no cancellation needed.
      {"sends an endless body", Answer::Endless(endless_chunk), false,
       "unable to fetch alerts for state KS: failed to decode response: response body longer than 16777216 "
       "bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.Route("/alerts/active/area/KS", row.answer);
    const size_t before = fake_.RequestCount();
    auto e = Start();
    e->SendLine(ToolCall(7, "get_alerts", R"({"state":"KS"})"));
    ASSERT_TRUE(fake_.WaitForRequests(before + 1));
    if (row.cancel) {
      // Let the answer get under way first.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      e->SendLine(Cancel("7"));
    }
    std::string line = e->Line().value_or("(no line)");
    boost::json::value v = Message(line);
    if (row.cancel) {
      EXPECT_THAT(ToolErrorText(v), EndsWith(row.text)) << line;
    } else if (row.answer.endless) {
      EXPECT_EQ(ToolErrorText(v), row.text) << line;
    } else {
      EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")" + row.text +
                          R"("},{"type":"text","text":"[]"}],"structuredContent":[]}})");
    }
    EXPECT_LT(ProcStatus(e->pid(), "VmHWM"), 256 * 1024) << "peak resident memory in KiB";
    e->SendLine(Ping("8"));
    EXPECT_EQ(e->Line(), Pong("8"));
    ExpectCleanEnd(*e);
    fake_.ReleaseHanging();
  }
}

// ---- a host that stops reading ----

// The host closes its end of the program's standard output while calls are
// in flight. The first answer that cannot be written ends the session the
// orderly way: calls still in flight are cancelled, standard input is let
// go, and the program leaves with the fatal line and status 1 (not killed
// by SIGPIPE) while the host still holds the input open.
TEST_F(HostileTest, HostClosesOutput) {
  fake_.Route("/points/1.000000,1.000000", Answer::Hang());
  fake_.Route("/points/2.000000,2.000000",
              Answer::Status(404, "nothing here").WithDelay(std::chrono::milliseconds(300)));
  enum Trigger { kPing, kCallAnswer, kFlood };
  struct Row {
    std::string name;
    Trigger trigger;
  };
  const std::vector<Row> rows = {
      {"a ping's answer", kPing},
      {"a call's answer", kCallAnswer},
      {"while pings stream in", kFlood},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = Start();
    const size_t hanging = 4;
    for (size_t i = 0; i < hanging; ++i) {
      e->SendLine(ToolCall(10 + static_cast<int>(i), "get_forecast", R"({"latitude":1,"longitude":1})"));
    }
    ASSERT_TRUE(fake_.WaitForHanging(hanging));
    std::thread writer;
    switch (row.trigger) {
      case kPing:
        e->CloseOutput();
        e->SendLine(Ping("3"));
        break;
      case kCallAnswer:
        e->SendLine(ToolCall(20, "get_forecast", R"({"latitude":2,"longitude":2})"));
        e->CloseOutput();
        break;
      case kFlood:
        writer = std::thread([&] {
          for (int i = 0; i < 20000; ++i) {
            if (!e->SendLine(Ping(std::to_string(100 + i)))) return;
          }
        });
        for (int i = 0; i < 100; ++i) EXPECT_EQ(e->Line(), Pong(std::to_string(100 + i)));
        e->CloseOutput();
        break;
    }
    EXPECT_EQ(e->Wait(), 1);
    if (writer.joinable()) writer.join();
    EXPECT_EQ(FatalMessage(e->Stderr()), "write /dev/stdout: broken pipe");
    fake_.ReleaseHanging();
  }
}

}  // namespace
}  // namespace weather
