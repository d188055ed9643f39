/*
 * The command line client: it asks a tool server for one thing and prints the answer.
 * ParseCommandLine turns the words into an Invocation, or into an exit status when there is
 * nothing to run. Run takes that Invocation, connects over the transport its caller supplies, lets
 * perform do the asking, and writes the rendered text to out and errors to err. The server's own
 * words are cut out before the parser sees the line, since they may look like this program's
 * options.
 */
#include "cli/cli.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <utility>

#include <CLI/CLI.hpp>

#include <tavrin/base/format.h>
#include <tavrin/client.h>
#include <tavrin/client_session.h>
#include <tavrin/session.h>

#include "cli/arguments.h"
#include "cli/render.h"

namespace cli {
namespace {

using tavrin::base::Context;
using tavrin::base::Error;
using tavrin::base::Errorf;
using tavrin::base::Result;
using tavrin::base::Unexpected;

constexpr std::string_view kServerOption = "--server";

constexpr const char* kFooter = R"(The server is started as CMD ARGS, with this program's environment, and
its standard error shows here as it comes. Its ARGS end at --, which is
needed only when more words follow them:
  tavrin-call --server ./weather call get_alerts state=CA
  tavrin-call --server python3 server.py -v -- tools

NAME=VALUE: a VALUE that reads as one JSON value (42, true, null, [1,2],
{"a":1}, "quoted") is sent as that value, any other as a string. A prompt's
arguments are strings: there each VALUE is taken as it is.

Output: text as it is, structured content and other blocks as indented
JSON, a resource's blob as its bytes.

Exit status: 0 done; 1 the tool reported an error; 2 usage error; 3 the
server could not be started, the session failed, or the server answered
with an error.)";

// takeServer removes "--server CMD [ARGS... --]" (or "--server=CMD ...")
// from args and gives CMD and ARGS; an ARGS list needs the -- after it,
// else only CMD is taken. Left alone when --server has no CMD after it, so
// that the parser reports that.
std::vector<std::string> takeServer(std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::vector<std::string> server;
    size_t first = i + 1;  // the first word after CMD
    if (args[i] == kServerOption && i + 1 < args.size()) {
      server.push_back(args[i + 1]);
      first = i + 2;
    } else if (args[i].starts_with(std::string(kServerOption) + "=")) {
      server.push_back(args[i].substr(kServerOption.size() + 1));
    } else {
      continue;
    }
    // For "--server python3 server.py -v -- tools", first is 2 and the dashes are at 4, so
    // server.py and -v go to the server, last becomes 5 and only "tools" is left. Without dashes
    // last stays at first, and the words after CMD remain for the parser.
    size_t last = first;  // one past what goes
    // The first "--" ends the list, so a server argument cannot itself be "--".
    if (auto dashes = std::find(args.begin() + static_cast<ptrdiff_t>(first), args.end(), "--");
        dashes != args.end()) {
      server.insert(server.end(), args.begin() + static_cast<ptrdiff_t>(first), dashes);
      last = static_cast<size_t>(dashes - args.begin()) + 1;
    }
    // The words were copied out above; erasing them invalidates dashes, which is why last is kept
    // as an index.
    args.erase(args.begin() + static_cast<ptrdiff_t>(i), args.begin() + static_cast<ptrdiff_t>(last));
    // Only the first --server is taken. Another one left in args reaches the parser, which refuses
    // it under its Throw policy.
    return server;
  }
  return {};
}

