#include "internal/core/images_online.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/configs.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

using kv::testing::RecordingLogger;
using kv::testing::ScriptedRunner;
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

  ImageOnlineManager manager(std::map<std::string, std::string> mapping = kArchMapping) {
    return ImageOnlineManager(config_, logger_, std::move(mapping), runner_);
  }

  std::string remote(const std::string& image) const { return "registry.example.com:8443/pellomar/" + image; }

  config::Config config_ = kv::testing::withRegistryPort(5000);
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  ScriptedRunner runner_;
};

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
  const std::string arch = kImageArch;
  auto m = manager();
  EXPECT_EQ(m.buildRegistryImageName("mysql", "8.0.37"), "mysql-" + arch + ":8.0.37");
  EXPECT_EQ(m.buildImagePath("mysql", "8.0.37"), remote("mysql-" + arch + ":8.0.37"));
  // The mapping's keys are kernel names; an entry for the image name itself
  // would still be honoured.
  EXPECT_EQ(manager({{arch, "custom"}}).buildRegistryImageName("web", "1"), "web-custom:1");
}

TEST_F(ImageOnlineTest, ProcessImagePullsTagsAndPushes) {
  const std::string image = std::string("nginx-") + kImageArch + ":1.26-alpine";
  ASSERT_TRUE(manager().processImage("nginx#1.26-alpine"));
  EXPECT_THAT(runner_.commandLines(),
              ElementsAre("docker pull " + remote(image), "docker tag " + remote(image) + " 127.0.0.1:5000/" + image,
                          "docker push 127.0.0.1:5000/" + image));
  for (const auto& c : runner_.calls()) {
    EXPECT_EQ(c.stdoutMode, utils::Output::Capture);
    EXPECT_EQ(c.stderrMode, utils::Output::Merge);
  }
}

TEST_F(ImageOnlineTest, ProcessImageStopsAtTheFailingStep) {
  const std::string image = std::string("mysql-") + kImageArch + ":8.0.37";
  struct Case {
    std::string failing;  // docker subcommand that fails
    size_t callsMade;
    std::string error;
  };
  const Case cases[] = {
      {"pull", 1, "failed to pull image " + remote(image) + ": exit status 1, output: manifest unknown"},
      {"tag", 2, "failed to tag image: exit status 1, output: manifest unknown"},
      {"push", 3, "failed to push image to local registry: exit status 1, output: manifest unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    ScriptedRunner runner;
    runner.on({"docker", c.failing}, {.exitCode = 1, .output = "manifest unknown"});
    ImageOnlineManager m(config_, logger_, kArchMapping, runner);
    auto s = m.processImage("mysql#8.0.37");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(runner.calls().size(), c.callsMade);
  }
}

TEST_F(ImageOnlineTest, ProcessImageRejectsABadSpecificationBeforeDocker) {
  auto s = manager().processImage("mysql");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to parse image name: invalid image name format: mysql, expected format: name#tag");
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(ImageOnlineTest, LoginPassesThePasswordOnStandardInputOnly) {
  ASSERT_TRUE(manager().loginRegistry());
  ASSERT_EQ(runner_.calls().size(), 1u);
  const utils::Command login = runner_.calls()[0];
  EXPECT_THAT(login.args, ElementsAre("login", "--username=deployer", "--password-stdin", "registry.example.com:8443"));
  EXPECT_EQ(login.stdinMode, utils::Input::Text);
  EXPECT_EQ(login.stdinText, "s3cret-Pa55");
}

TEST_F(ImageOnlineTest, FailedLoginPullsNothing) {
  config_.Download.Images = std::vector<std::string>{"mysql#8.0.37"};
  runner_.on({"docker", "login"}, {.exitCode = 1, .output = "unauthorized: incorrect username or password"});
  auto s = manager().PullOnlineImages();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to login to registry: failed to login to registry: exit status 1, output: unauthorized: "
            "incorrect username or password");
  EXPECT_EQ(runner_.calls().size(), 1u);
}

TEST_F(ImageOnlineTest, LoginThatCannotStartQuotesTheStartError) {
  runner_.on({"docker"}, {.cannotStart = true});
  auto s = manager().loginRegistry();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to login to registry: exec: \"docker\": executable file not found in $PATH, output: ");
}

TEST_F(ImageOnlineTest, EmptyImageListFailsAfterTheLogin) {
  config_.Download.Images = std::vector<std::string>{};
  auto s = manager().PullOnlineImages();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no images specified for download");
  EXPECT_THAT(runner_.commandLines(),
              ElementsAre("docker login --username=deployer --password-stdin registry.example.com:8443"));
}

TEST_F(ImageOnlineTest, AtMostFiveImagesAtOnceAndEveryImageIsAttempted) {
  std::vector<std::string> images;
  for (int i = 1; i <= 7; ++i) images.push_back("img" + std::to_string(i) + "#1");
  config_.Download.Images = images;
  runner_.on({"docker", "pull"}, {.delay = std::chrono::milliseconds(60)});
  runner_.on({"docker", "pull", remote(std::string("img1-") + kImageArch + ":1")},
             {.exitCode = 1, .output = "not found", .delay = std::chrono::milliseconds(10)});

  auto s = manager().PullOnlineImages();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to process some images:\nfailed to process image img1#1: failed to pull image " +
                remote(std::string("img1-") + kImageArch + ":1") + ": exit status 1, output: not found");
  EXPECT_LE(runner_.maxInFlight(), kMaxConcurrentImages);
  EXPECT_GE(runner_.maxInFlight(), 2);  // the images really ran side by side
  int pulls = 0, pushes = 0;
  for (const auto& line : runner_.commandLines()) {
    pulls += line.starts_with("docker pull ");
    pushes += line.starts_with("docker push ");
  }
  EXPECT_EQ(pulls, 7);
  EXPECT_EQ(pushes, 6);
}

TEST_F(ImageOnlineTest, EveryFailureIsListedOnItsOwnLine) {
  config_.Download.Images = std::vector<std::string>{"good#1", "bad", "worse#1#2"};
  auto s = manager().PullOnlineImages();
  ASSERT_FALSE(s);
  const std::string& msg = s.error().message();
  EXPECT_TRUE(msg.starts_with("failed to process some images:\n")) << msg;
  EXPECT_THAT(msg, HasSubstr("\nfailed to process image bad: failed to parse image name: invalid image name format: "
                             "bad, expected format: name#tag"));
  EXPECT_THAT(msg, HasSubstr("\nfailed to process image worse#1#2: failed to parse image name: invalid image name "
                             "format: worse#1#2, expected format: name#tag"));
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 2);
  EXPECT_THAT(msg, Not(HasSubstr("good#1")));
}

TEST_F(ImageOnlineTest, SuccessfulRunLogsCompletionAndNeverThePassword) {
  config_.Download.Images = std::vector<std::string>{"mysql#8.0.37", "nginx#1.26-alpine"};
  ASSERT_TRUE(manager().PullOnlineImages());
  EXPECT_EQ(runner_.calls().size(), 7u);  // login, then pull, tag and push twice
  const auto messages = logger_->messages();
  EXPECT_EQ(messages.back(), "Successfully completed all image downloads");
  for (const auto& m : messages) EXPECT_THAT(m, Not(HasSubstr("s3cret-Pa55")));
  for (const auto& c : runner_.calls()) {
    for (const auto& a : c.args) EXPECT_THAT(a, Not(HasSubstr("s3cret-Pa55")));
  }
}

}  // namespace
}  // namespace kv::core
