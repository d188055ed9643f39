#include "weather/catalogue.h"

namespace weather {

// The two tools are registered here once their handlers exist.
void registerTools(tavrin::Server& server) { (void)server; }

}  // namespace weather
