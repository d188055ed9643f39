// How tavrin-call shows what a server answers: text as text, JSON indented.
// Each function appends to out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/error.h>
#include <tavrin/content.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>

namespace cli {

// IndentJSON gives one JSON value laid out with two spaces per level, each
// member and element on a line of its own ({} and [] stay as they are), in
// the order the text has them; numbers keep their digits, and strings are
// written with the plain escapes (so \u0026 comes out as &).
tavrin::base::Result<std::string> IndentJSON(std::string_view json);

// RenderToolResult: each text block and a line feed, every other block as
// indented JSON, then the structured content as indented JSON. A text block
// that only repeats the structured content as JSON is left out.
void RenderToolResult(const tavrin::CallToolResult& result, std::string& out);

// RenderTools: a line "name: description" per tool, and under it one line
// per argument of its input schema, "  name (type, required): description".
void RenderTools(const std::vector<std::shared_ptr<tavrin::Tool>>& tools, std::string& out);
// RenderPrompts: "name: description", and under it "  argument (required):
// description" per argument.
void RenderPrompts(const std::vector<std::shared_ptr<tavrin::Prompt>>& prompts, std::string& out);
// RenderResources and RenderTemplates: "uri: name (MIME type)", and the
// description on the next line, indented.
void RenderResources(const std::vector<std::shared_ptr<tavrin::Resource>>& resources, std::string& out);
void RenderTemplates(const std::vector<std::shared_ptr<tavrin::ResourceTemplate>>& templates, std::string& out);

// RenderPrompt: each message as "role: " and its content, as a tool
// result's block is shown.
void RenderPrompt(const tavrin::GetPromptResult& prompt, std::string& out);
// RenderContents: each text as it is (with a line feed when it has none at
// its end), each blob as its bytes exactly.
void RenderContents(const tavrin::ReadResourceResult& read, std::string& out);

}  // namespace cli
