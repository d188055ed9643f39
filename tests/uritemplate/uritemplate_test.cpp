/*
 * Runs URI templates through parsing, matching and expansion, against JSON suite files and against
 * tables of single cases. For the suite, JSON variables are turned into template Values, each
 * template is parsed once, and the result is used both to match the listed URIs and to expand the
 * variables. The remaining tests pin down whole-string matching, error texts with offsets,
 * behaviour on very long input and concurrent use of one template.
 */
#include <tavrin/uritemplate/uritemplate.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include <tavrin/base/format.h>

namespace tavrin::uritemplate {
namespace {

namespace json = boost::json;

// Gives the text form of a single JSON value. Null, arrays and objects end in the failure at the
// bottom, so a null inside a list or a nested list is reported; ADD_FAILURE doesn't stop the test,
// and the empty string lets the conversion go on.
std::string Scalar(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  // Boost.JSON stores an integer as int64 when it fits and as uint64 above that range, so both
  // kinds are handled before double.
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return base::FormatShortest(v.get_double());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  ADD_FAILURE() << "unexpected variable value " << json::serialize(v);
  return "";
}

// Null is handled here, before Scalar would reject it, and becomes a default Value.
Value ToValue(const json::value& v) {
  if (v.is_null()) return Value();
  if (v.is_array()) {
    Value::List items;
    for (const auto& x : v.get_array()) items.push_back(Scalar(x));
    return Value::OfList(std::move(items));
  }
  if (v.is_object()) {
    Value::Map pairs;
    // Pairs are appended in the object's own order, because the expansion is compared as text and
    // a different order would give a different URI.
    for (const auto& kv : v.get_object()) pairs.emplace_back(std::string(kv.key()), Scalar(kv.value()));
    return Value::OfMap(std::move(pairs));
  }
  return Value::String(Scalar(v));
}

// A missing file gives empty text, which fails to parse and returns null. The check here is EXPECT
// because ASSERT can't be used in a function that returns a value; the caller's is_object
// assertion is what stops the test.
json::value ReadSuiteFile(const std::string& name) {
  std::ifstream in(std::string(WEATHER_TESTDATA_DIR) + "/uritemplate-test/" + name);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value v = json::parse(text.str(), ec);
  EXPECT_FALSE(ec) << name << ": " << ec.message();
  return v;
}

// Every expansion the suite lists must match its template (and be what
// Expand produces), and every template marked false must be rejected, by
// Parse or, for a prefix on a composite value, by Expand.
TEST(UriTemplateSuite, AllCasesPass) {
  // Counts single checks, not test cases: a rejected template is one, and an accepted one has a
  // check for each listed URI plus one for the expansion. A case listing three URIs therefore adds
  // four.
  int passed = 0, total = 0;
  for (const char* file : {"rfc-examples.json", "rfc-examples-by-section.json",
                           "extended-tests.json", "negative-tests.json"}) {
    json::value suite = ReadSuiteFile(file);
    ASSERT_TRUE(suite.is_object()) << file;
    for (const auto& group : suite.get_object()) {
      const json::object& g = group.value().get_object();
      Variables vars;
      // The variables belong to the group, so they are built once and used for all its test cases.
      for (const auto& kv : g.at("variables").get_object()) {
        vars.emplace(std::string(kv.key()), ToValue(kv.value()));
      }
      for (const auto& tc : g.at("testcases").get_array()) {
        const json::array& row = tc.get_array();
        std::string text(row.at(0).get_string());
        const json::value& want = row.at(1);
        SCOPED_TRACE(std::string(file) + " / " + std::string(group.key()) + " / " + text);
        auto tmpl = Template::Parse(text);
        if (want.is_bool()) {
          ++total;
          // Expand runs only when Parse succeeded, since there is no template to call otherwise.
          bool rejected = !tmpl || !tmpl->Expand(vars);
          EXPECT_TRUE(rejected) << "invalid template accepted";
          passed += rejected;
          continue;
        }
        std::vector<std::string> uris;
        if (want.is_string()) {
          uris.emplace_back(want.get_string());
        } else {
          for (const auto& u : want.get_array()) uris.emplace_back(u.get_string());
        }
        if (!tmpl) {
          // Adds as many checks as the case would have had if it had parsed, so the printed total
          // stays the same and the failed ones show as not passed.
          total += uris.size() + 1;
          ADD_FAILURE() << tmpl.error().Text();
          continue;
        }
        for (const std::string& uri : uris) {
          ++total;
          bool ok = tmpl->Matches(uri);
          EXPECT_TRUE(ok) << uri << " does not match; pattern " << tmpl->Pattern();
          passed += ok;
        }
        ++total;
        auto got = tmpl->Expand(vars);
        // A list holds alternative results, so the expansion has to equal one of them, while the
        // loop above requires the template to match them all.
        bool ok = got && std::find(uris.begin(), uris.end(), *got) != uris.end();
        EXPECT_TRUE(ok) << "expanded to " << (got ? *got : got.error().Message());
        passed += ok;
      }
    }
  }
  std::cout << "uritemplate-test: " << passed << "/" << total << " passed" << std::endl;
  // Equality alone would also hold at 0 of 0, so the lower bound on the total is needed as well.
  EXPECT_EQ(passed, total);
  EXPECT_GT(total, 300);  // the suite was found and read
}

TEST(UriTemplate, MatchesWholeUrisOnly) {
  struct Row {
    const char* tmpl;
    const char* uri;
    bool want;
  };
  // Variables in a list may be left out but keep the template's order: "?lang=en" skips q and
  // matches, "?lang=en&q=x" does not. A prefix counts characters, not bytes, so "%C3%BCb" is two
  // characters and fits {var:3}. The rows with eighteen variables and with the 9999 prefix check
  // that large expressions still parse and match.
  const Row rows[] = {
      {"/users/{id}", "/users/42", true},
      {"/users/{id}", "/users/", true},  // an empty value
      {"/users/{id}", "/users/a%2Fb", true},
      {"/users/{id}", "/users/42/posts", false},  // '/' is not allowed unencoded
      {"/users/{id}", "/user/42", false},
      {"/users/{id}", "x/users/42", false},
      {"/users/{id}", "/users/4 2", false},
      {"/users/{id}", "/users/%zz", false},
      {"weather://forecast/{city}/{date}", "weather://forecast/London/2024-01-01", true},
      {"weather://forecast/{city}/{date}", "weather://forecast/London", false},
      {"weather://forecast/{city}/{date}", "weather://forecast/London/2024/01", false},
      {"file:///{+path}", "file:///a/b/c.txt", true},
      {"file:///{+path}", "file:///a b", false},
      {"{?q,lang}", "?q=x&lang=en", true},
      {"{?q,lang}", "?lang=en", true},
      {"{?q,lang}", "", true},  // both undefined
      {"{?q,lang}", "?lang=en&q=x", false},
      {"{?q,lang}", "?q=x&", false},
      {"{?q,lang}", "?r=1", false},
      {"{?q,lang}", "?", false},
      {"{;x,y}", ";x=1;y", true},
      {"{;x,y}", ";y=2", true},
      {"{;x,y}", ";x=1;z=2", false},
      {"{?keys*}", "?a=1&b=2", true},
      {"{?keys*}", "?a", false},
      {"{/list*}", "/a/b/c", true},
      {"{/list*}", "a/b", false},
      {"{var:3}", "abc", true},
      {"{var:3}", "%C3%BCb", true},  // one character, encoded
      {"{var:3}", "abcd", false},
      {"{#frag}", "#a/b?c", true},
      {"{#frag}", "a", false},
      {"{x,y}", "1024,768", true},
      {"{x,y}", "1024;768", false},
      {"/caf\xc3\xa9/{x}", "/caf%C3%A9/1", true},
      {"/caf\xc3\xa9/{x}", "/caf%c3%a9/1", true},
      {"/caf\xc3\xa9/{x}", "/caf\xc3\xa9/1", true},
      {"/caf\xc3\xa9/{x}", "/cafe/1", false},
      {"/x{.a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r}", "/x.1.2", true},
      {"{?a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r}", "?a=1&r=2", true},
      {"{?a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r}", "?s=1", false},
      {"{x:9999}", "abc", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.tmpl) + " ~ " + row.uri);
    auto t = Template::Parse(row.tmpl);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Matches(row.uri), row.want) << "pattern " << t->Pattern();
    // The free function takes the template as text and has to agree with the parsed template on
    // every row.
    EXPECT_EQ(Matches(row.tmpl, row.uri), row.want);
  }
}

