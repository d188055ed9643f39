// tavrin-call's own parts: its arguments, its rendering, its command line,
// and Run against a server of this engine in the same process.
#include "cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/content.h>
#include <tavrin/memory_transport.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/server.h>

#include "cli/arguments.h"
#include "cli/render.h"

namespace cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- NAME=VALUE ----

TEST(ToolArgumentsTest, ValuesThatAreOneJSONValueGoAsSuchTheRestAsStrings) {
  // want is the exact JSON text, so a change in member order, spacing or digits fails the row.
  struct Row {
    const char* name;
    std::vector<std::string> items;
    std::string want;
  };
  // A value goes in as JSON only when the whole of it is one JSON value. 1 and true qualify, while
  // 1 2 and {}x begin with a JSON value but have text left over, so they become strings.
  const Row rows[] = {
      {"none", {}, "{}"},
      {"numbers and literals", {"a=1", "b=-2.5", "c=true", "d=null"}, R"({"a":1,"b":-2.5,"c":true,"d":null})"},
      {"containers, compacted", {R"(o={"x": [1, 2]})", "l=[]"}, R"({"o":{"x":[1,2]},"l":[]})"},
      {"a quoted string", {R"(q="42")"}, R"({"q":"42"})"},
      {"words are strings", {"state=CA", "wind=5 mph"}, R"({"state":"CA","wind":"5 mph"})"},
      {"more than one JSON value is a string", {"s=1abc", "t=1 2", "u={}x"}, R"({"s":"1abc","t":"1 2","u":"{}x"})"},
      {"an empty value is the empty string", {"e="}, R"({"e":""})"},
      {"the first = splits", {"expr=a=b"}, R"({"expr":"a=b"})"},
      {"integers keep every digit", {"n=12345678901234567890"}, R"({"n":12345678901234567890})"},
      {"strings are escaped", {"t=a\"b\\\tc"}, R"({"t":"a\"b\\\tc"})"},
      {"the order stays", {"z=1", "a=2"}, R"({"z":1,"a":2})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ToolArguments(row.items);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, row.want);
  }
}

TEST(ToolArgumentsTest, PromptArgumentsAreStringsAsGiven) {
  auto got = PromptArguments({"n=42", R"(q="x")", "e=", "expr=a=b"});
  ASSERT_TRUE(got) << got.error().Text();
  // Unlike tool arguments, these are not read as JSON: 42 stays text, and the quotes typed around
  // x remain part of the value.
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"n", "42"}, {"q", R"("x")"}, {"e", ""}, {"expr", "a=b"}}));
}

TEST(ToolArgumentsTest, MalformedItemsAreRefusedByBothKinds) {
  struct Row {
    std::vector<std::string> items;
    std::string want;
  };
  // An empty name is refused just like a missing equals sign, and a repeated name is an error
  // instead of the later value winning. Both functions must give the same message, word for word.
  const Row rows[] = {
      {{"state"}, R"(argument "state" is not NAME=VALUE)"},
      {{"=1"}, R"(argument "=1" is not NAME=VALUE)"},
      {{"a=1", "b=2", "a=3"}, R"(argument "a" is given twice)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    auto tool = ToolArguments(row.items);
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error().Text(), row.want);
    auto prompt = PromptArguments(row.items);
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error().Text(), row.want);
  }
}

// ---- indented JSON ----

