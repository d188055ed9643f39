#include "curl_api.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace weather {
namespace {

using ::testing::StartsWith;

// An argument of the wrong type passed through libcurl's variadic setters
// is read as garbage (an int where a long is due keeps whatever the upper
// half of the register held); the typed setters refuse it when compiled.
static_assert(detail::FitsOption<CURLOPT_NOSIGNAL, long>());
static_assert(!detail::FitsOption<CURLOPT_NOSIGNAL, int>());
static_assert(!detail::FitsOption<CURLOPT_NOSIGNAL, bool>());
static_assert(detail::FitsOption<CURLOPT_URL, const char*>());
static_assert(!detail::FitsOption<CURLOPT_URL, long>());
static_assert(detail::FitsOption<CURLOPT_WRITEFUNCTION, curl_write_callback>());
static_assert(!detail::FitsOption<CURLOPT_WRITEFUNCTION, void*>());
static_assert(detail::FitsOption<CURLOPT_MAXFILESIZE_LARGE, curl_off_t>());
static_assert(!detail::FitsOption<CURLMOPT_SOCKETDATA, long>());
static_assert(detail::FitsInfo<CURLINFO_REDIRECT_URL, char*>());
static_assert(!detail::FitsInfo<CURLINFO_REDIRECT_URL, long>());
static_assert(detail::FitsInfo<CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, curl_off_t>());

// Without a usable libcurl the requests fail; nothing is written anywhere.
TEST(CurlApi, OpenReportsAnUnusableLibrary) {
  struct Row {
    const char* soname;
    std::string want_prefix;
  };
  const Row rows[] = {
      {"libweather-no-such-curl.so.4", "cannot load libweather-no-such-curl.so.4: "},
      {"libc.so.6", "libc.so.6 lacks curl_global_init"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.soname);
    auto got = CurlApi::Open(row.soname);
    ASSERT_FALSE(got);
    EXPECT_THAT(std::string(got.error().Text()), StartsWith(row.want_prefix));
  }
}

}  // namespace
}  // namespace weather
