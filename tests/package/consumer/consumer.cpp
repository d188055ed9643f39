// A server built against the installed engine the way its users build
// theirs: one include, one typed tool, the standard-stream transport.
#include <tavrin/tavrin.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct SumInput {
  double A = 0;
  double B = 0;
};
// The JSON keys are lower case while the members are capitalised, so the tool's arguments look
// like {"a":2,"b":3}.
constexpr auto JSONFields(tavrin::json::Tag<SumInput>) {
  return tavrin::json::Fields(tavrin::json::Field("a", &SumInput::A).Description("First addend"),
                              tavrin::json::Field("b", &SumInput::B).Description("Second addend"));
}

struct SumOutput {
  double Sum = 0;
};
constexpr auto JSONFields(tavrin::json::Tag<SumOutput>) {
  return tavrin::json::Fields(tavrin::json::Field("sum", &SumOutput::Sum));
}

// Only the typed output is filled in: {"a":2,"b":3} gives a sum of 5. The context and the request
// stay unnamed because the addition neither waits nor uses the session.
tavrin::ToolResultFor<SumOutput> add(const tavrin::base::Context&,
                                     const tavrin::ServerRequest<tavrin::CallToolParamsRaw>&, SumInput in) {
  tavrin::ToolResultFor<SumOutput> r;
  r.output.Sum = in.A + in.B;
  return r;
}

}  // namespace

int main() {
  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = "consumer";
  impl->Version = "0.1.0";
  auto server = tavrin::NewServer(impl, nullptr);

  tavrin::Tool tool;
  tool.Name = "add";
  tool.Description = "Add two numbers";
  tavrin::AddTool<SumInput, SumOutput>(*server, tool, add);

  tavrin::StdioTransport transport;
  if (tavrin::base::Error err = server->Run(tavrin::base::Context::Background(), transport)) {
    // Standard output carries the transport's messages, so the error goes to standard error. The
    // temporary std::string gives %s a terminated text and lives until fprintf returns.
    std::fprintf(stderr, "consumer: %s\n", std::string(err.Text()).c_str());
    return 1;
  }
  return 0;
}