TEST(IndentJSONTest, LaysValuesOutLineByLine) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  // The number rows compare text, not values. 12345678901234567890 is above the signed 64-bit
  // maximum and has no exact double, and 1.0, 1e5 and -0 would lose their spelling if they were
  // parsed and printed again.
  const Row rows[] = {
      {"nesting", R"({"a":1,"b":[true,null],"c":{"d":"x"}})",
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ],\n  \"c\": {\n    \"d\": \"x\"\n  }\n}"},
      {"empty containers stay whole", R"({"o":{},"l":[ ]})", "{\n  \"o\": {},\n  \"l\": []\n}"},
      {"members keep their order", R"({"z":1,"a":2})", "{\n  \"z\": 1,\n  \"a\": 2\n}"},
      {"numbers keep their digits", "[1.0,1e5,-0,12345678901234567890]",
       "[\n  1.0,\n  1e5,\n  -0,\n  12345678901234567890\n]"},
      {"HTML-safe escapes come out plain", R"(["Sunny \u0026 mild \u003c3","\u00e9"])",
       "[\n  \"Sunny & mild <3\",\n  \"\xC3\xA9\"\n]"},
      {"escapes that JSON needs stay", R"(["a\"b\\c\nd\u0001"])", "[\n  \"a\\\"b\\\\c\\nd\\u0001\"\n]"},
      {"brackets and commas inside strings are text", R"({"s":"{[,:]}"})", "{\n  \"s\": \"{[,:]}\"\n}"},
      {"whitespace around the value", " \n\"x\" \n", "\"x\""},
      {"a scalar", "42", "42"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = IndentJSON(row.in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, row.want);
  }
  // In turn: no value, an unclosed object, a second value, a member without its value, and a
  // trailing comma. Each has to give an error and not a partial layout.
  for (const char* bad : {"", "{", "1 2", "{\"a\":}", "[1,]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IndentJSON(bad));
  }
}

TEST(IndentJSONTest, DeepNestingNeedsNoStack) {
  const int depth = 3000;
  auto got = IndentJSON(std::string(depth, '[') + "0" + std::string(depth, ']'));
  ASSERT_TRUE(got) << got.error().Text();
  // Each opening bracket is followed by a line break and each closing one is preceded by one, so
  // depth 1 gives two breaks and depth 3000 gives 6000. At two spaces a level the indentation
  // alone comes to 18,000,000 characters and grows with the square of depth, which matters when
  // raising it.
  EXPECT_EQ(std::count(got->begin(), got->end(), '\n'), 2 * depth);
  EXPECT_THAT(*got, ::testing::EndsWith("\n]"));
}

// ---- the command line ----

struct Parsed {
  // Holds the Invocation when there is a command to run, otherwise the exit status to leave with.
  // Help and version also end in a status, kExitOK.
  std::variant<Invocation, int> result;
  std::string out, err;
};

