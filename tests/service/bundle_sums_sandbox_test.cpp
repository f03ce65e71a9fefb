// An offline bundle whose SHA256SUMS does not match one of its image
// archives: the install refuses before its first step and names the file.
// A signed bundle changed by one byte is refused the same way, and verifies
// and installs once whole, with its verification in the audit log; a second
// install finds nothing to hash again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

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

// The bundle's files copied in, not linked: a manifest refuses links, whose
// target could change between the check and the install.
void copyBundle(const WorkDir& work) {
  const fs::path arch = work.path() / "x86_64";
  for (const auto& entry : fs::directory_iterator(kv::testsupport::BundleArchDir())) {
    const fs::path target = arch / entry.path().filename();
    fs::remove_all(target);
    fs::copy(entry.path(), target, fs::copy_options::recursive);
  }
  fs::remove(arch / "SHA256SUMS");
}

// The bundle checks the installs' audit end lines tell, oldest first.
std::vector<nlohmann::json> bundleAuditLines() {
  std::vector<nlohmann::json> lines;
  std::ifstream in("/var/log/korvanta/audit.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("phase", "") == "end" && j.contains("bundle")) lines.push_back(j["bundle"]);
  }
  return lines;
}

void flipByte(const fs::path& file, std::size_t at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 1));
}

class SignedBundle : public ::testing::Test {
 protected:
  void SetUp() override { KV_REQUIRE_SANDBOX(); }
  void TearDown() override { KV_REQUIRE_SANDBOX(); }
};

TEST_F(SignedBundle, RefusedWhenTamperedThenInstallsWithItsKeyAndIsNotHashedTwice) {
  WorkDir work("kv-e2e-signed");
  copyBundle(work);
  const fs::path arch = work.path() / "x86_64";
  ASSERT_EQ(work.korvanta({"bundle", "keygen", "--out", (work.path() / "release").string()}).status, 0);
  Outcome made = work.korvanta({"bundle", "manifest", "."});
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_EQ(work.korvanta({"bundle", "sign", "--key", "release", "."}).status, 0);
  fs::create_directories("/etc/korvanta/trusted-keys");
  fs::copy_file(work.path() / "release.pub", "/etc/korvanta/trusted-keys/release.pub",
                fs::copy_options::overwrite_existing);

  std::map<std::string, bool> before;
  for (const char* f : kInstalledFiles) before[f] = fs::exists(f);
  const std::size_t earlier = bundleAuditLines().size();  // by other tests of this sandbox
  std::string image;
  for (const auto& e : fs::directory_iterator(arch / "images")) image = std::max(image, e.path().filename().string());
  ASSERT_FALSE(image.empty());
  flipByte(arch / "images" / image, 1000);
  Outcome refused = work.korvanta({"install", "--offline", "--verify", "always"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("x86_64/images/" + image + " does not match the manifest"), std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("Installing Docker"), std::string::npos) << "a step ran";
  for (const auto& [f, was] : before) EXPECT_EQ(fs::exists(f), was) << f;
  auto lines = bundleAuditLines();
  ASSERT_EQ(lines.size(), earlier + 1);
  EXPECT_EQ(lines.back()["result"], "refused");
  EXPECT_EQ(lines.back()["mode"], "always");

  flipByte(arch / "images" / image, 1000);
  // Past the window in which a file's times cannot show a second write, so
  // that this install records every file as verified.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Outcome installed = work.korvanta({"install", "--offline", "--verify", "always"});
  ASSERT_EQ(installed.status, 0) << installed.output;
  lines = bundleAuditLines();
  ASSERT_EQ(lines.size(), earlier + 2);
  const auto ok = lines.back();
  EXPECT_EQ(ok["result"], "ok");
  EXPECT_EQ(ok["signature"], "valid");
  EXPECT_EQ(ok["key"]["path"], "/etc/korvanta/trusted-keys/release.pub");
  EXPECT_EQ(ok["manifest"], kv::utils::Sha256Digest(slurp(arch / "korvanta-bundle.json")));
  EXPECT_GT(ok["files_hashed"].get<int>(), 4);

  // Nothing changed since: the second install reads no file of the bundle again.
  Outcome again = work.korvanta({"install", "--offline", "--json"});
  const auto first = again.output.find('{'), last = again.output.rfind('}');
  ASSERT_NE(first, std::string::npos) << again.output;
  const auto doc = nlohmann::json::parse(again.output.substr(first, last - first + 1), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << again.output;
  EXPECT_EQ(doc["bundle"]["mode"], "if-signed");
  EXPECT_EQ(doc["bundle"]["files_hashed"], 0) << again.output;
  EXPECT_EQ(doc["bundle"]["files_from_cache"], ok["files_hashed"]);
  EXPECT_EQ(bundleAuditLines().size(), earlier + 3);
}

}  // namespace
