// client starts the weather server, lists its tools and calls
// get_forecast:
//
//   client /path/to/weather [latitude longitude]
//
// The server runs as a child process and is spoken to over its standard
// input and output.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <tavrin/base/context.h>
#include <tavrin/client.h>
#include <tavrin/client_session.h>
#include <tavrin/content.h>
#include <tavrin/json/record.h>
#include <tavrin/process_transport.h>

namespace {

using tavrin::base::Error;

// Everything runs in sequence in main, which uses the command line to fill a forecastArgs and to
// set up the ProcessTransport that the session is opened on. The tools are listed first, then the
// one call is made. The JSONFields overload gives the two members the argument names they are sent
// under. Connecting, listing and calling are each tested before their value is used, and a failure
// goes through fail, which makes the exit status 1.
struct forecastArgs {
  double Latitude = 0;
  double Longitude = 0;
};
constexpr auto JSONFields(tavrin::json::Tag<forecastArgs>) {
  return tavrin::json::Fields(tavrin::json::Field("latitude", &forecastArgs::Latitude),
                              tavrin::json::Field("longitude", &forecastArgs::Longitude));
}

int fail(const Error& err) {
  std::fprintf(stderr, "client: %s\n", err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program's own name, so 2 is the path alone and 4 adds both coordinates. A
  // latitude without a longitude is refused.
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: client /path/to/weather [latitude longitude]\n");
    return 2;
  }
  forecastArgs where{39.7456, -97.0892};
  if (argc == 4) where = {std::atof(argv[2]), std::atof(argv[3])};

  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = "client";
  impl->Version = "1.0";
  std::shared_ptr<tavrin::Client> client = tavrin::NewClient(impl);

  tavrin::ProcessOptions server;
  server.Command = argv[1];
  tavrin::ProcessTransport transport(std::move(server));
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
  // A tool can report failure in a call that itself succeeded. Its text has been printed like an
  // answer, so the exit status carries the difference.
  return (*result)->IsError ? 1 : 0;
}