// perform carries out the command on the session and renders its answer.
// The status is kExitOK, or kExitToolError for a tool's error result. The
// engine's errors name the method that failed.
Result<int> perform(const Context& ctx, tavrin::ClientSession& session, const Invocation& inv, std::string& out) {
  switch (inv.command) {
    case Command::kTools: {
      auto tools = session.Tools(ctx).All();
      if (!tools) return Unexpected(tools.error());
      RenderTools(*tools, out);
      return kExitOK;
    }
    case Command::kPrompts: {
      auto prompts = session.Prompts(ctx).All();
      if (!prompts) return Unexpected(prompts.error());
      RenderPrompts(*prompts, out);
      return kExitOK;
    }
    case Command::kResources: {
      auto resources = session.Resources(ctx).All();
      if (!resources) return Unexpected(resources.error());
      RenderResources(*resources, out);
      return kExitOK;
    }
    case Command::kTemplates: {
      auto templates = session.ResourceTemplates(ctx).All();
      if (!templates) return Unexpected(templates.error());
      RenderTemplates(*templates, out);
      return kExitOK;
    }
    case Command::kCall: {
      auto params = std::make_shared<tavrin::CallToolParams>();
      params->Name = inv.name;
      // ToolArguments has already built this as JSON text, so it is passed on raw rather than
      // encoded again.
      params->Arguments = tavrin::AnyValue::Raw(inv.tool_arguments);
      auto result = session.CallTool(ctx, params);
      if (!result) return Unexpected(result.error());
      RenderToolResult(**result, out);
      // A tool's error result is still an answer: it is rendered like any other, and only the
      // status differs.
      return (*result)->IsError ? kExitToolError : kExitOK;
    }
    case Command::kPrompt: {
      auto params = std::make_shared<tavrin::GetPromptParams>();
      params->Name = inv.name;
      params->Arguments = inv.prompt_arguments;
      auto prompt = session.GetPrompt(ctx, params);
      if (!prompt) return Unexpected(prompt.error());
      RenderPrompt(**prompt, out);
      return kExitOK;
    }
    case Command::kRead: {
      auto params = std::make_shared<tavrin::ReadResourceParams>();
      params->URI = inv.name;
      auto read = session.ReadResource(ctx, params);
      if (!read) return Unexpected(read.error());
      RenderContents(**read, out);
      return kExitOK;
    }
  }
  // The switch has no default, so a command value that matches no case ends here.
  return Unexpected(tavrin::base::New("unknown command"));
}

void complain(std::ostream& err, const Error& e) { err << kProgram << ": " << e.Text() << '\n' << std::flush; }

}  // namespace

