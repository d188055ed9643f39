// A scripted client for server tests. It plays the client's side of a
// running server's in-memory connection: it sends request lines and, while
// it waits for their answers, answers the server's own requests ("ping",
// "roots/list", "sampling/createMessage", "elicitation/create") with the
// results it was given, so that a server-to-client round trip runs over the
// real JSON-RPC connection.
//
// Thread safety: a testClient is used from the test's thread only. Serve
// runs the given function on a task of its own; that function must not
// touch the client.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin/base/task.h>
#include <tavrin/json/value.h>
#include "memtransport.h"

namespace tavrin::testing {

class testClient {
 public:
  // seenMessage: a request or notification the server sent.
  struct seenMessage {
    std::string method;
    std::string params;  // JSON text as written; "" when absent
    json::Value id;      // null for a notification
  };

  explicit testClient(runningServer& server);

  // Initialize performs the classic handshake with the client capabilities
  // given as JSON text.
  void Initialize(std::string_view version, std::string_view capabilities = "{}");

  // Answer sets the result (JSON text) for method; AnswerError makes the
  // client reply with an error object instead.
  void Answer(const std::string& method, std::string result);
  void AnswerError(const std::string& method, int64_t code, std::string message);
  // Hold makes the client never answer method (the server has to give up).
  void Hold(const std::string& method);
  // AnswerTogether holds the server's requests until n of them are waiting
  // at once, then answers them all: a server that sends them one after
  // another never gets an answer.
  void AnswerTogether(size_t n) { together_ = n; }

  // Call sends line and returns the answer to it, answering the server's
  // requests that come first; "" when none came in time.
  std::string Call(std::string_view line);

  // Serve runs fn on a task and answers the server's requests until fn has
  // returned; it returns fn's result.
  template <class F>
  auto Serve(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::optional<R> out;
    base::WaitGroup running;
    running.Add(1);
    base::Go([&] {
      out.emplace(fn());
      wake();
      running.Done();
    });
    pumpUntilWoken();
    running.Wait();
    return std::move(*out);
  }

  // What the server sent, in order of arrival.
  const std::vector<seenMessage>& Seen() const { return seen_; }
  std::vector<std::string> SeenMethods() const;
  // The params of the first request of method the server sent ("" when none).
  std::string SeenParams(std::string_view method) const;

 private:
  // handle deals with one line from the server; it returns the line when it
  // is a response (an answer to this client's own request).
  std::optional<std::string> handle(const std::string& line);
  void reply(const json::Value& id, const std::string& method);
  void wake();
  void pumpUntilWoken();

  runningServer& server_;
  struct answer {
    std::string result;  // JSON text, when error is empty
    std::string error;   // a whole JSON-RPC error object
    bool hold = false;
  };
  std::map<std::string, answer> answers_;
  size_t together_ = 0;
  std::vector<std::pair<json::Value, std::string>> waiting_;  // held (id, method)
  std::vector<seenMessage> seen_;
};

// newProtocolMeta is the "_meta" member of a new-protocol request, with the
// client capabilities given as JSON text.
std::string newProtocolMeta(std::string_view capabilities = "{}");

}  // namespace tavrin::testing
