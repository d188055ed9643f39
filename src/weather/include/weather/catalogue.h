// The tool catalogue: the weather tools the server offers.
#pragma once

#include <memory>

#include <tavrin/jsonschema/schema.h>
#include <tavrin/server.h>
#include "weather/http.h"

namespace weather {

// registerTools registers the catalogue on server, which must have no
// session yet: first get_forecast, then get_alerts. The tools reach the
// weather service through client, which the registered handlers share and
// keep alive. A registration failure stops the program.
void registerTools(tavrin::Server& server, std::shared_ptr<HTTPClient> client);

// The same with the program's client: proxies and CAs from the environment,
// read now; libcurl is opened by the first request.
void registerTools(tavrin::Server& server);

// alertsOutputSchema is the output schema of get_alerts: the schema
// inferred for a list of Alert, typed as "array" alone, so that a null list
// fails validation. An inference failure stops the program with the fatal
// line "inferring get_alerts output schema: %v".
tavrin::jsonschema::SchemaPtr alertsOutputSchema();

}  // namespace weather
