// The tool catalogue: the weather tools the server offers.
#pragma once

#include "tavrin/server.h"

namespace weather {

// registerTools registers the catalogue on server: first get_forecast, then
// get_alerts. A registration failure stops the program with a fatal line.
void registerTools(tavrin::Server& server);

}  // namespace weather
