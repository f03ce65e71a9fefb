// An offline bundle whose SHA256SUMS does not match one of its image
// archives: the install refuses before its first step and names the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/pkg/utils/digest.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/session.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace kv::testsupport::session;

TEST(BundleSums, AnImageArchiveThatDoesNotMatchStopsTheInstallBeforeAnyChange) {
  KV_REQUIRE_SANDBOX();
  WorkDir work("kv-e2e-sums");
  const fs::path arch = work.path() / "x86_64";
  // Every file summed right but one image archive, as after a bad copy.
  std::ofstream sums(arch / "SHA256SUMS");
  for (const char* f : {"docker-28.0.0.tgz", "docker-compose", "registry", "jq", "images/nginx#1.26-alpine"}) {
    auto digest = kv::utils::Sha256File((arch / f).string());
    ASSERT_TRUE(digest) << digest.error().message();
    sums << *digest << "  " << f << "\n";
  }
  sums << std::string(64, '0') << "  images/mysql#8.0.37\n";
  sums.close();

  // Compared with the host as it was, not an empty one: a distribution's
  // registry package may own some of these paths already.
  std::map<std::string, bool> before;
  for (const char* f : kInstalledFiles) before[f] = fs::exists(f);
  before["/data/docker-registry"] = fs::exists("/data/docker-registry");

  Outcome o = work.korvanta({"install", "--offline"});
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_NE(o.output.find("  - x86_64/images/mysql#8.0.37 does not match x86_64/SHA256SUMS"), std::string::npos)
      << o.output;
  EXPECT_EQ(o.output.find("x86_64/images/nginx#1.26-alpine does not match"), std::string::npos) << o.output;
  EXPECT_EQ(o.output.find("Installing Docker"), std::string::npos) << "a step ran";
  for (const auto& [f, was] : before) EXPECT_EQ(fs::exists(f), was) << f;
}

}  // namespace
