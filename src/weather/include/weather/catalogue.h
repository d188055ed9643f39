// The tool catalogue: the weather tools the server offers.
#pragma once

#include <tavrin/jsonschema/schema.h>
#include <tavrin/server.h>

namespace weather {

// registerTools registers the catalogue on server, which must have no
// session yet: first get_forecast, then get_alerts. A registration failure
// stops the program.
void registerTools(tavrin::Server& server);

// alertsOutputSchema is the output schema of get_alerts: the schema
// inferred for a list of Alert, typed as "array" alone, so that a null list
// fails validation. An inference failure stops the program with the fatal
// line "inferring get_alerts output schema: %v".
tavrin::jsonschema::SchemaPtr alertsOutputSchema();

}  // namespace weather
