// stdio_load: a load driver for the whole server executable over pipes.
//
//   weather_stdio_load [--n N] [--batch B] [--mode pipelined|lockstep|list] PATH [ARGS...]
//
// It starts PATH with pipes for standard input and output, performs the
// handshake, then sends N requests and checks every answer:
//   pipelined  N pings, B lines per write, written by one thread while
//              another reads: messages per second, and the latency of each
//              batch's first line to its answer (p50, p99);
//   lockstep   N pings, one at a time: round trip p50 and p99;
//   list       N "tools/list" calls, one at a time: round trip p50 and p99.
// Afterwards it reports the server's peak resident memory (VmHWM) and CPU
// time (utime + stime) per request, closes its input and waits for a clean
// exit. Written in C++ so that the driver, not the client's language, sets
// the ceiling; the reference driver for comparisons is rpcbench.py.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "stdio_load: %s\n", what.c_str());
  std::exit(2);
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // the server's standard input
  int out = -1;  // the server's standard output
};

Child Spawn(char** argv) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) Die("pipe failed");
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[0]);
    close(to[1]);
    close(from[0]);
    close(from[1]);
    execv(argv[0], argv);
    std::perror("exec");
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  return Child{pid, to[1], from[0]};
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("the server closed its input");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Lines reads the server's output line by line.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // Next returns the next line without its line feed; false at the end.
  bool Next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[1 << 16];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

std::string Ping(long id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n"; }
std::string Pong(long id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

// The numeric id of an answer line, or -1.
long IdOf(std::string_view line) {
  constexpr std::string_view kPrefix = R"({"jsonrpc":"2.0","id":)";
  if (!line.starts_with(kPrefix)) return -1;
  return std::strtol(line.data() + kPrefix.size(), nullptr, 10);
}

long StatusField(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

double CPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  long n = 0;
  long batch = 64;
  std::string mode = "pipelined";
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) Die("missing value for " + std::string(a));
    if (a == "--n") {
      n = std::atol(argv[++i]);
    } else if (a == "--batch") {
      batch = std::max(1L, std::atol(argv[++i]));
    } else if (a == "--mode") {
      mode = argv[++i];
    } else {
      Die("unknown option " + std::string(a));
    }
  }
  if (i >= argc) Die("usage: weather_stdio_load [--n N] [--batch B] [--mode pipelined|lockstep|list] PATH");
  if (n <= 0) n = mode == "pipelined" ? 1000000 : 20000;
  signal(SIGPIPE, SIG_IGN);

  Child c = Spawn(argv + i);
  Lines lines(c.out);
  std::string line;
  WriteAll(c.in, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                 R"("capabilities":{},"clientInfo":{"name":"stdio_load","version":"1"}}})" "\n");
  if (!lines.Next(line) || IdOf(line) != 1) Die("no answer to initialize: " + line);
  WriteAll(c.in, R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");

  long wrong = 0;
  const double cpu0 = CPUSeconds(c.pid);
  Clock::time_point start = Clock::now();
  std::vector<double> lat;
  if (mode == "pipelined") {
    // Everything is encoded before the clock starts: the driver's own work
    // must not set the pace.
    const long batches = (n + batch - 1) / batch;
    std::vector<std::string> data(static_cast<size_t>(batches));
    for (long b = 0; b < batches; ++b) {
      for (long k = b * batch; k < std::min(n, (b + 1) * batch); ++k) data[static_cast<size_t>(b)] += Ping(k + 2);
    }
    std::vector<Clock::time_point> sent(static_cast<size_t>(batches));
    std::atomic<long> written{0};
    start = Clock::now();
    std::thread writer([&] {
      for (long b = 0; b < batches; ++b) {
        sent[static_cast<size_t>(b)] = Clock::now();
        written.store(b + 1, std::memory_order_release);
        WriteAll(c.in, data[static_cast<size_t>(b)]);
      }
    });
    std::vector<bool> seen(static_cast<size_t>(n));
    constexpr std::string_view kTail = R"(,"result":{}})";
    for (long k = 0; k < n; ++k) {
      if (!lines.Next(line)) Die("the server ended its output early");
      long id = IdOf(line);
      if (id < 2 || id >= n + 2 || seen[static_cast<size_t>(id - 2)] || !std::string_view(line).ends_with(kTail) ||
          line.size() != kTail.size() + 22 + std::to_string(id).size()) {
        ++wrong;
        continue;
      }
      seen[static_cast<size_t>(id - 2)] = true;
      long b = (id - 2) / batch;
      if ((id - 2) % batch == 0 && b < written.load(std::memory_order_acquire)) {
        lat.push_back(Micros(Clock::now() - sent[static_cast<size_t>(b)]));
      }
    }
    writer.join();
  } else {
    const bool list = mode == "list";
    if (!list && mode != "lockstep") Die("unknown mode " + mode);
    for (long k = 0; k < n; ++k) {
      const long id = k + 2;
      std::string req = list ? R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n"
                             : Ping(id);
      Clock::time_point t0 = Clock::now();
      WriteAll(c.in, req);
      if (!lines.Next(line)) Die("the server ended its output early");
      lat.push_back(Micros(Clock::now() - t0));
      if (IdOf(line) != id || (list ? line.find(R"("tools":[)") == std::string::npos : line != Pong(id))) ++wrong;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CPUSeconds(c.pid) - cpu0;
  const long hwm = StatusField(c.pid, "VmHWM:");

  close(c.in);
  int status = 0;
  waitpid(c.pid, &status, 0);
  std::printf("mode=%s n=%ld%s\n", mode.c_str(), n, mode == "pipelined" ? (" batch=" + std::to_string(batch)).c_str() : "");
  std::printf("rate_per_s=%.0f\n", static_cast<double>(n) / wall);
  std::printf("latency_p50_us=%.1f latency_p99_us=%.1f\n", Percentile(lat, 0.5), Percentile(lat, 0.99));
  std::printf("cpu_ns_per_request=%.0f vmhwm_kib=%ld\n", cpu * 1e9 / static_cast<double>(n), hwm);
  std::printf("wrong_answers=%ld exit_status=%d\n", wrong, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return wrong == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
