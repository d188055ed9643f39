// libcurl, opened on the first request rather than linked.
//
// Most sessions start, list the tools and answer pings long before (or
// without ever) fetching anything. Linking libcurl would load it at start
// with its TLS, compression, IDN, LDAP and Kerberos libraries: most of the
// program's start-up time and several megabytes of memory. So the program
// does not link it (a call of a curl_* function does not even link); the
// HTTP client calls libcurl through this table of exactly the functions it
// uses, filled from the library by dlopen and dlsym once per process.
//
// libcurl's option and info functions are variadic, and what their one
// argument must be follows from the option's number. Their wrappers here
// take the option as a template argument, check the argument's type against
// the option's when the call is compiled, and pass it on as that type.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <type_traits>

#include <tavrin/base/error.h>

namespace weather {

namespace detail {

// Whether an argument of type T fits an option of the given number, for
// easy and multi options alike: the number's range tells the type.
template <long kNumber, class T>
constexpr bool FitsOption() {
  if constexpr (kNumber < CURLOPTTYPE_OBJECTPOINT) {
    return std::is_same_v<T, long>;
  } else if constexpr (kNumber < CURLOPTTYPE_FUNCTIONPOINT) {
    return std::is_same_v<T, std::nullptr_t> ||
           (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>);
  } else if constexpr (kNumber < CURLOPTTYPE_OFF_T) {
    return std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>;
  } else if constexpr (kNumber < CURLOPTTYPE_BLOB) {
    return std::is_same_v<T, curl_off_t>;
  } else {
    return std::is_same_v<T, curl_blob*>;
  }
}

// Whether T is what an info of the given number is written into.
template <long kNumber, class T>
constexpr bool FitsInfo() {
  switch (kNumber & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING:
      return std::is_same_v<T, char*>;
    case CURLINFO_LONG:
      return std::is_same_v<T, long>;
    case CURLINFO_DOUBLE:
      return std::is_same_v<T, double>;
    case CURLINFO_OFF_T:
      return std::is_same_v<T, curl_off_t>;
    default:
      return false;
  }
}

}  // namespace detail

class CurlApi {
 public:
  // Shared opens the library (WEATHER_LIBCURL_SONAME) and initialises it
  // the first time; every call returns that table, or that failure.
  // Thread-safe; the library is never closed.
  static tavrin::base::Result<const CurlApi*> Shared();
  // Open fills a table from the library soname (not initialised, never
  // closed). Errors: "cannot load %s: %s", "%s lacks %s", and "%s is %s,
  // older than %s" for a library older than the headers built against.
  static tavrin::base::Result<CurlApi> Open(const char* soname);

  // The functions without variadic arguments, as libcurl declares them.
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL* easy) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM* multi) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy) = nullptr;
  CURLMcode (*multi_socket_action)(CURLM* multi, curl_socket_t s, int ev_bitmask, int* running) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_cleanup)(CURLSH* share) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* s) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;

  // curl_easy_setopt of one option.
  template <CURLoption kOption, class T>
  CURLcode Set(CURL* easy, T value) const {
    static_assert(detail::FitsOption<kOption, T>(), "the argument does not fit the option");
    return easy_setopt_(easy, kOption, value);
  }
  // curl_multi_setopt of one option.
  template <CURLMoption kOption, class T>
  CURLMcode SetMulti(CURLM* multi, T value) const {
    static_assert(detail::FitsOption<kOption, T>(), "the argument does not fit the option");
    return multi_setopt_(multi, kOption, value);
  }
  // curl_share_setopt, one wrapper per argument type.
  CURLSHcode ShareData(CURLSH* share, curl_lock_data data) const {
    return share_setopt_(share, CURLSHOPT_SHARE, static_cast<int>(data));
  }
  CURLSHcode ShareLocks(CURLSH* share, curl_lock_function lock, curl_unlock_function unlock,
                        void* user) const;
  // curl_easy_getinfo of one item, written to *out.
  template <CURLINFO kInfo, class T>
  CURLcode Info(CURL* easy, T* out) const {
    static_assert(detail::FitsInfo<kInfo, T>(), "the item is not of this type");
    return easy_getinfo_(easy, kInfo, out);
  }

 private:
  CURLcode (*easy_setopt_)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo_)(CURL*, CURLINFO, ...) = nullptr;
  CURLMcode (*multi_setopt_)(CURLM*, CURLMoption, ...) = nullptr;
  CURLSHcode (*share_setopt_)(CURLSH*, CURLSHoption, ...) = nullptr;
  curl_version_info_data* (*version_info_)(CURLversion) = nullptr;
};

}  // namespace weather
