#include "internal/pkg/utils/yaml.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kv::utils {
namespace {

using ::testing::HasSubstr;

// Levels of nine aliases each of the level before: 9^levels leaves once expanded.
std::string aliasBomb(int levels) {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= levels; ++level) {
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i) text += (i ? ", *l" : "*l") + std::to_string(level - 1);
    text += "]\n";
  }
  return text;
}

// One key holding n plain items.
std::string flatList(int n) {
  std::string text = "big: [";
  for (int i = 0; i < n; ++i) text += i ? ", x" : "x";
  return text + "]\n";
}

TEST(ParseYaml, AliasesAreCountedAsWhatTheyStandFor) {
  const std::string compose = R"(x-logging: &logging
  driver: json-file
  options: {max-size: 10m}
services:
  app: {image: app, logging: *logging}
  mysql: {image: mysql, logging: *logging}
)";
  struct Case {
    std::string label, text;
    YamlLimits limits;
    std::string error;  // "" when it parses
  };
  const Case cases[] = {
      {"a compose file's anchors", compose, {}, ""},
      {"a small tree of aliases", aliasBomb(3), {}, ""},
      {"a billion nodes from two kilobytes", aliasBomb(9), {}, "more than 200000 nodes once its aliases are expanded"},
      {"just above the limit", aliasBomb(3), {.maxNodes = 900}, "more than 900 nodes"},
      {"aliases refused",
       compose,
       {.aliases = false, .what = "the configuration"},
       "aliases (*name) are not allowed in the configuration"},
      {"a star inside a text is no alias", "cron: '0 2 * * *'\n", {.aliases = false}, ""},
      {"an anchor that holds an alias of itself", "a: &a [x, *a]\n", {}, "more than 200000 nodes"},
      {"a thousand nodes without an alias", flatList(1000), {.maxNodes = 900}, "more than 900 nodes"},
      {"not YAML", "a: [b", {}, "end of sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = ParseYaml(c.text, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(doc) << doc.error().message();
      EXPECT_TRUE(doc->IsMap());
    } else {
      ASSERT_FALSE(doc);
      EXPECT_THAT(doc.error().message(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace kv::utils
