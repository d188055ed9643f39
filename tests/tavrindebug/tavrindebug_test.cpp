/*
 * Checks how the comma-separated TAVRINDEBUG setting becomes key/value switches, first by parsing
 * text directly and then through the process-wide state behind Init, Value, Enabled and
 * compatibilityParams. That state keeps what the first read found, so a value is planted before
 * main and the tests in this process share it. Cases that need another first value run in child
 * processes and report back through the exit code and stderr.
 */
#include <tavrin/tavrindebug/tavrindebug.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace tavrin::tavrindebug {
namespace {

// The process's environment as the program would start with it; set before
// main so that the first read sees it, whichever test runs first.
const bool kEnvSet = [] {
  // The last argument makes setenv replace a value inherited from the shell, so the results don't
  // depend on the caller's environment.
  return setenv("TAVRINDEBUG", " nomethodnotfoundcodeinerror = 1 ,somekey=true,a=1,a=0", 1) == 0;
}();

TEST(ParseCompatibility, Table) {
  struct Row {
    const char* name;
    std::string_view value;
    std::optional<Params> want;  // nullopt: an error
    const char* err = "";
  };
  const Row rows[] = {
      {"empty", "", Params{}},
      {"one switch", "nowrapinvalidparams=1", Params{{"nowrapinvalidparams", "1"}}},
      {"white space around key and value", " nomethodnotfoundcodeinerror = 1",
       Params{{"nomethodnotfoundcodeinerror", "1"}}},
      {"unicode white space", "\t\xc2\xa0key\xe3\x80\x80=\n1\xe2\x80\x8a", Params{{"key", "1"}}},
      {"last value wins", "a=1,a=0", Params{{"a", "0"}}},
      {"several keys", "b=2,a=1", Params{{"a", "1"}, {"b", "2"}}},
      {"split at the first '='", "a=b=c", Params{{"a", "b=c"}}},
      {"empty key and value", "=,x=", Params{{"", ""}, {"x", ""}}},
      {"other values kept as text", "nowrapinvalidparams=true", Params{{"nowrapinvalidparams", "true"}}},
      {"trailing comma", "nowrapinvalidparams=1,", std::nullopt, "TAVRINDEBUG: invalid format: \"\""},
      {"leading comma", ",a=1", std::nullopt, "TAVRINDEBUG: invalid format: \"\""},
      {"doubled comma", "a=1,,b=2", std::nullopt, "TAVRINDEBUG: invalid format: \"\""},
      {"item without '='", "a=1,nokey,b=2", std::nullopt, "TAVRINDEBUG: invalid format: \"nokey\""},
      {"blank value", " ", std::nullopt, "TAVRINDEBUG: invalid format: \" \""},
      {"item quoted with escapes", "say\"hi\"\t", std::nullopt,
       "TAVRINDEBUG: invalid format: \"say\\\"hi\\\"\\t\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parseCompatibility(row.value);
    // The "empty" row holds an engaged optional with an empty map, so it takes this branch; a
    // single blank is an error and takes the other.
    if (row.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *row.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), row.err);
    }
  }
}

TEST(StartupRead, KeepsValuesFromTheFirstRead) {
  ASSERT_TRUE(kEnvSet);
  EXPECT_FALSE(Init());
  EXPECT_EQ(Value(kNoMethodNotFoundCodeInError), "1");
  EXPECT_TRUE(Enabled(kNoMethodNotFoundCodeInError));
  EXPECT_EQ(Value("somekey"), "true");
  EXPECT_FALSE(Enabled("somekey"));  // only "1" turns a switch on
  EXPECT_EQ(Value("a"), "0");
  EXPECT_FALSE(Enabled("a"));
  EXPECT_EQ(Value(kNoWrapInvalidParams), "");
  EXPECT_FALSE(Enabled(kNoWrapInvalidParams));
  // The planted value has four items, but a=1 and a=0 share a key, which leaves three entries.
  EXPECT_EQ(compatibilityParams().size(), 3u);

  // Later changes to the environment are not seen.
  ASSERT_EQ(setenv("TAVRINDEBUG", "nowrapinvalidparams=1", 1), 0);
  EXPECT_FALSE(Init());
  EXPECT_FALSE(Enabled(kNoWrapInvalidParams));
  EXPECT_TRUE(Enabled(kNoMethodNotFoundCodeInError));
}

TEST(StartupRead, ConcurrentReadersAgree) {
  // Run by itself, this test makes the first read happen among the eight threads; run after the
  // test above, it reads values already held.
  std::vector<std::thread> threads;
  std::vector<int> on(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&on, i] {
      // Each thread adds to its own element, so the counters need no lock, and a single false
      // answer leaves that element below 100.
      for (int k = 0; k < 100; ++k) on[i] += Enabled(kNoMethodNotFoundCodeInError);
    });
  }
  for (auto& t : threads) t.join();
  for (int n : on) EXPECT_EQ(n, 100);
}

// The malformed value has to be the first one the process reads, so each
// case runs in a freshly started copy of this binary.
TEST(StartupReadDeathTest, MalformedValueIsReportedAndNothingIsOn) {
  // The threadsafe style starts the binary again, so kEnvSet plants its well-formed value in the
  // child too; the setenv in the statement must overwrite it before Init reads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* value;
    const char* err;
  };
  const Row rows[] = {
      {"nowrapinvalidparams=1,", "TAVRINDEBUG: invalid format: \"\""},
      {"nowrapinvalidparams", "TAVRINDEBUG: invalid format: \"nowrapinvalidparams\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    // Exit code 3 shows that Init returned an error, and the regex checks its text. In the first
    // row a valid nowrapinvalidparams=1 precedes the trailing comma, so on=0 shows that items
    // parsed before the error are dropped.
    EXPECT_EXIT(
        {
          setenv("TAVRINDEBUG", row.value, 1);
          base::Error err = Init();
          std::fprintf(stderr, "[%s] on=%d\n", std::string(err.Text()).c_str(),
                       Enabled(kNoWrapInvalidParams));
          std::exit(err ? 3 : 0);
        },
        testing::ExitedWithCode(3), std::string("\\[") + row.err + "\\] on=0");
  }
}

TEST(StartupReadDeathTest, UnsetMeansAllOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child has the planted value as well, so it is removed before the first read; exit code 0
  // needs all three conditions to hold.
  EXPECT_EXIT(
      {
        unsetenv("TAVRINDEBUG");
        bool ok = !Init() && compatibilityParams().empty() && !Enabled(kNoMethodNotFoundCodeInError);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::tavrindebug
