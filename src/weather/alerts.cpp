/*
 * Fetches the active weather alerts for one state and answers with them in two forms, readable
 * text and a typed list. getAlerts drives the path: the state is put in capitals, encoded into the
 * request URL and fetched, the fields are moved out of the answer with placeholders for empty
 * ones, and the text is then built from that list. The helper that computes an alert's size and
 * the one that appends it describe the same layout, so they must change together. A failed fetch
 * ends the path early with just an error set.
 */
#include "weather/alerts.h"

#include <locale.h>
#include <wctype.h>

#include <memory>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <tavrin/base/ascii.h>
#include <tavrin/base/format.h>
#include <tavrin/base/utf8.h>
#include <tavrin/content.h>
#include "weather/nws.h"
#include "weather/settings.h"

namespace weather {
namespace {

constexpr std::string_view kSeparator = "\n---\n";
constexpr std::string_view kNoAlerts = "No active alerts for this state.";

// The locale whose case tables cover all of Unicode; null when the system
// has none, and then only ASCII letters change. Made once and kept for the
// life of the process (the _l functions read it without locking).
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// orPlaceholder takes value (the answer is not needed afterwards), or a
// copy of placeholder when value is empty.
std::string orPlaceholder(std::string& value, const std::string& placeholder) {
  return value.empty() ? placeholder : std::move(value);
}

}  // namespace

// Works code point by code point: "ny" becomes "NY" through the ASCII branch alone, without
// touching the locale. The reserved size is a first guess, since a capital may take more or fewer
// bytes in UTF-8 than its small letter.
std::string upperCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = tavrin::base::utf8::Decode(s);
    s.remove_prefix(n);
    if (r < 0x80) {
      out.push_back(tavrin::base::ascii::ToUpper(static_cast<char>(r)));
      continue;
    }
    if (r != tavrin::base::utf8::kInvalid) {
      if (locale_t loc = unicodeLocale()) {
        // Maps one code point to one, so a letter whose capital is written with several letters,
        // such as ß, is not expanded.
        r = static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
      }
    }
    tavrin::base::utf8::Append(out, r);
  }
  return out;
}

std::string alertsURL(std::string_view area) {
  std::string url(nwsBaseURL);
  url += "/alerts/active/area/";
  // Everything outside letters, digits and "-._~" is percent-encoded, so the area stays one path
  // segment: "N/Y" becomes "N%2FY".
  url += boost::urls::encode(area, boost::urls::unreserved_chars);
  return url;
}

namespace {

constexpr std::string_view kEventLabel = "\nEvent: ";
constexpr std::string_view kAreaLabel = "\nArea: ";
constexpr std::string_view kSeverityLabel = "\nSeverity: ";
constexpr std::string_view kDescriptionLabel = "\nDescription: ";
constexpr std::string_view kInstructionsLabel = "\nInstructions: ";
// Bytes of one alert besides its fields: 8 + 7 + 11 + 14 + 15 for the labels and 1 for the closing
// newline, 56 in all.
constexpr size_t kLabelsSize = kEventLabel.size() + kAreaLabel.size() + kSeverityLabel.size() +
                               kDescriptionLabel.size() + kInstructionsLabel.size() + 1;

size_t formattedSize(const Alert& alert) {
  return kLabelsSize + alert.Event.size() + alert.Area.size() + alert.Severity.size() + alert.Description.size() +
         alert.Instructions.size();
}

// appendAlert appends formatAlert(alert) to out: thousands of alerts then
// make one text with one allocation.
void appendAlert(std::string& out, const Alert& alert) {
  out += kEventLabel;
  out += alert.Event;
  out += kAreaLabel;
  out += alert.Area;
  out += kSeverityLabel;
  out += alert.Severity;
  out += kDescriptionLabel;
  out += alert.Description;
  out += kInstructionsLabel;
  out += alert.Instructions;
  out += '\n';
}

}  // namespace

std::string formatAlert(const Alert& alert) {
  std::string out;
  out.reserve(formattedSize(alert));
  appendAlert(out, alert);
  return out;
}

// A coroutine that keeps ctx and client by reference across the wait for the answer, so both must
// outlive the returned task; input is its own copy.
tavrin::base::Task<tavrin::ToolResultFor<std::vector<Alert>>> getAlerts(
    const tavrin::base::Context& ctx, HTTPClient& client, const tavrin::ServerRequest<tavrin::CallToolParamsRaw>&,
    AlertsInput input) {
  static const std::string kUnknown = "Unknown";
  static const std::string kNoDescription = "No description available";
  static const std::string kNoInstructions = "No specific instructions provided";

  const std::string state = upperCase(input.State);
  auto answer = co_await makeNWSRequestAsync<AlertsResponse>(ctx, client, alertsURL(state));
  if (!answer) {
    tavrin::ToolResultFor<std::vector<Alert>> r;
    r.err = tavrin::base::Errorf("unable to fetch alerts for state %s: %w", state, answer.error());
    co_return r;
  }

  std::vector<Alert> alerts;
  alerts.reserve(answer->Features.size());
  // The reference is not const because the strings are moved out of the answer, which is left with
  // emptied fields.
  for (AlertFeature& feature : answer->Features) {
    AlertProperties& p = feature.Properties;
    alerts.push_back(Alert{
        .Event = orPlaceholder(p.Event, kUnknown),
        .Area = orPlaceholder(p.AreaDesc, kUnknown),
        .Severity = orPlaceholder(p.Severity, kUnknown),
        .Description = orPlaceholder(p.Description, kNoDescription),
        .Instructions = orPlaceholder(p.Instruction, kNoInstructions),
    });
  }

  std::string text;
  if (alerts.empty()) {
    text = kNoAlerts;
  } else {
    // There is one separator fewer than alerts, so three alerts need 5 * 2 = 10 bytes. The
    // subtraction is unsigned and would wrap for an empty list, which the branch above has already
    // taken.
    size_t size = kSeparator.size() * (alerts.size() - 1);
    for (const Alert& alert : alerts) size += formattedSize(alert);
    text.reserve(size);
    for (size_t i = 0; i < alerts.size(); ++i) {
      if (i > 0) text += kSeparator;
      appendAlert(text, alerts[i]);
    }
  }

  tavrin::ToolResultFor<std::vector<Alert>> r;
  r.result = std::make_shared<tavrin::CallToolResult>();
  r.result->Content = tavrin::ContentList{std::make_shared<tavrin::Content>(tavrin::TextContent(std::move(text)))};
  // Moved only now, because the text above is built from this list. With no alerts the output is
  // an empty list beside the fixed sentence.
  r.output = std::move(alerts);
  co_return r;
}

}  // namespace weather