TEST(UriTemplate, RejectsInvalidTemplatesWithOffset) {
  struct Row {
    const char* tmpl;
    const char* want;
  };
  // Offsets count from zero and point to where parsing failed: "/a/{x" reports 5, the end of the
  // text, where the closing brace is missing, and "{x,}" reports 3, the brace found where a name
  // should start.
  const Row rows[] = {
      {"/a/{x", "invalid URI template \"/a/{x\": unterminated expression at offset 5"},
      {"/a}", "invalid URI template \"/a}\": unmatched '}' at offset 2"},
      {"{}", "invalid URI template \"{}\": missing variable name at offset 1"},
      {"{x,}", "invalid URI template \"{x,}\": missing variable name at offset 3"},
      {"{!x}", "invalid URI template \"{!x}\": reserved operator at offset 1"},
      {"{x:0}", "invalid URI template \"{x:0}\": invalid prefix length at offset 3"},
      {"{x.}", "invalid URI template \"{x.}\": invalid variable name at offset 3"},
      {"a b", "invalid URI template \"a b\": invalid literal character at offset 1"},
      {"%4", "invalid URI template \"%4\": invalid percent-encoding at offset 0"},
      {"\xff", "invalid URI template \"\\xff\": invalid UTF-8 at offset 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tmpl);
    auto t = Template::Parse(row.tmpl);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), row.want);
    // The free function has no way to return the parse error, so an invalid template reads as no
    // match.
    EXPECT_FALSE(Matches(row.tmpl, ""));
  }
}

