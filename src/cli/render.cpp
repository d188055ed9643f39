/*
 * Turns protocol results into the text shown to the user, appending to a string the caller owns.
 * Lists go through small line builders, which leave out the punctuation around empty parts, while
 * non-text blocks and structured content are marshalled and laid out by IndentJSON. Data from the
 * server is taken as it comes: null list entries are skipped, and a schema of an unexpected shape
 * just yields fewer argument lines. The functions share no state, so they can be called in any
 * order on the same string.
 */
#include "cli/render.h"

#include <set>
#include <utility>

#include <tavrin/json/json.h>

namespace cli {
namespace {

using tavrin::base::Result;
using tavrin::base::Unexpected;

// stringEnd gives the index just past the string literal that starts at
// text[start] (a quote), in text known to be valid JSON.
size_t stringEnd(std::string_view text, size_t start) {
  // A backslash is skipped together with the character after it, so an escaped quote does not end
  // the literal. For "a\"b" from 0, i goes 1, 2, 4, 5 and the result is 6. There is no bounds
  // check: on text that is not valid JSON the loop could run past the end.
  size_t i = start + 1;
  while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

// plainString writes a string literal again with the plain escapes, or
// gives it back as it is when it cannot be read.
void plainString(std::string_view literal, std::string& out) {
  std::string s;
  if (tavrin::json::Unmarshal(literal, s)) {
    out.append(literal);
    return;
  }
  tavrin::json::Writer w;
  w.String(s);
  out.append(w.str());
}

// The depth must not be negative, since the cast to size_t would turn it into a huge count. Depth
// 2 gives a line feed and four spaces.
void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// appendIndented appends the indented form of a value known to write as
// JSON; a value that does not is shown as the error's text.
template <class Marshal>
void appendIndented(Marshal marshal, std::string& out) {
  Result<std::string> text = marshal();
  // A marshalling error is carried into the same Result as an indenting error, so both are
  // reported by the one branch below.
  Result<std::string> indented = text ? IndentJSON(*text) : Result<std::string>(Unexpected(text.error()));
  if (indented) {
    out.append(*indented);
  } else {
    out.append("(cannot be shown: ").append(indented.error().Text()).append(")");
  }
  out.push_back('\n');
}

// repeats reports whether text is the JSON text of structured.
bool repeats(std::string_view text, const tavrin::AnyValue& structured) {
  // Valid is needed besides Parse, which stops after the first value: {"a":1} done would parse as
  // {"a":1} and the block would be dropped along with its extra words.
  if (!structured || !tavrin::json::Valid(text)) return false;
  auto mine = structured.Marshal();
  if (!mine) return false;
  auto a = tavrin::json::Parse(text);
  auto b = tavrin::json::Parse(*mine);
  // Compares values rather than text, so spacing and member order make no difference, and 1 equals
  // 1.0 because Parse makes numbers doubles.
  return a && b && *a == *b;
}

void renderBlock(const tavrin::Content& block, std::string& out) {
  if (const auto* text = block.As<tavrin::TextContent>()) {
    out.append(text->Text).push_back('\n');
    return;
  }
  appendIndented([&] { return block.MarshalJSON(); }, out);
}

// Gives null both for a missing key and for a value that is not an object, so callers need one
// test.
const boost::json::object* objectAt(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

// The view points into o and is valid only while o is unchanged; a missing or non-string value
// gives an empty view.
std::string_view stringAt(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  const boost::json::string* s = v ? v->if_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

// typeOf gives a property's "type": a name, or several joined with "|".
std::string typeOf(const boost::json::object& property) {
  const boost::json::value* type = property.if_contains("type");
  if (!type) return "";
  if (const auto* s = type->if_string()) return std::string(*s);
  std::string out;
  if (const auto* names = type->if_array()) {
    for (const boost::json::value& name : *names) {
      // Entries that are not strings are passed over, so ["string", 1, "null"] gives string|null.
      if (!name.is_string()) continue;
      if (!out.empty()) out.push_back('|');
      out.append(name.get_string());
    }
  }
  return out;
}

// argumentLine appends "  name (type, required): description".
void argumentLine(std::string_view name, std::string_view type, bool required, std::string_view description,
                  std::string& out) {
  out.append("  ").append(name);
  // The parentheses appear only when there is something to put in them: (string, required),
  // (string) or (required), but not ().
  if (!type.empty() || required) {
    out.append(" (").append(type);
    if (!type.empty() && required) out.append(", ");
    if (required) out.append("required");
    out.append(")");
  }
  if (!description.empty()) out.append(": ").append(description);
  out.push_back('\n');
}

// Lists the top-level properties only; nested objects show as their type. A schema that cannot be
// marshalled, or has no properties object, adds nothing.
void schemaArguments(const tavrin::AnyValue& schema, std::string& out) {
  auto text = schema.Marshal();
  if (!text) return;
  auto value = tavrin::json::Parse(*text);
  if (!value || !value->is_object()) return;
  const boost::json::object* properties = objectAt(value->get_object(), "properties");
  if (!properties) return;
  // These views point into value, which has to outlive the set.
  std::set<std::string_view> required;
  if (const boost::json::value* names = value->get_object().if_contains("required"); names && names->is_array()) {
    for (const boost::json::value& name : names->get_array()) {
      if (name.is_string()) required.insert(name.get_string());
    }
  }
  for (const auto& [name, property] : *properties) {
    // A property's schema need not be an object (JSON Schema also allows true); such a property is
    // still listed, without type or description.
    const boost::json::object* p = property.if_object();
    argumentLine(name, p ? typeOf(*p) : "", required.contains(name), p ? stringAt(*p, "description") : "", out);
  }
}

void nameLine(std::string_view name, std::string_view description, std::string& out) {
  out.append(name);
  if (!description.empty()) out.append(": ").append(description);
  out.push_back('\n');
}

// The URI is passed separately because resources and templates keep it in differently named
// members, while the other members used here have the same names.
template <class R>
void renderResource(std::string_view uri, const R& r, std::string& out) {
  out.append(uri);
  if (!r.Name.empty()) out.append(": ").append(r.Name);
  if (!r.MIMEType.empty()) out.append(" (").append(r.MIMEType).append(")");
  out.push_back('\n');
  if (!r.Description.empty()) out.append("  ").append(r.Description).push_back('\n');
}

}  // namespace

Result<std::string> IndentJSON(std::string_view json) {
  // Compact does two jobs: it rejects text that is not exactly one JSON value, which lets the loop
  // index without bounds checks, and it removes the whitespace outside strings, so the only layout
  // left is what the loop adds.
  auto compact = tavrin::json::Compact(json);
  if (!compact) return Unexpected(compact.error());
  const std::string_view text = *compact;
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '"': {
        // Strings are consumed whole, so that brackets, commas and colons inside them are not
        // taken for structure.
        const size_t end = stringEnd(text, i);
        plainString(text.substr(i, end - i), out);
        i = end;
        continue;
      }
      case '{':
      case '[':
        out.push_back(c);
        // Looking one character ahead is enough because compact text has no space inside an empty
        // container. Both brackets are consumed here and depth stays unchanged.
        if (text[i + 1] == (c == '{' ? '}' : ']')) {
          out.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        newline(out, ++depth);
        break;
      case '}':
      case ']':
        // The depth drops before the line is started, so the closing bracket lines up with the
        // line that opened it. {"a":[1]} puts 1 at four spaces, ] at two and } at none.
        newline(out, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(out, depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        // Numbers, true, false and null are copied a character at a time and not parsed, so 1.50
        // stays 1.50.
        out.push_back(c);
    }
    ++i;
  }
  return out;
}

void RenderToolResult(const tavrin::CallToolResult& result, std::string& out) {
  if (result.Content) {
    for (const auto& block : *result.Content) {
      if (!block) continue;
      const auto* text = block->As<tavrin::TextContent>();
      // If the structured content cannot be marshalled, repeats is false and the text block is
      // kept.
      if (text && repeats(text->Text, result.StructuredContent)) continue;
      renderBlock(*block, out);
    }
  }
  if (result.StructuredContent) appendIndented([&] { return result.StructuredContent.Marshal(); }, out);
}

void RenderTools(const std::vector<std::shared_ptr<tavrin::Tool>>& tools, std::string& out) {
  for (const auto& tool : tools) {
    if (!tool) continue;
    nameLine(tool->Name, tool->Description, out);
    schemaArguments(tool->InputSchema, out);
  }
}

void RenderPrompts(const std::vector<std::shared_ptr<tavrin::Prompt>>& prompts, std::string& out) {
  for (const auto& prompt : prompts) {
    if (!prompt) continue;
    nameLine(prompt->Name, prompt->Description, out);
    for (const auto& argument : prompt->Arguments) {
      // Prompt arguments carry no type here, so the empty one leaves at most (required).
      if (argument) argumentLine(argument->Name, "", argument->Required, argument->Description, out);
    }
  }
}

void RenderResources(const std::vector<std::shared_ptr<tavrin::Resource>>& resources, std::string& out) {
  for (const auto& r : resources) {
    if (r) renderResource(r->URI, *r, out);
  }
}

void RenderTemplates(const std::vector<std::shared_ptr<tavrin::ResourceTemplate>>& templates, std::string& out) {
  for (const auto& t : templates) {
    if (t) renderResource(t->URITemplate, *t, out);
  }
}

void RenderPrompt(const tavrin::GetPromptResult& prompt, std::string& out) {
  if (!prompt.Messages) return;
  for (const auto& message : *prompt.Messages) {
    if (!message) continue;
    out.append(message->Role).append(": ");
    if (message->Content) {
      renderBlock(*message->Content, out);
    } else {
      // Without content the role's line still has to be ended, or the next message would continue
      // on it.
      out.push_back('\n');
    }
  }
}

void RenderContents(const tavrin::ReadResourceResult& read, std::string& out) {
  if (!read.Contents) return;
  for (const auto& contents : *read.Contents) {
    if (!contents) continue;
    // A blob takes precedence over Text and gets no line feed, which would alter the bytes when
    // the output is saved to a file.
    if (contents->Blob) {
      out.append(contents->Blob->data);
      continue;
    }
    out.append(contents->Text);
    // An empty text also gets its line feed, so it shows as an empty line.
    if (!contents->Text.ends_with('\n')) out.push_back('\n');
  }
}

}  // namespace cli
