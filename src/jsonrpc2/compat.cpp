/*
 * Keeps a process-wide setting in one atomic: the first query fills it from the switch, later ones
 * just load it.
 */
#include "compat.h"

#include <atomic>
#include <string>

#include <tavrin/tavrindebug/tavrindebug.h>

namespace tavrin::jsonrpc2 {
namespace {

constexpr int kUnread = -1;
std::atomic<int> g_no_method_not_found{kUnread};

std::string readSwitch() {
  return std::string(tavrindebug::Value(tavrindebug::kNoMethodNotFoundCodeInError));
}

}  // namespace

bool noMethodNotFoundCodeInError() {
  int v = g_no_method_not_found.load(std::memory_order_acquire);
  if (v == kUnread) {
    v = readSwitch() == "1" ? 1 : 0;
    int expected = kUnread;
    // On failure, expected receives the value another thread stored first, which this call then
    // returns instead of its own reading.
    if (!g_no_method_not_found.compare_exchange_strong(expected, v, std::memory_order_acq_rel)) {
      v = expected;
    }
  }
  return v == 1;
}

// Stores 0 or 1, never kUnread, so later queries skip the switch.
void SetNoMethodNotFoundCodeInErrorForTesting(bool on) {
  g_no_method_not_found.store(on ? 1 : 0, std::memory_order_release);
}

}  // namespace tavrin::jsonrpc2
