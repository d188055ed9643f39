// A notes server: notes kept in memory and offered as resources
// (note:///<name>), with a template whose name completes, a prompt that
// takes arguments, subscriptions to single notes, and a tool that asks the
// user for a note's text when the caller gives none. Clients hear of a new
// note (the resource list changed) and of a changed one they subscribed to.
#include <tavrin/tavrin.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json = tavrin::json;

namespace {

constexpr std::string_view kNotePrefix = "note:///";
constexpr std::string_view kNoteTemplate = "note:///{name}";

std::string noteURI(std::string_view name) { return std::string(kNotePrefix) + std::string(name); }
// The name of the note a URI names; empty for any other URI.
std::string_view nameOf(std::string_view uri) {
  return uri.starts_with(kNotePrefix) ? uri.substr(kNotePrefix.size()) : std::string_view();
}

// Notebook holds the notes. Requests are handled concurrently, each in a
// task of its own, so every access takes the lock.
class Notebook {
 public:
  // Put stores text under name and reports whether the note is new.
  bool Put(const std::string& name, std::string text) {
    std::lock_guard lock(mu_);
    return notes_.insert_or_assign(name, std::move(text)).second;
  }
  std::optional<std::string> Get(std::string_view name) const {
    std::lock_guard lock(mu_);
    auto it = notes_.find(name);
    if (it == notes_.end()) return std::nullopt;
    return it->second;
  }
  // The names that start with prefix, in byte order.
  std::vector<std::string> Names(std::string_view prefix = "") const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (auto it = notes_.lower_bound(prefix); it != notes_.end() && it->first.starts_with(prefix); ++it) {
      names.push_back(it->first);
    }
    return names;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> notes_;  // guarded by mu_
};

// ---- resources ----

// readNote answers a read of note:///<name>, through the note's own resource
// or through the template.
tavrin::ResourceHandler readNote(std::shared_ptr<const Notebook> book) {
  return [book = std::move(book)](const tavrin::Context&, const tavrin::ServerRequest<tavrin::ReadResourceParams>& req)
             -> tavrin::base::Result<std::shared_ptr<tavrin::ReadResourceResult>> {
    std::optional<std::string> text = book->Get(nameOf(req.Params->URI));
    if (!text) return tavrin::base::Unexpected(tavrin::ResourceNotFoundError(req.Params->URI));
    // The server fills in the URI and the MIME type of the resource.
    auto contents = std::make_shared<tavrin::ResourceContents>();
    contents->Text = std::move(*text);
    auto result = std::make_shared<tavrin::ReadResourceResult>();
    result->Contents.emplace({contents});
    return result;
  };
}

void addNoteResource(tavrin::Server& server, std::shared_ptr<const Notebook> book, const std::string& name) {
  server.AddResource(std::make_shared<tavrin::Resource>(
                         tavrin::Resource{.MIMEType = "text/plain", .Name = name, .URI = noteURI(name)}),
                     readNote(std::move(book)));
}

// ---- the prompt and completion ----

tavrin::base::Result<std::shared_ptr<tavrin::GetPromptResult>> summarize(
    const Notebook& book, const tavrin::ServerRequest<tavrin::GetPromptParams>& req) {
  const std::map<std::string, std::string>& args = req.Params->Arguments;
  std::string name = args.contains("name") ? args.at("name") : "";
  std::optional<std::string> text = book.Get(name);
  if (!text) {
    // Wrapping a JSON-RPC error value gives the client its code (-32602).
    return tavrin::base::Unexpected(
        tavrin::base::Errorf("%w: no note named %q", tavrin::jsonrpc2::ErrInvalidParams, name));
  }
  bool bullets = args.contains("style") && args.at("style") == "bullets";
  auto message = std::make_shared<tavrin::PromptMessage>();
  message->Role = "user";
  message->Content = std::make_shared<tavrin::Content>(tavrin::TextContent(tavrin::base::Sprintf(
      "Summarize this note %s:\n\n%s", bullets ? "in a few bullet points" : "in one paragraph", *text)));
  auto result = std::make_shared<tavrin::GetPromptResult>();
  result->Description = "A summary of the note " + name;
  result->Messages.emplace({message});
  return result;
}

// complete offers the notes' names for the prompt's "name" and the
// template's {name}, and the prompt's styles for "style".
tavrin::base::Result<std::shared_ptr<tavrin::CompleteResult>> complete(
    const Notebook& book, const tavrin::ServerRequest<tavrin::CompleteParams>& req) {
  const tavrin::CompleteParams& p = *req.Params;
  bool prompt = p.Ref->Type == tavrin::kRefPrompt && p.Ref->Name == "summarize";
  bool note = prompt || (p.Ref->Type == tavrin::kRefResource && p.Ref->URI == kNoteTemplate);
  auto result = std::make_shared<tavrin::CompleteResult>();
  std::vector<std::string>& values = result->Completion.Values.emplace();
  if (note && p.Argument.Name == "name") values = book.Names(p.Argument.Value);
  if (prompt && p.Argument.Name == "style") {
    for (std::string style : {"bullets", "prose"}) {
      if (style.starts_with(p.Argument.Value)) values.push_back(style);
    }
  }
  return result;
}

// ---- add_note ----

struct AddNoteInput {
  std::string Name;
  std::string Text;
};
constexpr auto JSONFields(json::Tag<AddNoteInput>) {
  return json::Fields(
      json::Field("name", &AddNoteInput::Name).Description("The note's name: letters, digits, '-' and '_'"),
      json::Field("text", &AddNoteInput::Text, json::omitempty)
          .Description("What the note says; when left out, the user is asked"));
}

struct AddNoteOutput {
  std::string URI;
  bool Created = false;
};
constexpr auto JSONFields(json::Tag<AddNoteOutput>) {
  return json::Fields(json::Field("uri", &AddNoteOutput::URI),
                      json::Field("created", &AddNoteOutput::Created).Description("false: an existing note changed"));
}

// NoteText is what the user is asked to fill in; its schema is the question's.
struct NoteText {
  std::string Text;
};
constexpr auto JSONFields(json::Tag<NoteText>) {
  return json::Fields(json::Field("text", &NoteText::Text).Description("What the note says"));
}

bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// askForText answers the call with a question for the user instead of a
// result. The client asks, then sends the same call again with the answer
// under the question's key, "text"; for a client of the classic protocol the
// server does both on its behalf ("elicitation/create", then the second call).
tavrin::ToolResultFor<AddNoteOutput> askForText(const std::string& name) {
  auto schema = tavrin::jsonschema::Infer<NoteText>();
  if (!schema) return schema.error();
  auto question = std::make_shared<tavrin::ElicitParams>();
  question->Message = tavrin::base::Sprintf("What should the note %q say?", name);
  question->RequestedSchema = tavrin::AnyValue::Of(*schema);
  auto result = std::make_shared<tavrin::CallToolResult>();
  result->InputRequests = tavrin::InputRequestMap{{"text", question}};
  return {result};
}

// textOf reads the user's answer to askForText.
tavrin::base::Result<std::string> textOf(const tavrin::InputResponse& answer) {
  std::shared_ptr<tavrin::ElicitResult> r = answer.As<tavrin::ElicitResult>();
  NoteText note;
  if (r && r->Action == "accept" && r->Content) {
    if (tavrin::Error err = tavrin::remarshal(*r->Content, note)) return tavrin::base::Unexpected(err);
  }
  if (note.Text.empty()) return tavrin::base::Unexpected(tavrin::base::New("no note was added: the user gave no text"));
  return note.Text;
}

tavrin::ToolResultFor<AddNoteOutput> addNote(tavrin::Server& server, const std::shared_ptr<Notebook>& book,
                                             const tavrin::Context& ctx,
                                             const tavrin::ServerRequest<tavrin::CallToolParamsRaw>& req,
                                             AddNoteInput in) {
  if (!validName(in.Name))
    return tavrin::base::Errorf("invalid note name %q: use letters, digits, '-' and '_'", in.Name);
  if (in.Text.empty()) {
    auto answer = req.Params->InputResponses.find("text");
    if (answer == req.Params->InputResponses.end()) return askForText(in.Name);
    tavrin::base::Result<std::string> text = textOf(answer->second);
    if (!text) return text.error();
    in.Text = std::move(*text);
  }
  AddNoteOutput out{.URI = noteURI(in.Name), .Created = book->Put(in.Name, in.Text)};
  if (out.Created) {
    // Every client hears that the resource list changed.
    addNoteResource(server, book, in.Name);
  } else {
    // The clients subscribed to the note hear that it changed.
    tavrin::ResourceUpdatedNotificationParams updated;
    updated.URI = out.URI;
    server.ResourceUpdated(ctx, updated);
  }
  return {nullptr, out};
}

}  // namespace

