#include "weather/nws.h"

#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/json/json.h>
#include "weather/settings.h"

namespace weather {
namespace {

namespace base = tavrin::base;

// serviceRequest is the GET of url with the service's headers.
base::Result<HTTPRequest> serviceRequest(std::string_view url) {
  auto request = NewRequest(url);
  if (!request) return base::Unexpected(base::Errorf("failed to create request: %w", request.error()));
  request->SetHeader("User-Agent", userAgent);
  request->SetHeader("Accept", "application/geo+json");
  return request;
}

// decoded turns the client's answer for url into a T: a 200 answer's body
// decoded, else the error.
template <class T>
base::Result<T> decoded(std::string_view url, base::Result<HTTPResponse> response) {
  if (!response) {
    return base::Unexpected(base::Errorf("failed to make request to %s: %w", url, response.error()));
  }
  // A failure to read the body is ignored here: what arrived is shown.
  if (response->status != 200) {
    return base::Unexpected(base::Errorf("HTTP error %d: %s", response->status, response->body));
  }
  // Only the first JSON value counts, so a body cut short after it still
  // decodes; one cut short inside it fails with the reason it was cut.
  T out;
  if (base::Error err = tavrin::json::UnmarshalStandard(response->body, out)) {
    if (response->body_error) err = response->body_error;
    return base::Unexpected(base::Errorf("failed to decode response: %w", err));
  }
  return out;
}

}  // namespace

template <class T>
base::Result<T> makeNWSRequest(const base::Context& ctx, HTTPClient& client, std::string_view url) {
  auto request = serviceRequest(url);
  if (!request) return base::Unexpected(request.error());
  return decoded<T>(url, client.Do(ctx, *request));
}

template <class T>
base::Task<base::Result<T>> makeNWSRequestAsync(const base::Context& ctx, HTTPClient& client, std::string url) {
  auto request = serviceRequest(url);
  if (!request) co_return base::Unexpected(request.error());
  co_return decoded<T>(url, co_await client.DoAsync(ctx, *request));
}

template base::Result<PointsResponse> makeNWSRequest(const base::Context&, HTTPClient&, std::string_view);
template base::Result<ForecastResponse> makeNWSRequest(const base::Context&, HTTPClient&, std::string_view);
template base::Result<AlertsResponse> makeNWSRequest(const base::Context&, HTTPClient&, std::string_view);
template base::Task<base::Result<PointsResponse>> makeNWSRequestAsync(const base::Context&, HTTPClient&,
                                                                      std::string);
template base::Task<base::Result<ForecastResponse>> makeNWSRequestAsync(const base::Context&, HTTPClient&,
                                                                        std::string);
template base::Task<base::Result<AlertsResponse>> makeNWSRequestAsync(const base::Context&, HTTPClient&,
                                                                      std::string);

}  // namespace weather
