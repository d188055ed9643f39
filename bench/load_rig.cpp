// load_rig: thousands of concurrent calls through the whole server executable.
//
//   weather_load_rig [OPTIONS] PATH
//
// It runs a fake weather service in this process (fake_weather.h: an HTTPS
// CONNECT proxy that terminates TLS itself, with a fixed delay per answer),
// starts the server PATH with HTTPS_PROXY and SSL_CERT_FILE pointing at it,
// performs the handshake over pipes and measures, in each round, on a fresh
// server process:
//   waves  --waves waves of --concurrency concurrent get_forecast calls, each
//          with coordinates of its own, written in one go: the wall time of
//          each wave (its calls written to its last answer read) against the
//          ideal of two round trips of the delay; the server's peak resident
//          memory (VmHWM), its peak thread count (sampled from /proc while
//          the waves run), and its CPU time per call (utime + stime), for
//          the first wave, which opens the connections, and for the ones
//          after it, which can reuse them;
//   pings  --samples times, each on a fresh server, with the fake silent:
//          --waiting get_forecast calls written in one go, then a ping right
//          behind them ("behind"), and, once every one of those calls has
//          reached the fake and waits there, another ping ("waiting"); then
//          the calls are cancelled, their answers awaited, and the server
//          must end cleanly.
// Every answer is checked: a tool call's must be a result that is not an
// error and has content, a ping's must be {}, a cancelled call's must be
// an answer. Any wait longer than --timeout seconds gives the round up: what
// arrived by then and what the fake saw are printed, and the server is
// killed. The last lines are one summary figure each, medians over rounds.
// Exit status 0 when every round ran to its end with every answer right.
//
// With --self-check instead of PATH, a client of the rig's own (a child
// process, fake_client.h) makes each call's two requests in place of a
// server: the waves then show the floor the rig itself sets.
//
// Options (defaults): --concurrency C (200), --waves N (3; 0 skips them),
// --delay-ms D (200), --waiting W (0: no ping figure), --samples S (3),
// --rounds R (1), --timeout SECONDS (120), --fake-threads T (4), --testdata
// DIR (this tree's testdata/nws, where the fake's recorded answers are);
// with --self-check, --client-threads T (8).
//
// The rig raises its limit of open files (inherited by the server) to fit
// every connection.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fake_client.h"
#include "fake_weather.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using weather::bench::FakeWeather;
using weather::bench::FakeWeatherCounts;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "load_rig: %s\n", what.c_str());
  std::exit(2);
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A latency in the unit that reads best.
std::string Duration(double ms) {
  if (ms >= 1000) return Fixed(ms / 1000, 2) + " s";
  if (ms >= 1) return Fixed(ms, ms >= 100 ? 0 : 2) + " ms";
  return Fixed(ms * 1000, 0) + " µs";
}

