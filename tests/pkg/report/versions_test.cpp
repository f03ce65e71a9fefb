// The tools' versions: each program run directly, its output read as the
// report has always read it.
#include <gtest/gtest.h>

#include "internal/pkg/report/inventory.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::report {
namespace {

using testing::ScriptedRunner;

// The client's version differs from the server's in the last digit, so a parser that took the
// server's line would give 28.0.1. The API and Go lines also contain the word version and must be
// passed over.
const char* kDockerVersion =
    "Client:\n"
    " Version:           28.0.0\n"
    " API version:       1.48\n"
    " Go version:        go1.23.6\n"
    "\n"
    "Server:\n"
    " Engine:\n"
    "  Version:          28.0.1\n";

TEST(Versions, EachToolRunDirectlyAndItsOutputRead) {
  ScriptedRunner runner;
  // docker fails without an engine and still names the client's version.
  runner.on({"docker", "version"}, {1, kDockerVersion});
  // The version is followed by a comma that must be dropped, and the second line holds another
  // version, 5.0.3, that must not be picked up.
  runner.on({"docker-compose", "version"},
            {0, "docker-compose version 1.29.2, build unknown\ndocker-py version: 5.0.3\n"});
  runner.on({"registry", "-v"}, {0, "registry github.com/distribution/distribution/v3 2.8.2+ds1\n"});
  runner.on({"git", "--version"}, {0, "git version 2.39.5\n"});
  runner.on({"jq", "--version"}, {0, "jq-1.6\n"});
  const DependencyVersions v = GetDependencyVersions(runner);
  EXPECT_EQ(v.DockerVersion, "28.0.0");
  EXPECT_EQ(v.ComposeVersion, "1.29.2");
  EXPECT_EQ(v.RegistryVersion, "2.8.2+ds1");
  EXPECT_EQ(v.GitVersion, "2.39.5");
  EXPECT_EQ(v.JQVersion, "1.6");
  // No shell and no text tools in between.
  for (const auto& line : runner.commandLines()) {
    // The space after sh keeps programs whose names merely begin with those letters from matching.
    EXPECT_FALSE(line.starts_with("sh ")) << line;
    EXPECT_EQ(line.find('|'), std::string::npos) << line;
  }
  // Five tools, one command each: nothing is asked twice.
  EXPECT_EQ(runner.commandLines().size(), 5u);
}

TEST(Versions, MissingOrFailingToolsGiveEmptyVersions) {
  ScriptedRunner runner;
  const ScriptedRunner::Reply missing{0, "", {}, true};
  for (const char* program : {"docker", "registry", "git", "jq"}) runner.on({program}, missing);
  // A failing docker-compose says nothing worth reading.
  runner.on({"docker-compose"}, {1, "docker-compose version 1.29.2\n"});
  // docker's output is read even on exit status 1, as the test above shows; here docker-compose's
  // perfectly readable 1.29.2 has to be dropped because of its status.
  const DependencyVersions v = GetDependencyVersions(runner);
  for (const std::string* text : {&v.DockerVersion, &v.ComposeVersion, &v.RegistryVersion, &v.JQVersion, &v.GitVersion})
    EXPECT_EQ(*text, "");
}

TEST(Versions, OutputParsers) {
  struct Case {
    const char* name;
    // The parsers share one signature, so a plain function pointer lets them share a table.
    std::string (*parse)(const std::string&);
    std::string output;
    std::string want;
  };
  // The last word is looked for on the first line alone: trailing spaces are skipped, and an empty
  // first line gives an empty result instead of reading on. For jq, the version is what stands
  // between the first dash and the next dash or line end, so "jq-1.6-159-gcff5336" gives 1.6.
  const Case cases[] = {
      {"docker: the client's", DockerVersionFromOutput, kDockerVersion, "28.0.0"},
      {"docker: no Version line", DockerVersionFromOutput, "Cannot connect to the Docker daemon\n", ""},
      {"docker: a Version line without a value", DockerVersionFromOutput, "Version:\n", ""},
      {"last word", LastWordOfFirstLine, "git version 2.39.5  \nmore\n", "2.39.5"},
      {"last word of an empty first line", LastWordOfFirstLine, "\n2.39.5\n", ""},
      {"one word", LastWordOfFirstLine, "v2.8.3", "v2.8.3"},
      {"jq 1.7", JQVersionFromOutput, "jq-1.7.1\n", "1.7.1"},
      {"jq with a build suffix", JQVersionFromOutput, "jq-1.6-159-gcff5336\n", "1.6"},
      {"jq without a dash", JQVersionFromOutput, "jq version 1.6\n", ""},
      {"nothing", JQVersionFromOutput, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.output), c.want) << c.name;
}

}  // namespace
}  // namespace kv::report
