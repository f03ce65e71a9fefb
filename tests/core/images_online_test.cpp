/*
 * Checks the parts of ImageOnlineManager that work without a registry: splitting a name#tag spec
 * and building the names an image has on either side. The local name gets an architecture suffix,
 * and the remote path puts host and namespace before that same name. The fixture's host and
 * credentials are only configuration, as no test here connects.
 */
#include "internal/core/images_online.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "tests/support/configs.hpp"
#include "tests/support/recording_logger.hpp"

namespace kv::core {
namespace {

using kv::testing::RecordingLogger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::map<std::string, std::string> kArchMapping{{"x86_64", "amd64"}, {"aarch64", "arm64"}};

class ImageOnlineTest : public ::testing::Test {
 protected:
  ImageOnlineTest() {
    config_.Download.RegistryHost = "registry.example.com:8443";
    config_.Download.RegistryNamespace = "pellomar";
    config_.Download.RegistryUsername = "deployer";
    config_.Download.RegistryPassword = "s3cret-Pa55";
  }

  // Takes the mapping by value so that a test can pass its own and have it moved in.
  ImageOnlineManager manager(std::map<std::string, std::string> mapping = kArchMapping) {
    return ImageOnlineManager(config_, logger_, std::move(mapping));
  }

  std::string remote(const std::string& image) const { return "registry.example.com:8443/pellomar/" + image; }

  config::Config config_ = kv::testing::withRegistryPort(5000);
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

// A spec needs exactly one '#', but either half may be empty: "#" gives two empty strings and
// "name#" an empty tag, while "a#b#c" is refused.
TEST_F(ImageOnlineTest, ParseImageName) {
  struct Case {
    std::string spec;
    bool ok;
    std::string name, tag;
  };
  const Case cases[] = {
      {"mysql#8.0.37", true, "mysql", "8.0.37"},
      {"nginx#1.26-alpine", true, "nginx", "1.26-alpine"},
      {"#", true, "", ""},
      {"name#", true, "name", ""},
      {"mysql", false, "", ""},
      {"", false, "", ""},
      {"a#b#c", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto r = ImageOnlineManager::parseImageName(c.spec);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.name);
      EXPECT_EQ(r->second, c.tag);
    } else {
      EXPECT_EQ(r.error().message(), "invalid image name format: " + c.spec + ", expected format: name#tag");
    }
  }
}

TEST_F(ImageOnlineTest, ImageNamesCarryTheBuildArchitecture) {
  // Expected names are built from the constant, so the test holds on either architecture; with
  // arm64 the first is mysql-arm64:8.0.37.
  const std::string arch = kImageArch;
  auto m = manager();
  EXPECT_EQ(m.buildRegistryImageName("mysql", "8.0.37"), "mysql-" + arch + ":8.0.37");
  EXPECT_EQ(m.buildImagePath("mysql", "8.0.37"), remote("mysql-" + arch + ":8.0.37"));
  // The mapping's keys are kernel names; an entry for the image name itself
  // would still be honoured.
  EXPECT_EQ(manager({{arch, "custom"}}).buildRegistryImageName("web", "1"), "web-custom:1");
}

}  // namespace
}  // namespace kv::core
