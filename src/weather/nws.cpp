#include "weather/nws.h"

#include <tavrin/base/format.h>
#include <tavrin/json/json.h>
#include "weather/settings.h"

namespace weather {
namespace {

struct Fetched {
  std::string body;
  tavrin::base::Error body_error;  // the body was cut short by this
};

// fetch sends the request and returns the body of a 200 answer.
tavrin::base::Result<Fetched> fetch(const tavrin::base::Context& ctx, HTTPClient& client, std::string_view url) {
  auto request = NewRequest(url);
  if (!request) {
    return tavrin::base::Unexpected(tavrin::base::Errorf("failed to create request: %w", request.error()));
  }
  request->SetHeader("User-Agent", userAgent);
  request->SetHeader("Accept", "application/geo+json");
  auto response = client.Do(ctx, *request);
  if (!response) {
    return tavrin::base::Unexpected(
        tavrin::base::Errorf("failed to make request to %s: %w", url, response.error()));
  }
  // A failure to read the body is ignored here: what arrived is shown.
  if (response->status != 200) {
    return tavrin::base::Unexpected(tavrin::base::Errorf("HTTP error %d: %s", response->status, response->body));
  }
  return Fetched{std::move(response->body), response->body_error};
}

}  // namespace

template <class T>
tavrin::base::Result<T> makeNWSRequest(const tavrin::base::Context& ctx, HTTPClient& client, std::string_view url) {
  auto fetched = fetch(ctx, client, url);
  if (!fetched) return tavrin::base::Unexpected(fetched.error());
  // Only the first JSON value counts, so a body cut short after it still
  // decodes; one cut short inside it fails with the reason it was cut.
  T out;
  if (tavrin::base::Error err = tavrin::json::UnmarshalStandard(fetched->body, out)) {
    if (fetched->body_error) err = fetched->body_error;
    return tavrin::base::Unexpected(tavrin::base::Errorf("failed to decode response: %w", err));
  }
  return out;
}

template tavrin::base::Result<PointsResponse> makeNWSRequest(const tavrin::base::Context&, HTTPClient&,
                                                             std::string_view);
template tavrin::base::Result<ForecastResponse> makeNWSRequest(const tavrin::base::Context&, HTTPClient&,
                                                               std::string_view);
template tavrin::base::Result<AlertsResponse> makeNWSRequest(const tavrin::base::Context&, HTTPClient&,
                                                             std::string_view);

}  // namespace weather