std::string Shortest(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

struct Options {
  long concurrency = 200;
  long waves = 3;
  long delay_ms = 200;
  long waiting = 0;
  long samples = 3;
  long rounds = 1;
  double timeout_s = 120;
  int fake_threads = 4;
  int client_threads = 8;  // --self-check's client
  std::string testdata = WEATHER_TESTDATA_DIR "/nws";
  bool self_check = false;
  std::string binary;
};

// ---- the server process ----

long StatusField(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

// utime + stime of the whole process, every thread it ever had included.
double CPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = all.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(all.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

class Server {
 public:
  Server(const Options& o, const FakeWeather& fake) {
    char path[] = "/tmp/weather-load-rig-stderr-XXXXXX";
    int err = mkstemp(path);
    if (err < 0) Die("cannot make a file for the server's standard error");
    close(err);
    stderr_path_ = path;

    // The server sees only the fake: no other proxy or trust settings.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      std::string_view key = kv.substr(0, kv.find('='));
      static constexpr std::string_view kDropped[] = {"http_proxy",  "https_proxy", "HTTP_PROXY",   "HTTPS_PROXY",
                                                      "all_proxy",   "ALL_PROXY",   "no_proxy",     "NO_PROXY",
                                                      "SSL_CERT_DIR", "SSL_CERT_FILE"};
      if (std::find(std::begin(kDropped), std::end(kDropped), key) == std::end(kDropped)) env.emplace_back(kv);
    }
    env.push_back("HTTPS_PROXY=" + fake.ProxyURL());
    env.push_back("SSL_CERT_FILE=" + fake.CAFile());
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string binary = o.binary;
    char* argv[] = {binary.data(), nullptr};

    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) Die("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_APPEND, 0);
    // The fake's sockets stay here: a copy in the server would keep a
    // connection open after the fake has closed it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    close(from[1]);
    if (rc != 0) Die("cannot start " + binary + ": " + std::strerror(rc));
    in_ = to[1];
    out_ = from[0];
  }

  ~Server() {
    Kill();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    unlink(stderr_path_.c_str());
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t pid() const { return pid_; }
  int out() const { return out_; }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(in_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Closes the server's input and waits up to limit for it to exit; kills
  // it after that. The exit status, or -1 when it had to be killed.
  int CloseAndWait(std::chrono::duration<double> limit) {
    close(in_);
    in_ = -1;
    Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Kill();
    return -1;
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The last lines the server wrote to its standard error.
  std::string StderrTail() const {
    std::ifstream f(stderr_path_, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string stderr_path_;
};

// ---- the answers ----

enum class Kind {
  kInitialize,  // a result object
  kTool,        // a result that is no error and has content
  kPing,        // the result {}
  kAny,         // any answer (a cancelled call's)
};

// Reads the server's output on a thread of its own, stamps each line with
// the time its chunk arrived, and checks it against what was expected of
// its id. Calls are expected in groups, and waited for by group.
class Answers {
 public:
  explicit Answers(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Answers() { thread_.join(); }  // the server has ended (or been killed) by then
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  // Registers a call before it is written.
  void Expect(int64_t id, Kind kind, int group) {
    std::lock_guard lock(mu_);
    calls_[id] = Call{kind, group, false, {}};
    groups_[group];
  }

  // Waits until count calls of group have their answers, the output ends or
  // the deadline passes; the number answered.
  size_t Wait(int group, size_t count, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return groups_[group].answered >= count || ended_; });
    return groups_[group].answered;
  }

  Clock::time_point LastAnswer(int group) {
    std::lock_guard lock(mu_);
    return groups_[group].last;
  }
  Clock::time_point AnsweredAt(int64_t id) {
    std::lock_guard lock(mu_);
    return calls_[id].at;
  }
  // How long after t0 the calls of group were answered: the 10th, 50th
  // and 90th percentiles, in milliseconds (where the wave's time goes: a
  // late start, or a long tail).
  std::array<double, 3> Spread(int group, Clock::time_point t0) {
    std::vector<double> ms;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, call] : calls_) {
        if (call.group == group && call.answered) ms.push_back(std::chrono::duration<double, std::milli>(call.at - t0).count());
      }
    }
    if (ms.empty()) return {0, 0, 0};
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))]; };
    return {at(0.1), at(0.5), at(0.9)};
  }
  size_t Wrong() {
    std::lock_guard lock(mu_);
    return wrong_;
  }
  std::string FirstWrong() {
    std::lock_guard lock(mu_);
    return first_wrong_;
  }

 private:
  struct Call {
    Kind kind;
    int group;
    bool answered;
    Clock::time_point at;
  };
  struct Group {
    size_t answered = 0;
    Clock::time_point last;
  };

  void Run() {
    std::string buf;
    std::vector<char> chunk(1 << 20);
    for (;;) {
      ssize_t n = read(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const Clock::time_point at = Clock::now();
      buf.append(chunk.data(), static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        OnLine(std::string_view(buf).substr(start, nl - start), at);
      }
      buf.erase(0, start);
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  void OnLine(std::string_view line, Clock::time_point at) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    const boost::json::object* msg = ec ? nullptr : v.if_object();
    if (msg && msg->contains("method")) return;  // the server's own requests and notices
    const boost::json::value* id = msg ? msg->if_contains("id") : nullptr;
    std::lock_guard lock(mu_);
    auto it = id && id->is_int64() ? calls_.find(id->as_int64()) : calls_.end();
    if (it == calls_.end() || it->second.answered) {
      Fault("an answer to no call in flight", line);
      return;
    }
    Call& call = it->second;
    call.answered = true;
    call.at = at;
    Group& g = groups_[call.group];
    ++g.answered;
    g.last = at;
    cv_.notify_all();
    if (std::string why = Check(*msg, call.kind); !why.empty()) Fault(why, line);
  }

  static std::string Check(const boost::json::object& msg, Kind kind) {
    const boost::json::value* version = msg.if_contains("jsonrpc");
    if (!version || !version->is_string() || version->as_string() != "2.0") return "no \"jsonrpc\":\"2.0\"";
    const boost::json::value* result = msg.if_contains("result");
    if (kind == Kind::kAny) return result || msg.contains("error") ? "" : "neither result nor error";
    if (!result || !result->is_object()) return "not a result";
    const boost::json::object& r = result->as_object();
    switch (kind) {
      case Kind::kPing:
        return r.empty() ? "" : "a ping's result is not {}";
      case Kind::kTool: {
        const boost::json::value* is_error = r.if_contains("isError");
        if (is_error && is_error->is_bool() && is_error->as_bool()) return "a tool error";
        const boost::json::value* content = r.if_contains("content");
        return content && content->is_array() && !content->as_array().empty() ? "" : "no content";
      }
      default:
        return "";
    }
  }

  void Fault(const std::string& why, std::string_view line) {
    if (wrong_++ == 0) first_wrong_ = why + ": " + std::string(line.substr(0, 300));
  }

  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<int64_t, Call> calls_;
  std::unordered_map<int, Group> groups_;
  size_t wrong_ = 0;
  std::string first_wrong_;
  bool ended_ = false;
  std::thread thread_;  // last: it starts once everything above exists
};

// Samples the server's thread count and resident memory every few
// milliseconds while it runs.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~Sampler() {
    stop_.store(true);
    thread_.join();
  }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  void Reset() { peak_threads_.store(0); }
  long PeakThreads() const { return peak_threads_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      long threads = StatusField(pid_, "Threads:");
      if (threads > peak_threads_.load()) peak_threads_.store(threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_threads_{0};
  std::thread thread_;
};

// ---- a session ----

class Session {
 public:
  Session(const Options& o, const FakeWeather& fake) : o_(o), server_(o, fake), answers_(server_.out()) {}
  ~Session() { server_.Kill(); }  // before answers_ joins its reader

  Server& server() { return server_; }
  Answers& answers() { return answers_; }

  Clock::time_point Deadline() const {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.timeout_s));
  }

  bool Handshake() {
    answers_.Expect(1, Kind::kInitialize, kHandshake);
    if (!server_.Write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                       R"("capabilities":{},"clientInfo":{"name":"load_rig","version":"1"}}})"
                       "\n") ||
        answers_.Wait(kHandshake, 1, Deadline()) != 1) {
      return false;
    }
    return server_.Write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                         "\n");
  }

  // Appends a get_forecast call to out; each id has coordinates of its own.
  static void AppendForecastCall(std::string& out, int64_t id) {
    const double lat = 30 + static_cast<double>(id * 37 % 1700) / 100;
    const double lon = -120 + static_cast<double>(id * 53 % 4000) / 100;
    out += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"get_forecast","arguments":{"latitude":)" + Shortest(lat) +
           R"(,"longitude":)" + Shortest(lon) + "}}}\n";
  }

  int64_t NextID() { return next_id_++; }
  int NextGroup() { return next_group_++; }

 private:
  static constexpr int kHandshake = 0;
  const Options& o_;
  Server server_;
  Answers answers_;
  int64_t next_id_ = 2;
  int next_group_ = 1;
};

