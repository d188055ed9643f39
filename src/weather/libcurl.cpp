// libcurl, loaded when it is first used.
//
// Most sessions start, list the tools and answer pings long before (or
// without ever) fetching anything. Linking libcurl would load it at start
// with its TLS, compression, IDN, LDAP and Kerberos libraries: most of the
// program's start-up time and several megabytes of memory. So the program
// does not link it; this file defines the libcurl functions the HTTP client
// calls, each forwarding to the library's own, which is opened (once, by
// whichever thread gets there first) on the first call and never closed.
//
// Without a usable library every function fails the way libcurl reports
// failure (an error code, a null handle), after one line on standard error
// saying why; the client then fails its requests or stops the program with
// its own message.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

#ifndef WEATHER_LIBCURL_SONAME
#define WEATHER_LIBCURL_SONAME "libcurl.so.4"
#endif

namespace weather {
namespace {

// Any function pointer, as variadic arguments carry them.
using AnyFunc = void (*)();

struct Api {
  bool ok = false;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLSH* (*share_init)();
  CURLSHcode (*share_cleanup)(CURLSH*);
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_version_info_data* (*version_info)(CURLversion);
};

template <class F>
bool Find(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (out == nullptr) std::fprintf(stderr, "weather: %s lacks %s\n", WEATHER_LIBCURL_SONAME, name);
  return out != nullptr;
}

Api Load() {
  Api a{};
  void* lib = dlopen(WEATHER_LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "weather: cannot load %s: %s\n", WEATHER_LIBCURL_SONAME, dlerror());
    return a;
  }
  bool ok = Find(lib, "curl_global_init", a.global_init) && Find(lib, "curl_easy_init", a.easy_init) &&
            Find(lib, "curl_easy_cleanup", a.easy_cleanup) && Find(lib, "curl_easy_setopt", a.easy_setopt) &&
            Find(lib, "curl_easy_getinfo", a.easy_getinfo) && Find(lib, "curl_easy_strerror", a.easy_strerror) &&
            Find(lib, "curl_multi_init", a.multi_init) && Find(lib, "curl_multi_cleanup", a.multi_cleanup) &&
            Find(lib, "curl_multi_add_handle", a.multi_add_handle) &&
            Find(lib, "curl_multi_remove_handle", a.multi_remove_handle) &&
            Find(lib, "curl_multi_socket_action", a.multi_socket_action) &&
            Find(lib, "curl_multi_info_read", a.multi_info_read) &&
            Find(lib, "curl_multi_setopt", a.multi_setopt) && Find(lib, "curl_share_init", a.share_init) &&
            Find(lib, "curl_share_cleanup", a.share_cleanup) && Find(lib, "curl_share_setopt", a.share_setopt) &&
            Find(lib, "curl_slist_append", a.slist_append) && Find(lib, "curl_slist_free_all", a.slist_free_all) &&
            Find(lib, "curl_version_info", a.version_info);
  if (!ok) return a;
  // Options of the headers this was built with must be known to it.
  const curl_version_info_data* v = a.version_info(CURLVERSION_NOW);
  if (v == nullptr || v->version_num < LIBCURL_VERSION_NUM) {
    std::fprintf(stderr, "weather: %s is %s, older than %s\n", WEATHER_LIBCURL_SONAME,
                 v != nullptr ? v->version : "of unknown version", LIBCURL_VERSION);
    return a;
  }
  a.ok = true;
  return a;
}

const Api& api() {
  static const Api a = Load();
  return a;
}

}  // namespace
}  // namespace weather

using weather::AnyFunc;
using weather::api;

// The option functions take an enum before their "...", as libcurl declares
// them. The enum is passed as the int it promotes to, which is also how
// libcurl's own definitions of these functions read it.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) { return api().ok ? api().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return api().ok ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
  if (h != nullptr && api().ok) api().easy_cleanup(h);
}

// One argument follows the option; its type comes from the option's range.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = api().easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = api().easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = api().easy_setopt(h, option, va_arg(ap, AnyFunc));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = api().easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    r = api().easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

// The argument is always where to put the answer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode r = api().easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return r;
}

const char* curl_easy_strerror(CURLcode code) {
  return api().ok ? api().easy_strerror(code) : "libcurl is not available";
}

CURLM* curl_multi_init() { return api().ok ? api().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* m) { return api().ok ? api().multi_cleanup(m) : CURLM_BAD_HANDLE; }

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return api().ok ? api().multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return api().ok ? api().multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_socket_action(CURLM* m, curl_socket_t s, int ev_bitmask, int* running) {
  return api().ok ? api().multi_socket_action(m, s, ev_bitmask, running) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return api().ok ? api().multi_info_read(m, left) : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  if (!api().ok) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = api().multi_setopt(m, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = api().multi_setopt(m, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = api().multi_setopt(m, option, va_arg(ap, AnyFunc));
  } else {
    r = api().multi_setopt(m, option, va_arg(ap, curl_off_t));
  }
  va_end(ap);
  return r;
}

CURLSH* curl_share_init() { return api().ok ? api().share_init() : nullptr; }

CURLSHcode curl_share_cleanup(CURLSH* s) { return api().ok ? api().share_cleanup(s) : CURLSHE_INVALID; }

CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
  if (!api().ok) return CURLSHE_INVALID;
  va_list ap;
  va_start(ap, option);
  CURLSHcode r;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      r = api().share_setopt(s, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      r = api().share_setopt(s, option, va_arg(ap, AnyFunc));
      break;
    case CURLSHOPT_USERDATA:
      r = api().share_setopt(s, option, va_arg(ap, void*));
      break;
    default:
      r = CURLSHE_BAD_OPTION;
      break;
  }
  va_end(ap);
  return r;
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return api().ok ? api().slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr && api().ok) api().slist_free_all(list);
}

}  // extern "C"
