// Where the data, program and configuration folders may be: a pure check,
// given the working folder and how links resolve, so system paths never
// reach anything that touches the disk.
#include <gtest/gtest.h>

#include <map>

#include "internal/config/config.hpp"
#include "internal/config/config_checks.hpp"

namespace kv::config {
namespace {

// A set of folders without conflict, from which each case changes one or two. Both BinRoot and
// BinPath are /usr/local/bin, so sharing a program folder is part of what must be accepted.
Config defaults() {
  Config c;
  c.Docker.DataRoot = "/data/docker";
  c.Docker.BinRoot = "/usr/local/bin";
  c.Docker.ConfigPath = "/etc/docker";
  c.Registry.DataPath = "/data/docker-registry";
  c.Registry.BinPath = "/usr/local/bin";
  c.Registry.ConfigPath = "/etc/docker/registry";
  return c;
}

// A link /data/etclink -> /etc and one /srv/box -> /srv/box-real.
std::string resolve(const std::string& p) {
  static const std::map<std::string, std::string> links = {{"/data/etclink", "/etc"}, {"/srv/box", "/srv/box-real"}};
  // A prefix match swaps the link for its target and keeps the rest: /srv/box/engine becomes
  // /srv/box-real/engine. A path that matches no link comes back as it is.
  for (const auto& [from, to] : links)
    if (p.rfind(from, 0) == 0) return to + p.substr(from.size());
  return p;
}

TEST(FolderRulesTest, DataRootsTheUninstallCouldHarmAreRefusedNamingTheKey) {
  struct Case {
    std::string dataRoot;
    std::string problem;  // "" when accepted
  };
  // The system folders are refused by exact match, so /var/lib is a problem while /var/lib/mysql
  // below it is not. Double slashes, "." and ".." parts, trailing slashes and links are resolved
  // first, so another spelling of /etc does not get through. Overlap counts in both directions:
  // /home/op holds the working folder, and /usr/local/bin/engine lies inside a configured one.
  const Case cases[] = {
      {"/data/docker", ""},
      {"/srv/data", ""},
      {"/var/lib/mysql", ""},
      {"/etc/ssl", ""},
      {"/srv/box/engine", ""},
      {"/", "is the root folder"},
      {"//usr", "is the top-level folder /usr"},
      {"/data/../etc", "is the top-level folder /etc"},
      {"/data/etclink/", "is the top-level folder /etc"},
      {"/var/lib/", "is the system folder /var/lib"},
      {"/usr/./local/bin", "is the system folder /usr/local/bin"},
      {"relative/dir", "must be an absolute path"},
      {"/home/op/work", "is the working folder or holds it"},
      {"/home/op", "is the working folder or holds it"},
      {"/data/docker-registry/engine", "overlaps registry.data_path"},
      {"/etc/docker", "overlaps docker.config_path"},
      {"/usr/local/bin/engine", "overlaps docker.bin_root"},
  };
  for (const auto& c : cases) {
    // Starting from the defaults each time leaves the data root as the only possible cause of a
    // problem.
    Config cfg = defaults();
    cfg.Docker.DataRoot = c.dataRoot;
    const auto problems = FolderProblems(cfg, "/home/op/work", resolve);
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty()) << c.dataRoot << ": " << (problems.empty() ? "" : problems[0]);
      continue;
    }
    ASSERT_FALSE(problems.empty()) << c.dataRoot;
    // The first problem has to begin with the key, so the operator knows which setting to change.
    EXPECT_EQ(problems[0].rfind("docker.data_root: ", 0), 0u) << problems[0];
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
  }
}

TEST(FolderRulesTest, ProgramAndConfigFoldersMayShareButNotBeTopLevel) {
  Config ok = defaults();
  EXPECT_TRUE(FolderProblems(ok, "/root", resolve).empty()) << "the defaults hold";
  Config bad = defaults();
  bad.Docker.BinRoot = "/bin";
  bad.Registry.ConfigPath = "/etc";
  const auto problems = FolderProblems(bad, "/root", resolve);
  // Two bad folders give two problems: the check goes on after the first, and reports docker
  // before registry.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].rfind("docker.bin_root: \"/bin\" is the top-level folder", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1].rfind("registry.config_path: \"/etc\" is the top-level folder", 0), 0u) << problems[1];
}

}  // namespace
}  // namespace kv::config
