// Each build serves the processor it was built for: the x86_64 build reads
// the "x86_64" bundle folder and mirror path and names amd64 images, the
// arm64 build "aarch64" and arm64. Checked against the machine the test runs
// on (under the emulator, an aarch64 one).
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "internal/config/config.hpp"
#include "internal/core/app_templates.hpp"
#include "internal/core/docker.hpp"
#include "internal/core/program.hpp"
#include "internal/core/images_online.hpp"
#include "tests/support/recording_logger.hpp"

namespace kv::core {
namespace {

struct Expected {
  std::string folder, image;
};

TEST(ArchitectureTest, FolderMirrorPathAndImageNamesFollowTheBuild) {
  const std::map<std::string, Expected> byMachine = {{"x86_64", {"x86_64", "amd64"}},
                                                     {"aarch64", {"aarch64", "arm64"}}};
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  auto it = byMachine.find(u.machine);
  ASSERT_NE(it, byMachine.end()) << "no expectation for machine " << u.machine;
  const Expected& want = it->second;

  config::Config cfg;
  cfg.Registry.DownloadURL = "https://mirror.test/base";
  cfg.Download.RegistryHost = "registry.test";
  cfg.Download.RegistryNamespace = "ns";
  EXPECT_EQ(getArchDir(), want.folder);
  EXPECT_EQ(MirrorURL(cfg, getArchDir(), "jq"), "https://mirror.test/base/" + want.folder + "/jq");

  auto logger = std::make_shared<kv::testing::RecordingLogger>();
  ImageOnlineManager images(cfg, logger, {{"x86_64", "amd64"}, {"aarch64", "arm64"}});
  EXPECT_EQ(images.buildImagePath("mysql", "8.0.37"), "registry.test/ns/mysql-" + want.image + ":8.0.37");
  EXPECT_EQ(images.buildRegistryImageName("mysql", "8.0.37"), "mysql-" + want.image + ":8.0.37");

  auto files = AppTextFiles(kImageArch, "pw", "127.0.0.1:5000");
  ASSERT_TRUE(files) << files.error().message();
  bool named = false;
  for (const auto& f : *files) named |= f.text.find("127.0.0.1:5000/mysql-" + want.image + ":") != std::string::npos;
  EXPECT_TRUE(named) << "no mysql-" << want.image << " image in the scaffolded files";
}

}  // namespace
}  // namespace kv::core