// Works in three steps: cut out the server's words, let the parser fill inv and items, then
// convert items, which has to wait until the parser has set the command. The int it may return is
// an exit status: that of --help or --version, or kExitUsage after the error has been written to
// err.
std::variant<Invocation, int> ParseCommandLine(std::vector<std::string> args, std::ostream& out,
                                               std::ostream& err) {
  Invocation inv;
  std::vector<std::string> server = takeServer(args);
  if (!server.empty()) {
    inv.server.assign(server.begin() + 1, server.end());
    // CMD goes back in as a plain --server option, so the parser still checks that it is there and
    // reports it if not. ARGS wait in inv.server until CMD is put in front of them after parsing.
    args.insert(args.begin(), {std::string(kServerOption), server.front()});
  }

  CLI::App app("Starts a tool server, asks it one thing and prints the answer.", std::string(kProgram));
  std::string command;
  app.add_option(std::string(kServerOption), command, "The server to start, and its arguments")
      ->option_text("CMD [ARGS... --]")
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--protocol", inv.protocol_version, "The protocol version to ask for (default: the newest)")
      ->option_text("VERSION")
      ->check(CLI::IsMember(tavrin::supportedProtocolVersions));
  app.set_version_flag("--version", std::string(CLI_VERSION));
  app.require_subcommand(1);
  // Subcommands inherit this when they are added, so it must be set before them. It lets
  // --protocol also come after the subcommand.
  app.fallthrough();
  app.footer(kFooter);

  struct listing {
    const char* name;
    const char* help;
    Command command;
  };
  for (const listing& l : {listing{"tools", "List the tools and their arguments", Command::kTools},
                           listing{"prompts", "List the prompts and their arguments", Command::kPrompts},
                           listing{"resources", "List the resources", Command::kResources},
                           listing{"templates", "List the resource templates", Command::kTemplates}}) {
    // The callback runs during parsing, after this loop has ended, so it copies the command
    // instead of referring to l.
    app.add_subcommand(l.name, l.help)->final_callback([&inv, c = l.command] { inv.command = c; });
  }
  // Shared by call and prompt, like inv.name: exactly one subcommand is accepted, so they cannot
  // both fill it.
  std::vector<std::string> items;
  CLI::App* call = app.add_subcommand("call", "Call a tool");
  call->add_option("tool", inv.name, "The tool's name")->required();
  call->add_option("arguments", items, "The tool's arguments")->option_text("NAME=VALUE...");
  call->final_callback([&] { inv.command = Command::kCall; });
  CLI::App* prompt = app.add_subcommand("prompt", "Get a prompt");
  prompt->add_option("prompt", inv.name, "The prompt's name")->required();
  prompt->add_option("arguments", items, "The prompt's arguments")->option_text("NAME=VALUE...");
  prompt->final_callback([&] { inv.command = Command::kPrompt; });
  CLI::App* read = app.add_subcommand("read", "Read a resource");
  read->add_option("uri", inv.name, "The resource's URI")->required();
  read->final_callback([&] { inv.command = Command::kRead; });

  try {
    std::reverse(args.begin(), args.end());  // the order CLI11 takes them in
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // The parser reports requests for help or the version as exceptions too, with exit code 0;
    // they print to out and are no usage error.
    if (e.get_exit_code() == 0) return app.exit(e, out, err);  // --help, --version
    err << kProgram << ": " << e.what() << "\nRun '" << kProgram << " --help' for more information.\n" << std::flush;
    return kExitUsage;
  }
  // Now inv.server is the whole command, such as python3, server.py, -v. It has at least one
  // element, as the option is required.
  inv.server.insert(inv.server.begin(), command);

  // Stays empty for the commands that take no NAME=VALUE items, so they pass the check below.
  Error bad;
  if (inv.command == Command::kCall) {
    auto arguments = ToolArguments(items);
    if (arguments) inv.tool_arguments = std::move(*arguments);
    bad = arguments ? Error() : arguments.error();
  } else if (inv.command == Command::kPrompt) {
    auto arguments = PromptArguments(items);
    if (arguments) inv.prompt_arguments = std::move(*arguments);
    bad = arguments ? Error() : arguments.error();
  }
  if (bad) {
    complain(err, bad);
    return kExitUsage;
  }
  return inv;
}

// Returns kExitFailed when connecting or the request fails, otherwise the status perform gave.
int Run(const Context& ctx, const Invocation& inv, tavrin::Transport& transport, std::ostream& out,
        std::ostream& err) {
  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = std::string(kProgram);
  impl->Version = CLI_VERSION;
  tavrin::ClientOptions opts;
  opts.ProtocolVersion = inv.protocol_version;
  std::shared_ptr<tavrin::Client> client = tavrin::NewClient(impl, &opts);

  auto session = client->Connect(ctx, transport);
  if (!session) {
    // An Invocation from ParseCommandLine has CMD at the front, but one built by another caller
    // may have no server words, and front() needs at least one.
    complain(err, Errorf("connecting to %s: %w", inv.server.empty() ? "the server" : inv.server.front(),
                         session.error()));
    return kExitFailed;
  }
  std::string text;
  // Each command renders only after its request has succeeded, so on failure text is still empty
  // and nothing is printed to out.
  Result<int> status = perform(ctx, **session, inv, text);
  out << text << std::flush;
  // Closed before the status is looked at, so that a failed request ends the session as well.
  Error closed = (*session)->Close();
  if (!status) {
    complain(err, status.error());
    return kExitFailed;
  }
  // The answer is already out, so a failed close is reported but leaves the status as it was.
  // After a failed request only the request's error is shown.
  if (closed) complain(err, Errorf("closing the session: %w", closed));
  return *status;
}

}  // namespace cli
