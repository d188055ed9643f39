// The get_alerts tool: the active weather alerts of a US state.
#pragma once

#include <string>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/json/record.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/typed_tool.h>
#include "weather/http.h"

namespace weather {

// The arguments of get_alerts.
struct AlertsInput {
  std::string State;
};
constexpr auto JSONFields(tavrin::json::Tag<AlertsInput>) {
  return tavrin::json::Fields(
      tavrin::json::Field("state", &AlertsInput::State).Description("Two-letter US state code (e.g. CA, NY)"));
}

// One alert of get_alerts' output (a list). Details the service left out
// hold placeholder texts, the same as in the text block.
struct Alert {
  std::string Event;
  std::string Area;
  std::string Severity;
  std::string Description;
  std::string Instructions;

  bool operator==(const Alert&) const = default;
};
constexpr auto JSONFields(tavrin::json::Tag<Alert>) {
  return tavrin::json::Fields(
      tavrin::json::Field("event", &Alert::Event).Description("The kind of weather event"),
      tavrin::json::Field("area", &Alert::Area).Description("The area the alert covers"),
      tavrin::json::Field("severity", &Alert::Severity).Description("How severe the event is"),
      tavrin::json::Field("description", &Alert::Description).Description("What is happening"),
      tavrin::json::Field("instructions", &Alert::Instructions)
          .Description("What people in the area should do"));
}

// getAlerts is the handler of get_alerts: it upper-cases the state code,
// fetches the area's active alerts through client and answers with one text block
// (formatAlert blocks joined by "\n---\n", or "No active alerts for this
// state.") and the list of alerts, in the service's order ([] when there is
// none). The request is not read. Error: "unable to fetch alerts for state
// %s: %w" with the upper-cased code. Stateless: calls may run concurrently;
// cancelling ctx cancels the request in flight. A coroutine that holds no
// thread while it waits for the service; ctx, client and req must outlive
// the task.
tavrin::base::Task<tavrin::ToolResultFor<std::vector<Alert>>> getAlerts(
    const tavrin::base::Context& ctx, HTTPClient& client,
    const tavrin::ServerRequest<tavrin::CallToolParamsRaw>& req, AlertsInput input);

// formatAlert is the text block of one alert:
// "\nEvent: ...\nArea: ...\nSeverity: ...\nDescription: ...\nInstructions: ...\n".
std::string formatAlert(const Alert& alert);

// upperCase replaces every letter of s by its upper-case form (Unicode
// simple case mapping), code point by code point; bytes that are not UTF-8
// become U+FFFD.
std::string upperCase(std::string_view s);

// alertsURL is the URL of the active alerts of area: the base URL,
// "/alerts/active/area/" and area as one path segment, every byte but the
// unreserved ASCII letters, digits, "-", ".", "_" and "~" percent-encoded.
std::string alertsURL(std::string_view area);

}  // namespace weather
