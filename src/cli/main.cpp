// tavrin-call: see cli/cli.h, and --help.
#include <iostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/format.h>
#include <tavrin/process_transport.h>

#include "cli/cli.h"

// Turns the command line into one run: ParseCommandLine either settles the exit status by itself
// or yields an Invocation, whose server words set up the process transport that Run then talks
// over. The first of those words becomes the command and the rest its arguments, so the list must
// not be empty.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cli::ParseCommandLine(std::move(args), std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const cli::Invocation& inv = std::get<cli::Invocation>(parsed);

  tavrin::ProcessOptions server;
  server.Command = inv.server.front();
  server.Args.assign(inv.server.begin() + 1, inv.server.end());
  tavrin::ProcessTransport transport(std::move(server));
  const int status = cli::Run(tavrin::base::Context::Background(), inv, transport, std::cout, std::cerr);
  // A session that failed may be explained by how the server ended.
  if (status == cli::kExitFailed) {
    auto process = transport.Process();
    // A missing process and one without an exit status both leave this empty, and then no line
    // about the server is added.
    auto ended = process ? process->ExitStatus() : std::nullopt;
    if (ended && !ended->Success()) {
      std::cerr << cli::kProgram << ": the server ended with " << tavrin::base::Sprintf("%v", *ended) << '\n';
    }
  }
  return status;
}