// Runs ParseCommandLine with both streams captured. The strings are taken after it returns, so
// they hold all that it wrote.
Parsed parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  auto result = ParseCommandLine(std::move(args), out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(ParseCommandLineTest, TheServerAndItsArgumentsAndTheCommand) {
  // name is only the trace label; the expected Invocation::name is subject. The defaults are what
  // commands without arguments must produce: tool_arguments is then the text of an empty object,
  // not an empty string.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> server;
    Command command;
    std::string subject = "";
    std::string tool_arguments = "{}";
    std::map<std::string, std::string> prompt_arguments = {};
    std::string protocol = "";
  };
  // The words after the server command belong to the server up to the --. In python3 s.py -v --
  // call greet who=Ada n=2 the first three go to the server, even -v, which looks like an option,
  // and the rest are read as command, name and arguments.
  const Row rows[] = {
      {"server first", {"--server", "./weather", "tools"}, {"./weather"}, Command::kTools},
      {"server after the command", {"prompts", "--server", "./weather"}, {"./weather"}, Command::kPrompts},
      {"--server=CMD", {"--server=./weather", "resources"}, {"./weather"}, Command::kResources},
      {"server arguments end at --",
       {"--server", "python3", "s.py", "-v", "--", "call", "greet", "who=Ada", "n=2"},
       {"python3", "s.py", "-v"},
       Command::kCall,
       "greet",
       R"({"who":"Ada","n":2})"},
      {"a -- at the very end", {"templates", "--server", "python3", "s.py", "--"}, {"python3", "s.py"}, Command::kTemplates},
      {"--server=CMD with arguments", {"--server=python3", "s.py", "--", "read", "notes://a"}, {"python3", "s.py"},
       Command::kRead, "notes://a"},
      {"a prompt with arguments",
       {"--server", "./s", "prompt", "summarize", "name=a", "style=1"},
       {"./s"},
       Command::kPrompt,
       "summarize",
       "{}",
       {{"name", "a"}, {"style", "1"}}},
      {"a protocol version", {"--protocol", "2025-06-18", "--server", "./s", "tools"}, {"./s"}, Command::kTools, "", "{}",
       {}, "2025-06-18"},
      {"options after the command", {"--server", "./s", "tools", "--protocol", "2024-11-05"}, {"./s"}, Command::kTools,
       "", "{}", {}, "2024-11-05"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parsed p = parse(row.args);
    // Has to be an ASSERT: with an int in the variant, the std::get below would throw and hide the
    // message in p.err.
    ASSERT_TRUE(std::holds_alternative<Invocation>(p.result)) << p.err;
    const auto& inv = std::get<Invocation>(p.result);
    EXPECT_EQ(inv.server, row.server);
    EXPECT_EQ(inv.command, row.command);
    EXPECT_EQ(inv.name, row.subject);
    EXPECT_EQ(inv.tool_arguments, row.tool_arguments);
    EXPECT_EQ(inv.prompt_arguments, row.prompt_arguments);
    EXPECT_EQ(inv.protocol_version, row.protocol);
    // Joining the streams checks both at once: a successful parse prints nothing.
    EXPECT_EQ(p.out + p.err, "");
  }
}

TEST(ParseCommandLineTest, UsageErrorsExitWithTwoAndSayWhy) {
  struct Row {
    std::vector<std::string> args;
    std::string want;  // in the message
  };
  // The last two rows show that faulty NAME=VALUE words are found while parsing. They end with the
  // usage status before Run is reached, so no server is started for them.
  const Row rows[] = {
      {{}, "--server is required"},
      {{"tools"}, "--server is required"},
      {{"--server"}, "--server"},
      {{"--server", "./s"}, "A subcommand is required"},
      {{"--server", "./s", "tools", "extra"}, "extra"},
      {{"--server", "./s", "call"}, "tool is required"},
      {{"--server", "./s", "read"}, "uri is required"},
      {{"--server", "./s", "--protocol", "1999-01-01", "tools"}, "1999-01-01"},
      {{"--server", "./s", "--server", "./t", "tools"}, "--server"},
      // Without the --, only the command is the server's.
      {{"--server", "python3", "s.py", "tools"}, "not expected: s.py"},
      {{"--server", "./s", "call", "t", "state"}, R"(argument "state" is not NAME=VALUE)"},
      {{"--server", "./s", "prompt", "p", "a=1", "a=2"}, R"(argument "a" is given twice)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    Parsed p = parse(row.args);
    ASSERT_TRUE(std::holds_alternative<int>(p.result));
    EXPECT_EQ(std::get<int>(p.result), kExitUsage);
    EXPECT_THAT(p.err, StartsWith("tavrin-call: "));
    // Only the telling part of each message is fixed here, and the wording around it may change.
    EXPECT_THAT(p.err, HasSubstr(row.want));
    // Standard output stays empty on a usage error, so a program reading it does not take the
    // message for a result.
    EXPECT_EQ(p.out, "");
  }
}

TEST(ParseCommandLineTest, HelpAndVersionGoToStandardOutput) {
  Parsed help = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<int>(help.result));
  EXPECT_EQ(std::get<int>(help.result), kExitOK);
  EXPECT_THAT(help.out, HasSubstr("--server CMD [ARGS... --]"));
  // The help text spells out the exit statuses, so a change to their numbers or meaning has to be
  // made there and here as well.
  EXPECT_THAT(help.out, HasSubstr("Exit status: 0 done; 1 the tool reported an error; 2 usage error; 3"));
  EXPECT_EQ(help.err, "");
  Parsed version = parse({"--version"});
  ASSERT_TRUE(std::holds_alternative<int>(version.result));
  EXPECT_EQ(std::get<int>(version.result), kExitOK);
  // Fixes the major version only: 1.2 and 1.3 both pass, while a move to 2 needs an edit here.
  EXPECT_THAT(version.out, StartsWith("1."));
}

// ---- Run against a server in this process ----

std::shared_ptr<tavrin::Content> text(std::string s) {
  return std::make_shared<tavrin::Content>(tavrin::TextContent(std::move(s)));
}

// Builds a tool from a schema given as JSON text. The text is handed on as written, and the
// listing test expects the properties in that order: place, days, raw.
std::shared_ptr<tavrin::Tool> tool(std::string name, std::string description, std::string schema) {
  auto t = std::make_shared<tavrin::Tool>();
  t->Name = std::move(name);
  t->Description = std::move(description);
  t->InputSchema = tavrin::AnyValue::Raw(std::move(schema));
  return t;
}

using ToolResult = tavrin::base::Result<std::shared_ptr<tavrin::CallToolResult>>;
using Call = tavrin::ServerRequest<tavrin::CallToolParamsRaw>;

// A server with a little of everything, one item per list page so that
// every listing has to follow the cursor.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    tavrin::ServerOptions opts;
    opts.PageSize = 1;
    auto impl = std::make_shared<tavrin::Implementation>();
    impl->Name = "everything";
    impl->Version = "1.0";
    server_ = std::make_unique<tavrin::Server>(impl, &opts);

    // Returns the arguments as the text it received, so a test can see the very JSON that the
    // command line was turned into.
    server_->AddTool(tool("echo", "Says back its arguments", R"({"type":"object"})"),
                     [](const tavrin::base::Context&, const Call& req) -> ToolResult {
                       auto r = std::make_shared<tavrin::CallToolResult>();
                       r->Content = tavrin::ContentList{text(std::string(req.Params->Arguments.view()))};
                       return r;
                     });
    // The schema is there for the listing: a property with two types, a plain required one, and
    // one with no type at all. The row that calls report passes no days and still expects status
    // 0.
    server_->AddTool(
        tool("report", "",
             R"({"type":"object","properties":{"place":{"type":["string","null"],"description":"Where"},)"
             R"("days":{"type":"integer"},"raw":{}},"required":["days"]})"),
        [](const tavrin::base::Context&, const Call&) -> ToolResult {
          auto r = std::make_shared<tavrin::CallToolResult>();
          // The second text and the structured content hold the same value with different spacing.
          // Recognising the copy therefore takes more than comparing the two texts byte for byte.
          r->Content = tavrin::ContentList{text("Sunny & mild"), text(R"({"b": 1, "a": [2]})")};
          r->StructuredContent = tavrin::AnyValue::Raw(R"({"b":1,"a":[2]})");
          return r;
        });
    server_->AddTool(tool("fail", "Always fails", R"({"type":"object"})"),
                     [](const tavrin::base::Context&, const Call&) -> ToolResult {
                       auto r = std::make_shared<tavrin::CallToolResult>();
                       // The failure travels inside an ordinary result, which makes the exit
                       // status kExitToolError. A call that the server answers with an error, such
                       // as one to an unknown tool, ends in kExitFailed instead.
                       r->SetError(tavrin::base::New("it broke"));
                       return r;
                     });
    server_->AddTool(tool("picture", "", R"({"type":"object"})"),
                     [](const tavrin::base::Context&, const Call&) -> ToolResult {
                       tavrin::ImageContent image;
                       // The JSON output shows the data in base64: the three bytes of GIF become
                       // the four characters R0lG, with no padding.
                       image.Data = tavrin::Bytes("GIF");
                       image.MIMEType = "image/gif";
                       auto r = std::make_shared<tavrin::CallToolResult>();
                       r->Content = tavrin::ContentList{std::make_shared<tavrin::Content>(image)};
                       return r;
                     });

    auto who = std::make_shared<tavrin::PromptArgument>();
    who->Name = "who";
    who->Description = "Whom to greet";
    who->Required = true;
    auto prompt = std::make_shared<tavrin::Prompt>();
    prompt->Name = "greet";
    prompt->Description = "Say hello";
    // tone has no description and is not required, so the listing has to show its bare name with
    // no colon or mark after it.
    prompt->Arguments = {who, std::make_shared<tavrin::PromptArgument>(tavrin::PromptArgument{.Name = "tone"})};
    server_->AddPrompt(prompt, [](const tavrin::base::Context&, const tavrin::ServerRequest<tavrin::GetPromptParams>& req)
                                   -> tavrin::base::Result<std::shared_ptr<tavrin::GetPromptResult>> {
      auto r = std::make_shared<tavrin::GetPromptResult>();
      auto m = std::make_shared<tavrin::PromptMessage>();
      m->Role = "user";
      // The reply is built from who, so a row that runs greet has to pass it. tone is accepted but
      // leaves no trace in the reply.
      m->Content = text("Hello, " + req.Params->Arguments.at("who"));
      r->Messages = std::vector{m};
      return r;
    });

    // Makes a read handler that gives the same single item whatever URI was asked for. Without
    // text_of the item is binary and carries blob. The inner lambda captures by value because it
    // is called long after uri, text_of and blob have gone out of scope.
    auto contents = [](std::string uri, std::optional<std::string> text_of, std::string blob = "") {
      return [=](const tavrin::base::Context&, const tavrin::ServerRequest<tavrin::ReadResourceParams>&)
                 -> tavrin::base::Result<std::shared_ptr<tavrin::ReadResourceResult>> {
        auto c = std::make_shared<tavrin::ResourceContents>();
        c->URI = uri;
        if (text_of) {
          c->Text = *text_of;
        } else {
          c->Blob = tavrin::Bytes(blob);
        }
        auto r = std::make_shared<tavrin::ReadResourceResult>();
        r->Contents = std::vector{c};
        return r;
      };
    };
    server_->AddResource(std::make_shared<tavrin::Resource>(tavrin::Resource{
                             .Description = "The first", .MIMEType = "text/plain", .Name = "a", .URI = "mem://a"}),
                         contents("mem://a", "alpha"));
    // The length is given because the data begins with a zero byte. Built from the literal alone,
    // the string would end there and be empty.
    server_->AddResource(std::make_shared<tavrin::Resource>(tavrin::Resource{.Name = "b", .URI = "mem://b"}),
                         contents("mem://b", std::nullopt, std::string("\0\x01\xff\n", 4)));
    // The text ends in a line break of its own. The rows expect alpha to gain one and gamma to
    // keep just this one.
    server_->AddResource(std::make_shared<tavrin::Resource>(tavrin::Resource{.Name = "c", .URI = "mem://c"}),
                         contents("mem://c", "gamma\n"));
    server_->AddResourceTemplate(
        std::make_shared<tavrin::ResourceTemplate>(
            tavrin::ResourceTemplate{.MIMEType = "text/plain", .Name = "any", .URITemplate = "mem://{name}"}),
        contents("mem://x", "from the template"));
  }

  // A status of -1 means that the setup failed before Run was called, which keeps it apart from
  // the exit statuses 0 to 3.
  struct Outcome {
    int status;
    std::string out, err;
  };

  // run carries the command line out against a new session of the server.
  Outcome run(std::vector<std::string> args) {
    // ParseCommandLine insists on a server, but this one is not started: Run talks over the
    // transport it is given below.
    args.insert(args.begin(), {"--server", "unused"});
    std::ostringstream out, err;
    auto parsed = ParseCommandLine(std::move(args), out, err);
    if (!std::holds_alternative<Invocation>(parsed)) {
      // ADD_FAILURE is used because the ASSERT macros return without a value and so do not compile
      // in a function that returns an Outcome.
      ADD_FAILURE() << "not run: " << err.str();
      return {-1, out.str(), err.str()};
    }
    auto [server_end, client_end] = tavrin::InMemoryTransports();
    // The server's end is connected before Run starts, so there is a peer to answer. Run works on
    // this same thread and comes back only with the final status, which leaves no later moment to
    // connect.
    auto served = server_->Connect(tavrin::base::Context::Background(), *server_end);
    if (!served) {
      ADD_FAILURE() << served.error().Text();
      return {-1, "", ""};
    }
    // A tool's failure and an error answer both come back as a status with text in out or err. The
    // Wait that follows keeps the two transports, which are locals, alive until the session is
    // over.
    const int status = cli::Run(tavrin::base::Context::Background(), std::get<Invocation>(parsed), *client_end, out, err);
    (void)(*served)->Wait();
    return {status, out.str(), err.str()};
  }

  // Each run opens a new session on this one server. The handlers keep nothing between calls, so
  // the rows of a test do not depend on their order.
  std::unique_ptr<tavrin::Server> server_;
};

