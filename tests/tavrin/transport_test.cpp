/*
 * Tests a connection that carries JSON-RPC messages as lines, first over in-memory streams and
 * then over pipes. In the memory tests a harness feeds input pieces and logs each write, so a test
 * can fix how bytes arrive and see how answers are split into lines. Reading a batch makes the
 * connection remember its calls; answers to them are held until the last is given and then leave
 * as one array, so tests read a batch before answering it. The pipe tests cover what depends on
 * the system: long writes, closed ends, blocked reads and the standard descriptors.
 */
#include <tavrin/transport.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tavrin/base/format.h>
#include <tavrin/base/task.h>
#include <tavrin/json/value.h>
#include <tavrin/jsonrpc2/conn.h>
#include <tavrin/jsonrpc2/jsonrpc2.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/jsonrpc2/wire.h>

namespace tavrin {
namespace {

using jsonrpc2::ID;

const base::Context kBg = base::Context::Background();

// PieceReader is an input stream fed by the test: each Push arrives as one
// read, so bytes pushed together are buffered together.
class PieceReader final : public ReadCloser {
 public:
  // A piece must not be empty: Read would return 0 for it, the same value that marks the end of
  // input.
  void Push(std::string piece) {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::move(piece));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void FailCloseWith(base::Error err) { close_err_ = std::move(err); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    std::unique_lock lock(mu_);
    if (!base::Wait(ctx, cv_, lock, [&] { return !pieces_.empty() || ended_; })) {
      return base::Unexpected(ctx.Err());
    }
    if (pieces_.empty()) return size_t{0};
    std::string& p = pieces_.front();
    // A piece longer than the buffer is given out in parts: 10 bytes into a buffer of 4 make reads
    // of 4, 4 and 2. Two pieces are never joined, even if the buffer has room, because the tests
    // depend on where one read stops.
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }
  // Doesn't wake a Read that is waiting, so the connection has to release its own callers when it
  // is closed.
  base::Error Close() override {
    ++closes;
    return close_err_;
  }

  int closes = 0;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> pieces_;
  bool ended_ = false;
  base::Error close_err_;
};

// WriteLog records every write separately.
class WriteLog final : public ByteWriter {
 public:
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    cv_.notify_all();
    return {};
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writes_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
};

// Turns a read result into text that rows can compare. End of input gets a word of its own, apart
// from other errors. IDs print in braces and strings without quotes, so the number 1 and the
// string "1" look the same here.
std::string Describe(const base::Result<jsonrpc2::Message>& r) {
  if (!r) return base::Is(r.error(), jsonrpc2::ErrEOF) ? "EOF" : "error: " + r.error().Message();
  if (const auto* req = std::get_if<jsonrpc2::Request>(&*r)) {
    if (!req->IsCall()) return "notify " + req->Method;
    return base::Sprintf("call %v %s", req->ID, req->Method);
  }
  return base::Sprintf("response %v", std::get<jsonrpc2::Response>(*r).ID);
}

jsonrpc2::Response Answer(ID id, std::string result) {
  jsonrpc2::Response r;
  r.ID = std::move(id);
  r.Result = json::RawMessage(std::move(result));
  return r;
}

// Harness is a connection over a fed input and a logged output.
struct Harness {
  Harness() {
    auto input = std::make_unique<PieceReader>();
    auto output = std::make_unique<WriteLog>();
    in = input.get();
    out = output.get();
    conn = newIOConn(std::make_unique<rwc>(std::move(input), std::make_unique<nopCloserWriter>(std::move(output))));
  }

  // ReadAll reads until the first error (end of input included).
  std::vector<std::string> ReadAll() {
    std::vector<std::string> got;
    for (;;) {
      auto r = conn->Read(kBg);
      got.push_back(Describe(r));
      // The failed read is recorded before returning, so each expected list ends with EOF or an
      // error. If the input has not been ended, the loop blocks once it runs dry.
      if (!r) return got;
    }
  }
  std::string ReadOne() { return Describe(conn->Read(kBg)); }

