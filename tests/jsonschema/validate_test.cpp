#include "jsonschema/resolve.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"
#include "jsonschema/schema.h"

namespace jsonschema {
namespace {

namespace fs = std::filesystem;

const fs::path kSuite = fs::path(WEATHER_TESTDATA_DIR) / "json-schema-test-suite";
const fs::path kMeta = fs::path(WEATHER_TESTDATA_DIR) / "json-schema-metaschemas";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The suite's remote documents (served as http://localhost:1234/...) and the
// official meta-schemas, registered under their URIs.
const Registry& SuiteRegistry() {
  static const Registry* reg = [] {
    auto* r = new Registry();
    for (const auto& e : fs::recursive_directory_iterator(kSuite / "remotes")) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      std::string rel = fs::relative(e.path(), kSuite / "remotes").generic_string();
      // Documents of older drafts may not read as 2020-12 schemas; no
      // 2020-12 case needs them.
      (void)r->AddJSON("http://localhost:1234/" + rel, ReadFile(e.path()));
    }
    for (const auto& e : fs::recursive_directory_iterator(kMeta)) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      auto s = FromJSON(ReadFile(e.path()));
      EXPECT_TRUE(s.has_value()) << e.path();
      if (s) {
        EXPECT_FALSE(r->Add((*s)->ID, *s)) << e.path();
      }
    }
    return r;
  }();
  return *reg;
}

struct SuiteResult {
  int passed = 0;
  int total = 0;
  std::vector<std::string> failures;
};

// RunSuiteFile runs every case of one file with default-value validation off.
void RunSuiteFile(const fs::path& file, const std::string& name, SuiteResult& out) {
  boost::json::value doc = boost::json::parse(ReadFile(file));
  for (const auto& group : doc.as_array()) {
    const auto& g = group.as_object();
    std::string gname = name + ": " + std::string(g.at("description").as_string());
    base::Error err;
    ResolvedPtr resolved;
    auto s = FromValue(g.at("schema"));
    if (!s) {
      err = s.error();
    } else {
      auto r = Resolve(*s, ResolveOptions{.BaseURI = "", .Documents = &SuiteRegistry()});
      if (r) {
        resolved = *r;
      } else {
        err = r.error();
      }
    }
    for (const auto& t : g.at("tests").as_array()) {
      const auto& to = t.as_object();
      std::string tname = gname + ": " + std::string(to.at("description").as_string());
      out.total++;
      if (!resolved) {
        out.failures.push_back(tname + " (" + err.Message() + ")");
        continue;
      }
      bool want = to.at("valid").as_bool();
      bool got = resolved->IsValid(to.at("data"));
      base::Error verr = resolved->Validate(to.at("data"));
      if (got == want && verr.IsNil() == got) {
        out.passed++;
      } else {
        out.failures.push_back(tname + (verr ? " (" + verr.Message() + ")" : ""));
      }
    }
  }
}

SuiteResult RunSuiteDir(const fs::path& dir, bool recursive) {
  SuiteResult res;
  std::vector<fs::path> files;
  if (recursive) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    }
  } else {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) RunSuiteFile(f, fs::relative(f, dir).generic_string(), res);
  return res;
}

TEST(JSONSchemaTestSuite, Draft2020_12) {
  SuiteResult req = RunSuiteDir(kSuite / "draft2020-12", false);
  std::printf("json-schema-test-suite draft2020-12: %d/%d passed\n", req.passed, req.total);
  for (const std::string& f : req.failures) std::printf("  FAIL %s\n", f.c_str());
  SuiteResult opt = RunSuiteDir(kSuite / "draft2020-12" / "optional", true);
  std::printf("json-schema-test-suite draft2020-12 optional: %d/%d passed\n", opt.passed,
              opt.total);
  if (std::getenv("WEATHER_SUITE_VERBOSE")) {
    for (const std::string& f : opt.failures) std::printf("  optional FAIL %s\n", f.c_str());
  }
  EXPECT_GT(req.total, 1000);
  EXPECT_EQ(req.passed, req.total);
}

}  // namespace
}  // namespace jsonschema