TEST_F(RunTest, EveryCommandInBothProtocols) {
  struct Row {
    std::vector<std::string> args;
    std::string out;
    int status = kExitOK;
  };
  // Tools are expected in name order, echo, fail, picture, report, although the fixture adds
  // report second. With one tool to a page, a listing that stopped after the first page would show
  // echo alone.
  const Row rows[] = {
      {{"tools"},
       "echo: Says back its arguments\n"
       "fail: Always fails\n"
       "picture\n"
       "report\n"
       "  place (string|null): Where\n"
       "  days (integer, required)\n"
       "  raw\n"},
      {{"call", "echo", "n=1.5", "s=CA", R"(o={"k": [true]})"}, R"({"n":1.5,"s":"CA","o":{"k":[true]}})"
                                                                "\n"},
      // The JSON copy of the structured content is not shown twice.
      {{"call", "report"}, "Sunny & mild\n{\n  \"b\": 1,\n  \"a\": [\n    2\n  ]\n}\n"},
      {{"call", "fail"}, "it broke\n", kExitToolError},
      {{"call", "picture"}, "{\n  \"type\": \"image\",\n  \"mimeType\": \"image/gif\",\n  \"data\": \"R0lG\"\n}\n"},
      {{"prompts"}, "greet: Say hello\n  who (required): Whom to greet\n  tone\n"},
      {{"prompt", "greet", "who=Ada", "tone=1"}, "user: Hello, Ada\n"},
      {{"resources"}, "mem://a: a (text/plain)\n  The first\nmem://b: b\nmem://c: c\n"},
      {{"templates"}, "mem://{name}: any (text/plain)\n"},
      {{"read", "mem://a"}, "alpha\n"},
      {{"read", "mem://b"}, std::string("\0\x01\xff\n", 4)},
      {{"read", "mem://c"}, "gamma\n"},
      {{"read", "mem://other"}, "from the template\n"},
  };
  // The empty string stands for leaving the option out, so each row runs once with the default
  // protocol and once with the older one. The expected output is the same for both.
  for (const char* version : {"", "2025-06-18"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(version) + " " + ::testing::PrintToString(row.args));
      std::vector<std::string> args = row.args;
      // The option lands behind the command's own arguments, for example after tone=1, which works
      // because options are also read after the command.
      if (*version) args.insert(args.end(), {"--protocol", version});
      Outcome got = run(args);
      EXPECT_EQ(got.status, row.status) << got.err;
      EXPECT_EQ(got.out, row.out);
      EXPECT_EQ(got.err, "");
    }
  }
}

TEST_F(RunTest, ErrorAnswersExitWithThreeAndSayWhat) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"call", "nothing"}, R"(tavrin-call: calling "tools/call": unknown tool "nothing")"},
      {{"prompt", "nothing"}, R"(tavrin-call: calling "prompts/get": )"},
      {{"read", "file:///etc/passwd"}, R"(tavrin-call: calling "resources/read": )"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    Outcome got = run(row.args);
    EXPECT_EQ(got.status, kExitFailed);
    // Nothing goes to standard output when the request itself fails, unlike a tool's own error,
    // whose text is printed there.
    EXPECT_EQ(got.out, "");
    EXPECT_THAT(got.err, StartsWith(row.err));
    // One line break means one line: the error is neither repeated nor followed by further notes.
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
  }
}

}  // namespace
}  // namespace cli