  PieceReader* in;
  WriteLog* out;
  std::shared_ptr<ioConn> conn;
};

// What follows a value matters only if it arrived in the same read. Two spaces and a line feed
// right behind message a are an error and a itself is not delivered, but the same bytes in a
// second piece are skipped as blank space. An immediate LF or CRLF is accepted.
TEST(IOConn, FramesOneValuePerLine) {
  const std::string a = R"({"jsonrpc":"2.0","method":"a"})";
  const std::string b = R"({"jsonrpc":"2.0","method":"b"})";
  struct Row {
    const char* name;
    std::vector<std::string> pieces;  // each arrives in one read; then the input ends
    std::vector<std::string> want;
  } rows[] = {
      {"two messages on one line", {a + " " + b + "\n"}, {"error: invalid trailing data at the end of stream"}},
      {"two messages back to back", {a + b + "\n"}, {"error: invalid trailing data at the end of stream"}},
      {"trailing spaces then LF together", {a + "  \n"}, {"error: invalid trailing data at the end of stream"}},
      {"trailing spaces arriving later are not seen", {a, "  \n"}, {"notify a", "EOF"}},
      {"second message arriving later", {a, b + "\n"}, {"notify a", "notify b", "EOF"}},
      {"CRLF", {a + "\r\n" + b + "\r\n"}, {"notify a", "notify b", "EOF"}},
      {"blank lines and indentation between messages", {"\n\n  " + a + "\n\t\r\n" + b + "\n"},
       {"notify a", "notify b", "EOF"}},
      {"pretty-printed over several lines",
       {"{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"method\": \"ping\"\n}\n"}, {"call {1} ping", "EOF"}},
      {"split inside a token", {R"({"jsonrpc":"2.)", R"(0","id":"x","method":"a"})", "\n"},
       {"call {x} a", "EOF"}},
      {"last message without final LF", {a + "\n" + b}, {"notify a", "notify b", "EOF"}},
      {"layouts mixed in one read",
       {a + "\n{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"c\"\n}\n" + b + "\n" + R"({"jsonrpc":"2.0","method":"\u0064"})" "\n" + a + "\n"},
       {"notify a", "notify c", "notify b", "notify d", "notify a", "EOF"}},
      {"a plain message then one cut short", {a + "\n" + R"({"jsonrpc":"2.0",)"}, {"notify a", "error: unexpected EOF"}},
      {"no input", {}, {"EOF"}},
      {"empty array", {"[]\n"}, {"error: empty batch"}},
      {"null", {"null\n"}, {"error: empty batch"}},
      {"half a line", {R"({"jsonrpc":"2.0","method")"}, {"error: unexpected EOF"}},
      {"not JSON", {"hello\n"}, {"error: invalid character 'h' looking for beginning of value"}},
      {"message that does not decode", {R"({"jsonrpc":"1.0","id":1,"method":"x"})" "\n"},
       {R"(error: invalid message version tag "1.0"; expected "2.0")"}},
      {"batch element that does not decode", {"[" + a + R"(,{"jsonrpc":"2.0","result":{}}])" "\n"},
       {"error: invalid request"}},
      {"response", {R"({"jsonrpc":"2.0","id":4,"result":{}})" "\n"}, {"response {4}", "EOF"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness fresh;
    for (const std::string& p : row.pieces) fresh.in->Push(p);
    fresh.in->End();
    EXPECT_EQ(fresh.ReadAll(), row.want);
  }
}

// An array of one message is still a batch, which matters because its answer must be an array too.
// null counts as an empty batch, while a bare string, or a number inside an array, fails as a
// message that can't be decoded.
TEST(ReadBatch, TellsBatchesFromSingleMessages) {
  const std::string a = R"({"jsonrpc":"2.0","method":"a"})";
  struct Row {
    std::string input;
    size_t count;  // messages; 0 with error
    bool isBatch;
    std::string error;
  } rows[] = {
      {a, 1, false, ""},
      {"[" + a + "]", 1, true, ""},
      {" \n\t[" + a + "," + a + "]", 2, true, ""},
      {" null", 0, false, "empty batch"},
      {"[ ]", 0, false, "empty batch"},
      {"[1]", 0, false, "unmarshaling jsonrpc message: "},
      {"\"x\"", 0, false, "unmarshaling jsonrpc message: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto got = readBatch(row.input);
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text().substr(0, row.error.size()), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->msgs.size(), row.count);
    EXPECT_EQ(got->isBatch, row.isBatch);
  }
}

TEST(IOConn, BatchAnswerIsOneLineInCallOrder) {
  Harness h;
  // Of the four messages only 1 and s are calls. The notification and the response to 9 need no
  // answer, so the batch is complete after two answers.
  h.in->Push(R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","method":"note"},)"
            R"({"jsonrpc":"2.0","id":9,"result":{}},{"jsonrpc":"2.0","id":"s","method":"b"}])" "\n");
  EXPECT_EQ(h.ReadOne(), "call {1} a");
  EXPECT_EQ(h.ReadOne(), "notify note");
  EXPECT_EQ(h.ReadOne(), "response {9}");
  EXPECT_EQ(h.ReadOne(), "call {s} b");

  // Answered in reverse: nothing is written until the last call is answered.
  ASSERT_FALSE(h.conn->Write(kBg, Answer(ID::String("s"), R"({"n": 2})")));
  EXPECT_TRUE(h.out->writes().empty());
  ASSERT_FALSE(h.conn->Write(kBg, Answer(ID::Int64(1), "{}")));
  // 1 stands first because the batch keeps the places of its calls, whatever the order of the
  // answers. The space in {"n": 2} is gone, since results are compacted.
  EXPECT_EQ(h.out->writes(),
            std::vector<std::string>{
                R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":"s","result":{"n":2}}])" "\n"});

  // The batch is finished: the same id now answers outside any batch.
  ASSERT_FALSE(h.conn->Write(kBg, Answer(ID::Int64(1), "{}")));
  EXPECT_EQ(h.out->writes().back(), R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
}

// JSON-RPC asks for no reply at all to such a batch, not even an empty array, so the only write at
// the end is the answer to call 3.
TEST(IOConn, BatchWithoutCallsGetsNoAnswer) {
  Harness h;
  h.in->Push(R"([{"jsonrpc":"2.0","method":"n1"},{"jsonrpc":"2.0","method":"n2"}])" "\n");
  EXPECT_EQ(h.ReadOne(), "notify n1");
  EXPECT_EQ(h.ReadOne(), "notify n2");
  // A later call's response is a plain line: no batch was left waiting.
  h.in->Push(R"({"jsonrpc":"2.0","id":3,"method":"c"})" "\n");
  EXPECT_EQ(h.ReadOne(), "call {3} c");
  ASSERT_FALSE(h.conn->Write(kBg, Answer(ID::Int64(3), "{}")));
  EXPECT_EQ(h.out->writes(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n"});
}

// Batches pass with no version set and with the first two versions listed. The last three rows are
// refused under another version than the requested one, even the one from 1999, which would come
// before the limit if the strings were simply compared.
TEST(IOConn, BatchPolicyFollowsRequestedVersion) {
  Harness h;
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"a"}])" "\n";
  struct Row {
    const char* requested;
    const char* rejected_as;  // nullptr: accepted
  } rows[] = {
      {"", nullptr},
      {"2024-11-05", nullptr},
      {"2025-03-26", nullptr},
      {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"},
      {"2026-07-28", "2025-11-25"},
      {"2030-01-01", "2025-11-25"},
      {"1999-12-31", "2025-11-25"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requested);
    Harness fresh;
    fresh.conn->sessionUpdated(row.requested);
    fresh.in->Push(batch);
    std::string want = row.rejected_as == nullptr
                           ? "call {1} a"
                           : base::Sprintf("error: JSON-RPC batching is not supported in 2025-06-18 and "
                                           "later (request version: %s)",
                                           row.rejected_as);
    EXPECT_EQ(fresh.ReadOne(), want);
  }
  // Single messages pass whatever the version.
  h.conn->sessionUpdated("2025-06-18");
  h.in->Push(R"({"jsonrpc":"2.0","id":1,"method":"a"})" "\n");
  EXPECT_EQ(h.ReadOne(), "call {1} a");
}

// Two checks are at work. Inside a batch, calls are compared by ID: 1.5 is cut to 1 and so repeats
// it, while the string "1" differs from the number. Against earlier batches, only calls still open
// count, and that error is an invalid request. An earlier single call doesn't count, so its ID can
// come again in a batch.
TEST(IOConn, BatchIdsMustBeNew) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;  // read in turn; the last one's first Read is checked
    std::string want;
  } rows[] = {
      {"integer id twice", {R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","id":1.5,"method":"b"}])"},
       R"(error: duplicate message ID {'\x01'})"},
      {"string id twice", {R"([{"jsonrpc":"2.0","id":"x","method":"a"},{"jsonrpc":"2.0","id":"x","method":"b"}])"},
       R"(error: duplicate message ID {"x"})"},
      {"1 and \"1\" differ", {R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","id":"1","method":"b"}])"},
       "call {1} a"},
      {"notifications have no id to repeat",
       {R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])"}, "notify a"},
      {"id of an unfinished batch",
       {R"([{"jsonrpc":"2.0","id":7,"method":"a"},{"jsonrpc":"2.0","id":8,"method":"b"}])",
        R"([{"jsonrpc":"2.0","id":7,"method":"c"}])"},
       "error: invalid request: batch contains previously seen request 7"},
      {"string id of an unfinished batch",
       {R"([{"jsonrpc":"2.0","id":"abc","method":"a"}])", R"([{"jsonrpc":"2.0","id":"abc","method":"c"}])"},
       "error: invalid request: batch contains previously seen request abc"},
      {"id of an earlier single call is no concern",
       {R"({"jsonrpc":"2.0","id":7,"method":"a"})", R"([{"jsonrpc":"2.0","id":7,"method":"c"}])"}, "call {7} c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness fresh;
    for (size_t i = 0; i + 1 < row.lines.size(); ++i) {
      fresh.in->Push(row.lines[i] + "\n");
      // Take every message of the earlier line.
      size_t n = std::count(row.lines[i].begin(), row.lines[i].end(), '{');
      // The number of reads is the number of opening braces, which works because every message in
      // the earlier lines has exactly one. A params object there would raise the count, and the
      // extra ReadOne would block.
      for (size_t k = 0; k < n; ++k) ASSERT_NE(fresh.ReadOne().substr(0, 5), "error");
    }
    fresh.in->Push(row.lines.back() + "\n");
    auto r = fresh.conn->Read(kBg);
    EXPECT_EQ(Describe(r), row.want);
    if (!r && row.want.find("previously seen") != std::string::npos) {
      EXPECT_TRUE(base::Is(r.error(), jsonrpc2::ErrInvalidRequest));
    }
  }
}

TEST(IOConn, AnsweredBatchIdsMayReturn) {
  Harness h;
  h.in->Push(R"([{"jsonrpc":"2.0","id":7,"method":"a"},{"jsonrpc":"2.0","id":8,"method":"b"}])" "\n");
  EXPECT_EQ(h.ReadOne(), "call {7} a");
  EXPECT_EQ(h.ReadOne(), "call {8} b");
  // This frees ID 7 although its batch still waits for 8, so the next batch may use 7 again.
  ASSERT_FALSE(h.conn->Write(kBg, Answer(ID::Int64(7), "{}")));
  h.in->Push(R"([{"jsonrpc":"2.0","id":7,"method":"c"}])" "\n");
  EXPECT_EQ(h.ReadOne(), "call {7} c");
  ASSERT_FALSE(h.conn->Write(kBg, Answer(ID::Int64(7), "1")));
  ASSERT_FALSE(h.conn->Write(kBg, Answer(ID::Int64(8), "2")));
  // The second answer to 7 goes to the newer batch and completes it, so that batch is written
  // first. The older one kept its first answer, {}, and leaves when 8 is answered.
  EXPECT_EQ(h.out->writes(), (std::vector<std::string>{R"([{"jsonrpc":"2.0","id":7,"result":1}])" "\n",
                                                       R"([{"jsonrpc":"2.0","id":7,"result":{}},)"
                                                       R"({"jsonrpc":"2.0","id":8,"result":2}])" "\n"}));
}

TEST(IOConn, OnlyBatchAnswersAreHtmlSafe) {
  Harness h;
  const std::string result = R"({"s": "<a&b> \u003c)" "\xe2\x80\xa8" R"("})";
  jsonrpc2::Response failed;
  failed.ID = ID::Int64(2);
  failed.Error = base::New("bad <input> & more");

  // Written before any batch has come in, so these two leave as plain lines although the batch
  // below uses the same IDs.
  ASSERT_FALSE(h.conn->Write(kBg, Answer(ID::Int64(1), result)));
  ASSERT_FALSE(h.conn->Write(kBg, failed));
  h.in->Push(R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","id":2,"method":"b"}])" "\n");
  h.ReadOne();
  h.ReadOne();
  ASSERT_FALSE(h.conn->Write(kBg, Answer(ID::Int64(1), result)));
  ASSERT_FALSE(h.conn->Write(kBg, failed));

  auto writes = h.out->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], R"({"jsonrpc":"2.0","id":1,"result":{"s":"<a&b> \u003c)" "\xe2\x80\xa8" R"("}})" "\n");
  EXPECT_EQ(writes[1], R"({"jsonrpc":"2.0","id":2,"error":{"code":0,"message":"bad <input> & more"}})" "\n");
  // In the array <, >, & and the line separator U+2028 become escapes, and the escape that was
  // already there stays as it was, not escaped twice. The plain lines above keep the raw
  // characters. An error made from text alone has code 0.
  EXPECT_EQ(writes[2],
            R"([{"jsonrpc":"2.0","id":1,"result":{"s":"\u003ca\u0026b\u003e \u003c\u2028"}},)"
            R"({"jsonrpc":"2.0","id":2,"error":{"code":0,"message":"bad \u003cinput\u003e \u0026 more"}}])" "\n");
}

TEST(IOConn, EveryLineEndsWithOneLineFeed) {
  Harness h;
  jsonrpc2::Request note;
  note.Method = "notifications/message";
  // Line breaks between JSON tokens are legal but would split the message for a reader that goes
  // line by line, so they must be dropped on writing.
  note.Params = json::RawMessage("{\n  \"level\": \"info\"\r\n}\n");
  jsonrpc2::Request call;
  call.ID = ID::Int64(1);
  call.Method = "ping";
  ASSERT_FALSE(h.conn->Write(kBg, note));
  ASSERT_FALSE(h.conn->Write(kBg, call));
  ASSERT_FALSE(h.conn->Write(kBg, Answer(ID::String("x"), "[1, 2]\n")));
  h.in->Push(R"([{"jsonrpc":"2.0","id":1,"method":"a"}])" "\n");
  h.ReadOne();
  ASSERT_FALSE(h.conn->Write(kBg, Answer(ID::Int64(1), "{}\r\n")));
  auto writes = h.out->writes();
  ASSERT_EQ(writes.size(), 4u);
  for (const std::string& w : writes) {
    SCOPED_TRACE(w);
    EXPECT_EQ(w.find('\r'), std::string::npos);
    EXPECT_EQ(w.find('\n'), w.size() - 1);
  }
  EXPECT_EQ(writes[0], R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})" "\n");
}

TEST(IOConn, EncodingFailuresWriteNothing) {
  Harness h;
  // 47 and 50 characters are the lengths of the two expected beginnings; any detail after them is
  // left out of the comparison. The differing first words show whether the plain or the batch path
  // failed.
  EXPECT_EQ(h.conn->Write(kBg, Answer(ID::Int64(5), "{bad")).Text().substr(0, 47),
            "marshaling message: marshaling jsonrpc message:");
  h.in->Push(R"([{"jsonrpc":"2.0","id":1,"method":"a"}])" "\n");
  h.ReadOne();
  EXPECT_EQ(h.conn->Write(kBg, Answer(ID::Int64(1), "{bad")).Text().substr(0, 50),
            "encoding batch message: marshaling jsonrpc message");
  auto [done, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_EQ(h.conn->Write(done, Answer(ID::Int64(6), "{}")), base::ErrCanceled);
  EXPECT_TRUE(h.out->writes().empty());
}

TEST(IOConn, CloseOnceThenEndOfFile) {
  Harness h;
  base::Error fail = base::New("close failed");
  h.in->FailCloseWith(fail);
  EXPECT_EQ(h.conn->SessionID(), "");

  // A Read waiting for input is released by Close.
  base::WaitGroup wg;
  std::string blocked;
  wg.Add();
  // The task may reach its read before or after Close; both must give EOF, so the result doesn't
  // depend on timing. blocked is looked at only after wg.Wait, when the task has finished with it.
  base::Go([&] {
    blocked = h.ReadOne();
    wg.Done();
  });
  base::Error first = h.conn->Close();
  wg.Wait();
  EXPECT_EQ(blocked, "EOF");
  EXPECT_TRUE(base::Is(first, fail));
  EXPECT_EQ(first.Text(), "close failed");
  // The second Close returns the error of the first and leaves the stream alone, as the count of
  // one below shows.
  EXPECT_EQ(h.conn->Close(), first);
  EXPECT_EQ(h.in->closes, 1);
  EXPECT_EQ(h.ReadOne(), "EOF");
}

TEST(IOConn, ServesTheConnectionEngine) {
  // The engine reads a batch and a single call, answers them, then sees a
  // clean end of input (input that ends while calls are in flight would
  // refuse their answers).
  Harness h;
  jsonrpc2::ConnectionConfig cfg;
  cfg.Reader = h.conn;
  cfg.Writer = h.conn;
  cfg.Closer = h.conn;
  cfg.Bind = [](const std::shared_ptr<jsonrpc2::Connection>&) {
    return std::make_shared<jsonrpc2::HandlerFunc>(
        [](const base::Context&, const jsonrpc2::Request& req) -> jsonrpc2::Outcome {
          if (!req.IsCall()) return {};
          return jsonrpc2::Payload::Of(std::string("<" + req.Method + ">"));
        });
  };
  auto engine = jsonrpc2::NewConnection(kBg, std::move(cfg));
  h.in->Push(R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","method":"n"},)"
             R"({"jsonrpc":"2.0","id":2,"method":"b"}])" "\n"
             R"({"jsonrpc":"2.0","id":3,"method":"c"})" "\n");
  h.out->WaitFor(2);
  h.in->End();
  base::Error waited = engine->Wait();
  EXPECT_FALSE(waited) << waited.Text();
  auto writes = h.out->writes();
  // The batch and the single call can finish in either order. After sorting, the array comes
  // first, because [ has a lower code than {.
  std::sort(writes.begin(), writes.end());
  EXPECT_EQ(writes, (std::vector<std::string>{
                        R"([{"jsonrpc":"2.0","id":1,"result":"\u003ca\u003e"},)"
                        R"({"jsonrpc":"2.0","id":2,"result":"\u003cb\u003e"}])" "\n",
                        R"({"jsonrpc":"2.0","id":3,"result":"<c>"})" "\n"}));
  EXPECT_EQ(h.in->closes, 1);
}

// ---- over real descriptors ----

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    // -1 marks an end that has been closed or handed over. Closing a number twice could hit
    // another file that has since been given it.
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  int r() const { return fd[0]; }
  int w() const { return fd[1]; }
  void CloseRead() { close(std::exchange(fd[0], -1)); }
  void ForgetRead() { fd[0] = -1; }  // now owned elsewhere
  int fd[2] = {-1, -1};
};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Blocks until every copy of the write end is closed, so someone has to close them all. A read
// error ends the loop as well.
std::string ReadUntilEOF(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(FdStreams, ConcurrentWritesStayWholeLines) {
  // Lines longer than PIPE_BUF would interleave if two writes overlapped.
  constexpr int kTasks = 8, kEach = 20;
  // 12288 bytes, three times the 4096 that Linux is sure to write to a pipe in one piece.
  const std::string pad(3 * 4096, 'p');
  Pipe in, out;
  auto conn = newIOConn(std::make_unique<rwc>(
      std::make_unique<FdReader>(in.r(), "in", FdReader::OnClose::kClose),
      std::make_unique<nopCloserWriter>(std::make_unique<FdWriter>(out.w(), "out"))));
  in.ForgetRead();
  std::string got;
  // Has to run alongside the writers: 160 lines of about 12 KB are far more than a pipe holds, so
  // the writes would block forever if nobody read.
  std::thread reader([&] { got = ReadUntilEOF(out.r()); });
  base::WaitGroup wg;
  for (int t = 0; t < kTasks; ++t) {
    wg.Add();
    base::Go([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // IDs stay distinct because i is below 20: task 7 uses 7000 to 7019. So a lost or doubled
        // line shows in the comparison.
        EXPECT_FALSE(conn->Write(kBg, Answer(ID::Int64(t * 1000 + i), "\"" + pad + "\"")));
      }
      wg.Done();
    });
  }
  wg.Wait();
  // The reader stops at end of file, so the write end is closed after the last write and before
  // the join. Putting -1 in its place keeps Pipe from closing it again.
  close(std::exchange(out.fd[1], -1));
  reader.join();

  std::vector<std::string> want, lines;
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kEach; ++i) {
      want.push_back(base::Sprintf(R"({"jsonrpc":"2.0","id":%d,"result":"%s"})", t * 1000 + i, pad));
    }
  }
  for (size_t start = 0, nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(got.substr(start, nl - start));
  }
  std::sort(want.begin(), want.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_TRUE(lines == want);
  EXPECT_EQ(got.back(), '\n');
}