int main() {
  auto book = std::make_shared<Notebook>();
  book->Put("welcome", "Notes are resources: note:///<name>. add_note adds one or changes it.");
  book->Put("todo", "Water the plants. Call the bank. Buy bread.");

  tavrin::ServerOptions opts;
  opts.Instructions = "Each note is a resource note:///<name>; add_note writes one.";
  opts.Logger = tavrin::base::NewTextLogger(tavrin::base::Level::kWarning);
  opts.CompletionHandler = [book](const tavrin::Context&, const tavrin::ServerRequest<tavrin::CompleteParams>& req) {
    return complete(*book, req);
  };
  // Only a note can be subscribed to; subscribing twice, or unsubscribing
  // from what was never subscribed, does no harm.
  opts.SubscribeHandler = [book](const tavrin::Context&, const tavrin::ServerRequest<tavrin::SubscribeParams>& req) {
    return book->Get(nameOf(req.Params->URI)) ? tavrin::Error() : tavrin::ResourceNotFoundError(req.Params->URI);
  };
  opts.UnsubscribeHandler = [](const tavrin::Context&, const tavrin::ServerRequest<tavrin::UnsubscribeParams>&) {
    return tavrin::Error();
  };
  tavrin::Server server(
      std::make_shared<tavrin::Implementation>(tavrin::Implementation{.Name = "notes", .Version = "1.0.0"}), &opts);

  for (const std::string& name : book->Names()) addNoteResource(server, book, name);
  server.AddResourceTemplate(
      std::make_shared<tavrin::ResourceTemplate>(tavrin::ResourceTemplate{.Description = "A note by its name",
                                                                          .MIMEType = "text/plain",
                                                                          .Name = "note",
                                                                          .URITemplate = std::string(kNoteTemplate)}),
      readNote(book));

  auto argument = [](std::string name, std::string description, bool required) {
    return std::make_shared<tavrin::PromptArgument>(
        tavrin::PromptArgument{.Name = std::move(name), .Description = std::move(description), .Required = required});
  };
  server.AddPrompt(std::make_shared<tavrin::Prompt>(
                       tavrin::Prompt{.Arguments = {argument("name", "The note", true),
                                                    argument("style", "bullets, or prose (the default)", false)},
                                      .Description = "Ask for a summary of a note",
                                      .Name = "summarize"}),
                   [book](const tavrin::Context&, const tavrin::ServerRequest<tavrin::GetPromptParams>& req) {
                     return summarize(*book, req);
                   });

  tavrin::AddTool<AddNoteInput, AddNoteOutput>(
      server, {.Description = "Add a note, or change the text of one", .Name = "add_note"},
      [&server, book](const tavrin::Context& ctx, const tavrin::ServerRequest<tavrin::CallToolParamsRaw>& req,
                      AddNoteInput in) { return addNote(server, book, ctx, req, std::move(in)); });

  tavrin::StdioTransport transport;
  if (tavrin::Error err = server.Run(tavrin::Context::Background(), transport)) {
    std::fprintf(stderr, "notes: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
