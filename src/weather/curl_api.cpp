/*
 * Loads libcurl at run time and fills the table of function pointers through which it is called.
 * Shared runs Open once, and Open looks up each function by name, then compares the library's
 * version with the headers'. Global initialisation comes last, so a library that lacks a function
 * or is too old is refused before it is initialised.
 */
#include "curl_api.h"

#include <dlfcn.h>

#include <tavrin/base/format.h>

#ifndef WEATHER_LIBCURL_SONAME
// The build may define another name; this one is the fallback.
#define WEATHER_LIBCURL_SONAME "libcurl.so.4"
#endif

namespace weather {
namespace {

namespace base = tavrin::base;

// Points out at the library's function called name.
template <class F>
base::Error Find(void* lib, const char* soname, const char* name, F& out) {
  // F comes from the table member passed as out, and the cast trusts it: the compiler cannot check
  // that name and member belong together, so a mismatched pair would be called with the wrong
  // signature.
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (out == nullptr) return base::Errorf("%s lacks %s", soname, name);
  return {};
}

}  // namespace

base::Result<CurlApi> CurlApi::Open(const char* soname) {
  // RTLD_NOW resolves the library's undefined functions here, so a broken installation fails at
  // this call and not in the middle of a request. RTLD_LOCAL keeps its symbols from serving
  // libraries loaded later.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return base::Unexpected(base::Errorf("cannot load %s: %s", soname, dlerror()));
  CurlApi a;
  // The list is built in full before the loop starts, so every lookup runs and the first failure
  // in list order is the one reported.
  for (base::Error err : {
           Find(lib, soname, "curl_global_init", a.global_init),
           Find(lib, soname, "curl_easy_init", a.easy_init),
           Find(lib, soname, "curl_easy_cleanup", a.easy_cleanup),
           Find(lib, soname, "curl_easy_strerror", a.easy_strerror),
           Find(lib, soname, "curl_multi_init", a.multi_init),
           Find(lib, soname, "curl_multi_cleanup", a.multi_cleanup),
           Find(lib, soname, "curl_multi_add_handle", a.multi_add_handle),
           Find(lib, soname, "curl_multi_remove_handle", a.multi_remove_handle),
           Find(lib, soname, "curl_multi_socket_action", a.multi_socket_action),
           Find(lib, soname, "curl_multi_info_read", a.multi_info_read),
           Find(lib, soname, "curl_share_init", a.share_init),
           Find(lib, soname, "curl_share_cleanup", a.share_cleanup),
           Find(lib, soname, "curl_slist_append", a.slist_append),
           Find(lib, soname, "curl_slist_free_all", a.slist_free_all),
           Find(lib, soname, "curl_easy_setopt", a.easy_setopt_),
           Find(lib, soname, "curl_easy_getinfo", a.easy_getinfo_),
           Find(lib, soname, "curl_multi_setopt", a.multi_setopt_),
           Find(lib, soname, "curl_share_setopt", a.share_setopt_),
           Find(lib, soname, "curl_version_info", a.version_info_),
       }) {
    if (err) return base::Unexpected(err);
  }
  // The options and items of the headers this was built with must be known
  // to the library.
  const curl_version_info_data* v = a.version_info_(CURLVERSION_NOW);
  // Version numbers hold one byte each for major, minor and patch, so they compare as integers:
  // 8.4.0 is 0x080400 and is refused with headers of 8.5.0, 0x080500. An equal or newer library
  // passes.
  if (v == nullptr || v->version_num < LIBCURL_VERSION_NUM) {
    return base::Unexpected(base::Errorf("%s is %s, older than %s", soname,
                                         v != nullptr ? v->version : "of unknown version", LIBCURL_VERSION));
  }
  return a;
}

base::Result<const CurlApi*> CurlApi::Shared() {
  static const base::Result<CurlApi> api = []() -> base::Result<CurlApi> {
    auto a = Open(WEATHER_LIBCURL_SONAME);
    // Initialises the TLS library too, once per process.
    if (a && a->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return base::Unexpected(base::Errorf("%s cannot be initialised", WEATHER_LIBCURL_SONAME));
    }
    // A failed Open also leaves here, with its own error and without global_init being called.
    return a;
  }();
  if (!api) return base::Unexpected(api.error());
  // Points into the static result, so callers share one table and do not own it.
  return &*api;
}

// Stops at the first option that is refused and returns its code; options set before it stay set.
// The typed parameters matter because share_setopt_ is variadic and converts nothing to the type
// libcurl expects.
CURLSHcode CurlApi::ShareLocks(CURLSH* share, curl_lock_function lock, curl_unlock_function unlock,
                               void* user) const {
  CURLSHcode code = share_setopt_(share, CURLSHOPT_LOCKFUNC, lock);
  if (code == CURLSHE_OK) code = share_setopt_(share, CURLSHOPT_UNLOCKFUNC, unlock);
  if (code == CURLSHE_OK) code = share_setopt_(share, CURLSHOPT_USERDATA, user);
  return code;
}

}  // namespace weather
