// weather-client starts the weather server, lists its tools and calls
// get_forecast:
//
//   weather-client /path/to/weather [latitude longitude]
//
// The server runs as a child process and is spoken to over its standard
// input and output.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <tavrin/base/context.h>
#include <tavrin/client.h>
#include <tavrin/client_session.h>
#include <tavrin/content.h>
#include <tavrin/json/record.h>
#include <tavrin/transport.h>

extern char** environ;

namespace {

using tavrin::base::Error;

// pipeWriter writes to the child's standard input and closes it, which is
// how the child learns that the session is over.
class pipeWriter final : public tavrin::WriteCloser {
 public:
  explicit pipeWriter(int fd) : fd_(fd), w_(fd, "server input") {}
  ~pipeWriter() override { (void)Close(); }
  Error Write(std::string_view data) override { return w_.Write(data); }
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
  tavrin::FdWriter w_;
};

// childTransport starts the server and connects to its standard streams.
class childTransport final : public tavrin::Transport {
 public:
  explicit childTransport(std::string path) : path_(std::move(path)) {}
  ~childTransport() override {
    if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
  }

  tavrin::base::Result<std::shared_ptr<tavrin::Connection>> Connect(const tavrin::base::Context&) override {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return tavrin::base::Unexpected(tavrin::base::New("pipe failed"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {path_.data(), nullptr};
    int rc = ::posix_spawn(&pid_, path_.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) return tavrin::base::Unexpected(tavrin::base::New("cannot start " + path_));
    auto reader = std::make_unique<tavrin::FdReader>(out[0], "server output", tavrin::FdReader::OnClose::kClose);
    auto stream = std::make_unique<tavrin::rwc>(std::move(reader), std::make_unique<pipeWriter>(in[1]));
    return std::shared_ptr<tavrin::Connection>(tavrin::newIOConn(std::move(stream)));
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

struct forecastArgs {
  double Latitude = 0;
  double Longitude = 0;
};
constexpr auto JSONFields(tavrin::json::Tag<forecastArgs>) {
  return tavrin::json::Fields(tavrin::json::Field("latitude", &forecastArgs::Latitude),
                              tavrin::json::Field("longitude", &forecastArgs::Longitude));
}

int fail(const Error& err) {
  std::fprintf(stderr, "weather-client: %s\n", err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: weather-client /path/to/weather [latitude longitude]\n");
    return 2;
  }
  forecastArgs where{39.7456, -97.0892};
  if (argc == 4) where = {std::atof(argv[2]), std::atof(argv[3])};

  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = "weather-client";
  impl->Version = "1.0";
  std::shared_ptr<tavrin::Client> client = tavrin::NewClient(impl);

  childTransport transport(argv[1]);
  tavrin::base::Context ctx;
  auto session = client->Connect(ctx, transport);
  if (!session) return fail(session.error());

  auto tools = (*session)->Tools(ctx).All();
  if (!tools) return fail(tools.error());
  for (const auto& tool : *tools) std::printf("%s: %s\n", tool->Name.c_str(), tool->Description.c_str());

  auto result = (*session)->CallTool(ctx, "get_forecast", where);
  if (!result) return fail(result.error());
  if ((*result)->Content) {
    for (const auto& block : *(*result)->Content) {
      if (const auto* text = block->As<tavrin::TextContent>()) std::printf("%s\n", text->Text.c_str());
    }
  }
  (void)(*session)->Close();
  return (*result)->IsError ? 1 : 0;
}
