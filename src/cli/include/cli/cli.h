// tavrin-call: a command-line client of tool servers. It starts the server
// as a child process, sets a session up, carries out one command (list the
// tools, prompts, resources or resource templates; call a tool; get a
// prompt; read a resource), prints what the server answered and ends the
// server again.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/transport.h>

namespace cli {

inline constexpr std::string_view kProgram = "tavrin-call";

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitToolError = 1;  // the tool answered with "isError": true
inline constexpr int kExitUsage = 2;      // the command line is wrong
inline constexpr int kExitFailed = 3;     // no server, a failed session, or an error answer

enum class Command { kTools, kPrompts, kResources, kTemplates, kCall, kPrompt, kRead };

// Invocation is one run, as the command line asks for it.
struct Invocation {
  std::vector<std::string> server;  // the server's executable, then its arguments
  std::string protocol_version;     // empty: the newest
  Command command = Command::kTools;
  std::string name;                                     // the tool or prompt, or the resource's URI
  std::string tool_arguments = "{}";                    // kCall: the arguments object
  std::map<std::string, std::string> prompt_arguments;  // kPrompt
};

// ParseCommandLine reads the words after the program's name. When there is
// nothing to run it gives the exit status instead: kExitOK after --help or
// --version (written to out), kExitUsage after a usage error (written to
// err).
std::variant<Invocation, int> ParseCommandLine(std::vector<std::string> args, std::ostream& out,
                                               std::ostream& err);

// Run connects a client over transport, carries out the command, closes the
// session and returns the exit status. What the server answered goes to
// out; a failure goes to err as one line, "tavrin-call: " and the reason.
int Run(const tavrin::base::Context& ctx, const Invocation& inv, tavrin::Transport& transport,
        std::ostream& out, std::ostream& err);

}  // namespace cli