// Whether a prefix is allowed depends on the value's kind, which is known only once variables are
// supplied, so Parse accepts the template and Expand fails. The same template then expands a
// string, cutting "abc" to "ab", which shows that a failed call leaves it usable.
TEST(UriTemplate, ExpandFailsForPrefixOnCompositeValue) {
  auto t = Template::Parse("/{list:2}");
  ASSERT_TRUE(t);
  auto got = t->Expand({{"list", Value::OfList({"a", "b"})}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "expanding \"/{list:2}\": variable \"list\": prefix modifier on a composite value");
  auto ok = t->Expand({{"list", Value::String("abc")}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/ab");
}

TEST(UriTemplate, LongHostileInputsFinish) {
  // Many adjacent unbounded expressions would make a backtracking matcher
  // explode on a near miss; RE2 answers in one pass.
  auto t = Template::Parse("{a}{b}{c}{d}{e}{f}{g}{h}{+i}{+j}!");
  ASSERT_TRUE(t);
  // The letter a is allowed in all ten expressions, so the text can be split among them in a huge
  // number of ways, and only the missing "!" prevents a match. Appending it turns the same text
  // into a match.
  std::string uri(200000, 'a');
  EXPECT_FALSE(t->Matches(uri));
  uri.push_back('!');
  EXPECT_TRUE(t->Matches(uri));
}

TEST(UriTemplate, SharedTemplateMatchesFromManyThreads) {
  auto parsed = Template::Parse("weather://alerts/{state}{?severity,limit}");
  ASSERT_TRUE(parsed);
  const Template t = *parsed;  // copies share the compiled matcher
  std::atomic<int> hits{0}, misses{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run; the template
    // and the counters are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) {
        // Leaving out severity still matches, while the "#x" added for the second call does not
        // fit the limit value. Each round therefore gives one hit and one miss, or 4000 of each
        // over 8 threads and 500 rounds.
        std::string uri = "weather://alerts/K" + std::to_string(i) + "?limit=" + std::to_string(k);
        (t.Matches(uri) ? hits : misses)++;
        (t.Matches(uri + "#x") ? hits : misses)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(hits.load(), 8 * 500);
  EXPECT_EQ(misses.load(), 8 * 500);
}

}  // namespace
}  // namespace tavrin::uritemplate
