// The weather server: two weather tools over the protocol on standard input
// and output. No arguments, no files; the compatibility switches come from
// TAVRINDEBUG. Standard output carries protocol messages only; a fatal
// failure is one timestamped line on standard error and exit status 1.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <tavrin/base/context.h>
#include <tavrin/base/log.h>
#include <tavrin/protocol.h>
#include <tavrin/server.h>
#include <tavrin/transport.h>
#include <tavrin/tavrindebug/tavrindebug.h>
#include "weather/catalogue.h"

// _Exit skips the leak check a sanitizer build runs at exit: it is run by
// hand instead (it does nothing unless leak detection is on).
#if defined(__SANITIZE_ADDRESS__)
#define WEATHER_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define WEATHER_LEAK_CHECK 1
#endif
#endif
#ifdef WEATHER_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main() {
  // Large answers (the alerts of a whole state run to megabytes) are built
  // in big buffers. Kept for the next call instead of being handed back to
  // the system after each one, they need not be faulted in again: that was
  // a quarter of such a call's cost. Memory stays at its high-water mark.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);

  // The switches are fixed before anything else runs, and a malformed
  // value stops the program before any input is read.
  if (tavrin::base::Error err = tavrin::tavrindebug::Init()) tavrin::base::FatalLine(err.Text());

  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = "weather";
  impl->Version = "1.0.0";

  auto server = tavrin::NewServer(impl, nullptr);
  weather::registerTools(*server);

  tavrin::StdioTransport transport;
  tavrin::base::Error err = server->Run(tavrin::base::Context::Background(), transport);
  if (err) tavrin::base::FatalLine(err.Text());

  // Every output line was written whole by the time Run returned. Leave
  // without running static destructors: pool threads may still be parked
  // in the runtime, and nothing here needs tearing down.
  std::fflush(nullptr);
#ifdef WEATHER_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  std::_Exit(0);
}