void PrintFailure(const char* what, Session& s, FakeWeather& fake) {
  std::printf("  FAILED: %s\n", what);
  std::printf("  server: threads=%ld vmrss_kib=%ld\n", StatusField(s.server().pid(), "Threads:"),
              StatusField(s.server().pid(), "VmRSS:"));
  std::printf("  fake saw: %s\n", fake.Counts().Format().c_str());
  std::string tail = s.server().StderrTail();
  if (!tail.empty()) std::printf("  server stderr (tail):\n%s\n", tail.c_str());
}

// ---- the waves ----

struct WavesResult {
  bool ok = false;
  std::vector<double> wave_ms;
  std::string spread;  // answered_ms percentiles, one group per wave
  double first_cpu_ms = 0;    // server CPU per call, first wave
  double later_cpu_ms = 0;    // the same, the waves after it
  double rig_cpu_ms = 0;      // this process's CPU (fake and driver) per call
  long vmhwm_kib = 0;
  long peak_threads = 0;
};

WavesResult RunWaves(const Options& o, FakeWeather& fake, int round) {
  WavesResult r;
  const FakeWeatherCounts before = fake.Counts();
  fake.ResetPeak();
  Session s(o, fake);
  if (!s.Handshake()) {
    PrintFailure("no answer to initialize", s, fake);
    return r;
  }
  Sampler sampler(s.server().pid());
  double later_cpu = 0;
  const double rig0 = OwnCPUSeconds();
  bool done = true;
  for (long w = 0; w < o.waves; ++w) {
    const int group = s.NextGroup();
    std::string data;
    data.reserve(static_cast<size_t>(o.concurrency) * 160);
    for (long k = 0; k < o.concurrency; ++k) {
      const int64_t id = s.NextID();
      s.answers().Expect(id, Kind::kTool, group);
      Session::AppendForecastCall(data, id);
    }
    const double cpu0 = CPUSeconds(s.server().pid());
    const Clock::time_point t0 = Clock::now();
    const Clock::time_point deadline = s.Deadline();
    if (!s.server().Write(data)) {
      PrintFailure("the server closed its input", s, fake);
      done = false;
      break;
    }
    const size_t got = s.answers().Wait(group, static_cast<size_t>(o.concurrency), deadline);
    if (got < static_cast<size_t>(o.concurrency)) {
      std::printf("round %d wave %ld: %zu of %ld calls answered after %.0f s\n", round, w + 1, got, o.concurrency,
                  Millis(Clock::now() - t0) / 1000);
      PrintFailure("time-out", s, fake);
      done = false;
      break;
    }
    const double cpu = CPUSeconds(s.server().pid()) - cpu0;
    r.wave_ms.push_back(Millis(s.answers().LastAnswer(group) - t0));
    const std::array<double, 3> spread = s.answers().Spread(group, t0);
    if (!r.spread.empty()) r.spread += ' ';
    r.spread += Fixed(spread[0], 0) + "/" + Fixed(spread[1], 0) + "/" + Fixed(spread[2], 0);
    if (w == 0) {
      r.first_cpu_ms = cpu * 1e3 / static_cast<double>(o.concurrency);
    } else {
      later_cpu += cpu;
    }
  }
  r.vmhwm_kib = StatusField(s.server().pid(), "VmHWM:");
  r.peak_threads = sampler.PeakThreads();
  const auto completed = static_cast<long>(r.wave_ms.size());
  if (completed > 0) r.rig_cpu_ms = (OwnCPUSeconds() - rig0) * 1e3 / static_cast<double>(o.concurrency * completed);
  if (completed > 1) r.later_cpu_ms = later_cpu * 1e3 / static_cast<double>(o.concurrency * (completed - 1));
  const FakeWeatherCounts seen = fake.Counts().Minus(before);

  int status = -1;
  if (done) status = s.server().CloseAndWait(std::chrono::seconds(60));
  const size_t wrong = s.answers().Wrong();
  std::string waves;
  for (double ms : r.wave_ms) {
    if (!waves.empty()) waves += ' ';
    waves += Fixed(ms, 1);
  }
  std::printf("round %d waves: C=%ld delay=%ldms waves_ms=[%s] vmhwm_kib=%ld peak_threads=%ld\n", round,
              o.concurrency, o.delay_ms, waves.c_str(), r.vmhwm_kib, r.peak_threads);
  // Over all waves too, the way the reference driver reports them.
  const double all_cpu_ms =
      r.wave_ms.empty() ? 0
                        : (r.first_cpu_ms + r.later_cpu_ms * static_cast<double>(r.wave_ms.size() - 1)) /
                              static_cast<double>(r.wave_ms.size());
  std::printf("  answered_ms p10/p50/p90 per wave: [%s]\n", r.spread.c_str());
  std::printf("  median_ms: all=%.1f after_first=%.1f\n", Median(r.wave_ms),
              r.wave_ms.size() > 1 ? Median({r.wave_ms.begin() + 1, r.wave_ms.end()}) : 0.0);
  std::printf("  server cpu_ms_per_call: first=%.3f after=%.3f all=%.3f; rig (fake and driver) cpu_ms_per_call=%.3f\n",
              r.first_cpu_ms, r.later_cpu_ms, all_cpu_ms, r.rig_cpu_ms);
  std::printf("  fake saw: %s\n", seen.Format().c_str());
  if (wrong) std::printf("  %zu wrong answers, first: %s\n", wrong, s.answers().FirstWrong().c_str());
  if (done && status != 0) std::printf("  the server's exit status: %d\n", status);
  r.ok = done && wrong == 0 && status == 0 && seen.Errors() == 0;
  return r;
}