TEST(FdStreams, WriteToVanishedReaderIsEPIPE) {
  Pipe out;
  // With no reader left, a write normally raises SIGPIPE, which would end the process; the test
  // needs the error code instead.
  out.CloseRead();
  Pipe in;
  auto conn = newIOConn(std::make_unique<rwc>(
      std::make_unique<FdReader>(in.r(), "in", FdReader::OnClose::kClose),
      std::make_unique<nopCloserWriter>(std::make_unique<FdWriter>(out.w(), "/dev/stdout"))));
  in.ForgetRead();
  base::Error err = conn->Write(kBg, Answer(ID::Int64(1), "{}"));
  const auto* errno_err = base::As<ErrnoError>(err);
  ASSERT_NE(errno_err, nullptr) << err.Text();
  EXPECT_EQ(errno_err->code(), EPIPE);
  EXPECT_EQ(err.Text(), "write /dev/stdout: broken pipe");
}

TEST(FdStreams, LongLineIsWrittenWholeAcrossPartialWrites) {
  Pipe out;
  FdWriter w(out.w(), "out");
  // 1 MiB plus the line feed, many times what a pipe holds by default, so Write can't finish until
  // the other thread reads.
  std::string line(1 << 20, 'x');
  line += '\n';
  std::string got;
  std::thread reader([&] {
    char buf[4096];  // small reads keep the pipe full, so writes come back partial
    while (got.size() < line.size()) {
      ssize_t n = read(out.r(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_FALSE(w.Write(line));
  reader.join();
  EXPECT_TRUE(got == line);
}

TEST(FdStreams, CloseWakesBlockedReaderAndReleasesInput) {
  struct Row {
    const char* name;
    FdReader::OnClose mode;
  } rows[] = {{"close", FdReader::OnClose::kClose}, {"replace with /dev/null", FdReader::OnClose::kReplaceWithDevNull}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pipe in, out;
    const int in_fd = in.r();
    auto conn = newIOConn(std::make_unique<rwc>(
        std::make_unique<FdReader>(in_fd, "in", row.mode),
        std::make_unique<nopCloserWriter>(std::make_unique<FdWriter>(out.w(), "out"))));
    in.ForgetRead();
    WriteAll(in.w(), R"({"jsonrpc":"2.0","method":"a"})" "\n");
    EXPECT_EQ(Describe(conn->Read(kBg)), "notify a");

    // The reader task is now blocked reading an open, empty pipe.
    EXPECT_FALSE(conn->Close());
    EXPECT_EQ(Describe(conn->Read(kBg)), "EOF");
    // Our end of the pipe is gone either way...
    EXPECT_EQ(write(in.w(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    // ...but in place of closing, the descriptor number stays taken, and
    // reads from it see end of input.
    if (row.mode == FdReader::OnClose::kReplaceWithDevNull) {
      EXPECT_NE(fcntl(in_fd, F_GETFD), -1);
      char c;
      EXPECT_EQ(read(in_fd, &c, 1), 0);
      close(in_fd);
    }
    // Standard output stays open.
    EXPECT_NE(fcntl(out.w(), F_GETFD), -1);
  }
}

// No Close and no Read come first. The write end stays open until in is destroyed, so the reader
// task would get no end of input to stop it; destroying the connection must do that alone.
TEST(FdStreams, DestroyingConnectionStopsReaderTask) {
  Pipe in, out;
  auto conn = newIOConn(std::make_unique<rwc>(
      std::make_unique<FdReader>(in.r(), "in", FdReader::OnClose::kClose),
      std::make_unique<nopCloserWriter>(std::make_unique<FdWriter>(out.w(), "out"))));
  in.ForgetRead();
  conn.reset();  // must neither hang nor leave a task touching freed memory
}

TEST(StdioTransport, SpeaksOverDescriptorsZeroAndOne) {
  // Swap pipes in for standard input and output while the connection lives.
  Pipe in, out;
  struct Restore {
    // Copies of the real descriptors, put back by the destructor, so an early return through
    // ASSERT restores them too.
    int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
    ~Restore() {
      dup2(saved_in, STDIN_FILENO);
      dup2(saved_out, STDOUT_FILENO);
      close(saved_in);
      close(saved_out);
    }
  };
  std::optional<Restore> restore(std::in_place);
  ASSERT_GE(restore->saved_in, 0);
  ASSERT_GE(restore->saved_out, 0);
  ASSERT_EQ(dup2(in.r(), STDIN_FILENO), STDIN_FILENO);
  ASSERT_EQ(dup2(out.w(), STDOUT_FILENO), STDOUT_FILENO);
  in.CloseRead();

  // Results are collected here and checked after the swap is undone, because googletest prints
  // failures to standard output, which is the pipe for now.
  std::string read_result;
  base::Error write_err, close_err;
  bool fd0_open = false;
  ssize_t fd0_read = -2;
  {
    StdioTransport transport;
    auto conn = transport.Connect(kBg);
    ASSERT_TRUE(conn);
    WriteAll(in.w(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    read_result = Describe((*conn)->Read(kBg));
    write_err = (*conn)->Write(kBg, Answer(ID::Int64(1), "{}"));
    close_err = (*conn)->Close();
    // Close must leave descriptor 0 open but at end of input. If the number were free, the next
    // file opened would become standard input.
    fd0_open = fcntl(STDIN_FILENO, F_GETFD) != -1;
    char c;
    fd0_read = read(STDIN_FILENO, &c, 1);
  }
  // Restoring drops the copy of the pipe at descriptor 1 and the next line closes the last write
  // end; without both, ReadUntilEOF below would wait forever.
  restore.reset();
  close(std::exchange(out.fd[1], -1));

  EXPECT_EQ(read_result, "call {1} ping");
  EXPECT_FALSE(write_err);
  EXPECT_FALSE(close_err);
  EXPECT_TRUE(fd0_open);
  EXPECT_EQ(fd0_read, 0);
  EXPECT_EQ(ReadUntilEOF(out.r()), R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
}

}  // namespace
}  // namespace tavrin