// ---- pings behind waiting calls ----

struct PingsResult {
  bool ok = false;
  std::vector<double> behind_ms;   // a ping written right behind the burst
  std::vector<double> waiting_ms;  // a ping once every call waits on the fake
  long peak_threads = 0;
};

// Waits until the fake holds want requests (or, with at_most, no more than
// want); false at the deadline.
bool AwaitHeld(FakeWeather& fake, uint64_t want, bool at_most, Clock::time_point deadline) {
  for (;;) {
    const uint64_t held = fake.Counts().held;
    if (at_most ? held <= want : held >= want) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// Sends a ping and waits for its answer: its latency in milliseconds.
std::optional<double> TimePing(Session& s) {
  const int group = s.NextGroup();
  const int64_t id = s.NextID();
  s.answers().Expect(id, Kind::kPing, group);
  const std::string ping = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n";
  const Clock::time_point t0 = Clock::now();
  if (!s.server().Write(ping) || s.answers().Wait(group, 1, s.Deadline()) != 1) return std::nullopt;
  return Millis(s.answers().AnsweredAt(id) - t0);
}

// One sample, on a fresh server: its threads and connections start cold,
// as they do for the first burst a server meets. False when it failed or
// had wrong answers (both printed).
bool PingSample(const Options& o, FakeWeather& fake, PingsResult& r, long& short_of_service) {
  Session s(o, fake);
  if (!s.Handshake()) {
    PrintFailure("no answer to initialize", s, fake);
    return false;
  }
  Sampler sampler(s.server().pid());
  const int group = s.NextGroup();
  std::string burst, cancels;
  for (long i = 0; i < o.waiting; ++i) {
    const int64_t id = s.NextID();
    s.answers().Expect(id, Kind::kAny, group);
    Session::AppendForecastCall(burst, id);
    cancels += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) +
               R"(,"reason":"load rig"}})" "\n";
  }
  if (!s.server().Write(burst)) {
    PrintFailure("the server closed its input", s, fake);
    return false;
  }
  std::optional<double> behind = TimePing(s);
  if (!behind) {
    PrintFailure("no answer to the ping behind the calls", s, fake);
    return false;
  }
  r.behind_ms.push_back(*behind);
  // A server may keep calls from the service on purpose (a limit of
  // connections, say); the ping is then timed with those that got there.
  if (!AwaitHeld(fake, static_cast<uint64_t>(o.waiting), false, s.Deadline())) {
    short_of_service = std::max<long>(short_of_service, o.waiting - static_cast<long>(fake.Counts().held));
  }
  std::optional<double> waiting = TimePing(s);
  if (!waiting) {
    PrintFailure("no answer to the ping with the calls waiting", s, fake);
    return false;
  }
  r.waiting_ms.push_back(*waiting);
  // Cancelled calls are still answered; once they are, nothing is in flight
  // and the server must end cleanly.
  if (!s.server().Write(cancels) ||
      s.answers().Wait(group, static_cast<size_t>(o.waiting), s.Deadline()) != static_cast<size_t>(o.waiting)) {
    PrintFailure("the cancelled calls were not all answered", s, fake);
    return false;
  }
  if (!AwaitHeld(fake, 0, true, s.Deadline())) {
    PrintFailure("the cancelled calls' connections stayed open", s, fake);
    return false;
  }
  r.peak_threads = std::max(r.peak_threads, sampler.PeakThreads());
  const int status = s.server().CloseAndWait(std::chrono::seconds(60));
  if (status != 0) std::printf("  the server's exit status: %d\n", status);
  if (const size_t wrong = s.answers().Wrong()) {
    std::printf("  %zu wrong answers, first: %s\n", wrong, s.answers().FirstWrong().c_str());
  }
  return status == 0 && s.answers().Wrong() == 0;
}

PingsResult RunPings(const Options& o, FakeWeather& fake, int round) {
  PingsResult r;
  const FakeWeatherCounts before = fake.Counts();
  fake.ResetPeak();
  fake.SetSilent(true);
  bool ok = true;
  long short_of_service = 0;
  for (long k = 0; k < o.samples && ok; ++k) ok = PingSample(o, fake, r, short_of_service);
  fake.SetSilent(false);
  const FakeWeatherCounts seen = fake.Counts().Minus(before);
  auto list = [](const std::vector<double>& v) {
    std::string out;
    for (double ms : v) {
      if (!out.empty()) out += ' ';
      out += Fixed(ms, 3);
    }
    return out;
  };
  std::printf("round %d pings: W=%ld behind_ms=[%s] waiting_ms=[%s] peak_threads=%ld\n", round, o.waiting,
              list(r.behind_ms).c_str(), list(r.waiting_ms).c_str(), r.peak_threads);
  std::printf("  fake saw: %s\n", seen.Format().c_str());
  if (short_of_service) std::printf("  up to %ld calls never reached the service\n", short_of_service);
  r.ok = ok && seen.Errors() == 0;
  return r;
}

// The rig without a server: a client of the fake's own makes each call's
// two requests, so the waves show the floor that the rig itself sets. The
// client is a child process, forked before any thread exists: each process
// holds one end of every connection, as with a server.
int SelfCheck(const Options& o) {
  int ready[2];
  if (pipe(ready) != 0) Die("pipe failed");
  std::fflush(stdout);
  const pid_t client = fork();
  if (client < 0) Die("fork failed");
  if (client == 0) {
    close(ready[1]);
    std::string line;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') line += c;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) _exit(2);
    const std::string proxy = line.substr(0, tab), ca_file = line.substr(tab + 1);
    bool ok = true;
    std::vector<double> first, later;
    for (long round = 1; round <= o.rounds; ++round) {
      const double cpu0 = OwnCPUSeconds();
      weather::bench::FakeClientResult r = weather::bench::RunFakeClient(
          proxy, ca_file, o.concurrency, o.waves, o.client_threads, std::chrono::duration<double>(o.timeout_s));
      const double cpu = OwnCPUSeconds() - cpu0;
      std::string waves;
      for (double ms : r.wave_ms) {
        if (!waves.empty()) waves += ' ';
        waves += Fixed(ms, 1);
      }
      const auto calls = static_cast<double>(o.concurrency * std::max<long>(1, static_cast<long>(r.wave_ms.size())));
      std::printf("round %ld self-check: C=%ld waves_ms=[%s] failures=%ld client cpu_ms_per_call=%.3f%s\n", round,
                  o.concurrency, waves.c_str(), r.failures, cpu * 1e3 / calls, r.timed_out ? " TIMED OUT" : "");
      if (r.failures) std::printf("  first failure: %s\n", r.first_failure.c_str());
      ok = ok && !r.timed_out && r.failures == 0;
      if (r.wave_ms.size() == static_cast<size_t>(o.waves)) {
        first.push_back(r.wave_ms[0]);
        if (o.waves > 1) later.push_back(Median({r.wave_ms.begin() + 1, r.wave_ms.end()}));
      }
    }
    const double ideal = 2.0 * static_cast<double>(o.delay_ms);
    std::printf("rig self-check: C=%ld: %s per wave after the first, %.2f x ideal (%s); first wave %s (%.2f x)%s\n",
                o.concurrency, Duration(Median(later)).c_str(), Median(later) / ideal, Duration(ideal).c_str(),
                Duration(Median(first)).c_str(), Median(first) / ideal, ok ? "" : " [FAILED rounds]");
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  close(ready[0]);
  int status = 0;
  {
    FakeWeather fake({std::chrono::milliseconds(o.delay_ms), o.fake_threads, o.testdata});
    std::printf("load rig self-check: fake weather service %s, delay %ld ms, %d threads; client %d threads\n",
                fake.ProxyURL().c_str(), o.delay_ms, o.fake_threads, o.client_threads);
    std::fflush(stdout);
    const std::string line = fake.ProxyURL() + "\t" + fake.CAFile() + "\n";
    if (write(ready[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) Die("the client went away");
    close(ready[1]);
    waitpid(client, &status, 0);
    const FakeWeatherCounts seen = fake.Counts();
    const double calls = static_cast<double>(o.concurrency * o.waves * o.rounds);
    std::printf("  fake saw: %s\n  fake cpu_ms_per_call=%.3f\n", seen.Format().c_str(),
                OwnCPUSeconds() * 1e3 / calls);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Raises the limit of open files to at least want (the hard limit too when
// this process may); the limit now in force.
rlim_t RaiseFileLimit(rlim_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= want) return rl.rlim_cur;
  rlimit raised{want, std::max(rl.rlim_max, want)};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised = {rl.rlim_max, rl.rlim_max};
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

long PositiveArg(std::string_view name, const char* value, long min) {
  long v = 0;
  auto [end, ec] = std::from_chars(value, value + std::strlen(value), v);
  if (ec != std::errc() || *end != '\0' || v < min) {
    Die("--" + std::string(name) + " wants a whole number of at least " + std::to_string(min));
  }
  return v;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string_view a = argv[i];
    if (a == "--self-check") {
      o.self_check = true;
      continue;
    }
    if (i + 1 >= argc) Die("missing value for " + std::string(a));
    const char* v = argv[++i];
    if (a == "--concurrency") {
      o.concurrency = PositiveArg("concurrency", v, 1);
    } else if (a == "--waves") {
      o.waves = PositiveArg("waves", v, 0);
    } else if (a == "--delay-ms") {
      o.delay_ms = PositiveArg("delay-ms", v, 0);
    } else if (a == "--waiting") {
      o.waiting = PositiveArg("waiting", v, 0);
    } else if (a == "--samples") {
      o.samples = PositiveArg("samples", v, 1);
    } else if (a == "--rounds") {
      o.rounds = PositiveArg("rounds", v, 1);
    } else if (a == "--timeout") {
      o.timeout_s = static_cast<double>(PositiveArg("timeout", v, 1));
    } else if (a == "--client-threads") {
      o.client_threads = static_cast<int>(PositiveArg("client-threads", v, 1));
    } else if (a == "--fake-threads") {
      o.fake_threads = static_cast<int>(PositiveArg("fake-threads", v, 1));
    } else if (a == "--testdata") {
      o.testdata = v;
    } else {
      Die("unknown option " + std::string(a));
    }
  }
  if (o.self_check ? i != argc : i + 1 != argc) {
    Die("usage: weather_load_rig [--concurrency C] [--waves N] [--delay-ms D] [--waiting W] [--samples S] "
        "[--rounds R] [--timeout SECONDS] [--fake-threads T] [--testdata DIR] PATH\n"
        "       weather_load_rig --self-check [--client-threads T] [--concurrency C] [--waves N] [--delay-ms D] "
        "[--rounds R] ...");
  }
  if (o.self_check) return o;
  o.binary = argv[i];
  if (access(o.binary.c_str(), X_OK) != 0) Die("not an executable: " + o.binary);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  // The fake's end of every connection, with room for connections still
  // closing and for the pipes and libraries; the server's ends are in the
  // server, which inherits the same limit.
  const rlim_t want = static_cast<rlim_t>(3 * std::max(o.concurrency, o.waiting) / 2 + 1024);
  const rlim_t limit = RaiseFileLimit(want);
  if (limit < want) std::printf("warning: open files limited to %lu, %lu wanted\n", limit, want);

  if (o.self_check) return SelfCheck(o);
  FakeWeather fake({std::chrono::milliseconds(o.delay_ms), o.fake_threads, o.testdata});
  std::printf("load rig: %s; fake weather service %s, delay %ld ms, %d threads; open files %lu\n",
              o.binary.c_str(), fake.ProxyURL().c_str(), o.delay_ms, o.fake_threads, limit);

  bool ok = true;
  std::vector<WavesResult> waves;
  std::vector<PingsResult> pings;
  for (long round = 1; round <= o.rounds; ++round) {
    if (o.waves > 0) {
      waves.push_back(RunWaves(o, fake, static_cast<int>(round)));
      ok = ok && waves.back().ok;
    }
    if (o.waiting > 0) {
      pings.push_back(RunPings(o, fake, static_cast<int>(round)));
      ok = ok && pings.back().ok;
    }
    std::fflush(stdout);
  }

  // One line per figure, medians over the rounds that ran to their end.
  const char* failed = ok ? "" : " [FAILED rounds or wrong answers]";
  std::vector<double> wave, first, hwm, threads, first_cpu, later_cpu;
  for (const WavesResult& r : waves) {
    if (r.wave_ms.size() != static_cast<size_t>(o.waves)) continue;
    first.push_back(r.wave_ms[0]);
    wave.push_back(Median(r.wave_ms.size() > 1 ? std::vector<double>(r.wave_ms.begin() + 1, r.wave_ms.end())
                                               : r.wave_ms));
    hwm.push_back(static_cast<double>(r.vmhwm_kib));
    threads.push_back(static_cast<double>(r.peak_threads));
    first_cpu.push_back(r.first_cpu_ms);
    later_cpu.push_back(r.later_cpu_ms);
  }
  if (o.waves > 0) {
    const double ideal = 2.0 * static_cast<double>(o.delay_ms);
    if (wave.empty()) {
      std::printf("rig wave: C=%ld: no round completed its waves%s\n", o.concurrency, failed);
    } else {
      std::printf("rig wave: C=%ld: %s per wave after the first, %.2f x ideal (%s); first wave %s (%.2f x)%s\n",
                  o.concurrency, Duration(Median(wave)).c_str(), Median(wave) / ideal, Duration(ideal).c_str(),
                  Duration(Median(first)).c_str(), Median(first) / ideal, failed);
      std::printf("rig memory: C=%ld: %.1f MB peak resident (VmHWM)%s\n", o.concurrency, Median(hwm) / 1024,
                  failed);
      std::printf("rig threads: C=%ld: %.0f peak server threads%s\n", o.concurrency, Median(threads), failed);
      std::printf("rig cpu: C=%ld: %.3f ms of server CPU per call after the first wave (first wave %.3f ms)%s\n",
                  o.concurrency, Median(later_cpu), Median(first_cpu), failed);
    }
  }
  if (o.waiting > 0) {
    std::vector<double> behind, waiting;
    for (const PingsResult& r : pings) {
      behind.insert(behind.end(), r.behind_ms.begin(), r.behind_ms.end());
      waiting.insert(waiting.end(), r.waiting_ms.begin(), r.waiting_ms.end());
    }
    std::printf("rig ping waiting: W=%ld: %s median, %s max, with every call waiting on a silent service%s\n",
                o.waiting, Duration(Median(waiting)).c_str(), Duration(Max(waiting)).c_str(), failed);
    std::printf("rig ping behind: W=%ld: %s median, %s max, written right behind the calls%s\n", o.waiting,
                Duration(Median(behind)).c_str(), Duration(Max(behind)).c_str(), failed);
  }
  return ok ? 0 : 1;
}
