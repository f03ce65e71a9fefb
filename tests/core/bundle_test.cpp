// Making the offline bundle against real servers on loopback: nginx as the
// mirror, a remote registry with htpasswd authentication holding
// per-architecture images and a multi-architecture list, and two local
// registries that an offline install of the bundle and an online install
// fill, to be compared. No engine: `docker load` of the archives is checked
// in the sandbox tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/core/bundle.hpp"
#include "internal/core/bundle_manifest.hpp"
#include "internal/core/bundle_verify.hpp"
#include "internal/core/images_offline.hpp"
#include "internal/core/images_online.hpp"
#include "internal/pkg/downloader/record.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/registry/archive.hpp"
#include "internal/pkg/registry/archive_image.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "tests/pkg/downloader/servers.hpp"
#include "tests/support/configs.hpp"
#include "tests/support/image_fixtures.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_http.hpp"
#include "tests/support/servers.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kUser = "bundler";
const std::string kPassword = "Bundle-Pa55";
const std::string kNamespace = "pellomar";
// Left is the name the bundle folder, the mirror folders and the checksum keys use, right is the
// suffix image names carry. A bundle for aarch64 therefore takes its programs from /aarch64/ on
// the mirror and the image kv-app-arm64 from the registry.
const std::map<std::string, std::string> kArchMapping{{"x86_64", "amd64"}, {"aarch64", "arm64"}};
// Served by the mirror under each architecture's folder. The version in the first name has to
// agree with the Docker.Version that SetUp configures, or the creator would ask for a file the
// mirror does not have.
const std::vector<std::string> kPrograms{"docker-28.0.0.tgz", "docker-compose", "registry", "jq"};

// The two servers and the published images live for the whole suite, while the output folder, the
// config and the captured text are new for each test. The mirror's access log therefore grows from
// test to test, and a test that reads it must first note where its own part begins.
class BundleTest : public ::testing::Test {
 protected:
  // The registry must be up before publishAll, which pushes through remote(). A failed assertion
  // returns from this function alone: if the registry does not start, both pointers stay null and
  // SetUp skips each test instead of dereferencing them.
  static void SetUpTestSuite() {
    auto remote = ts::Registry::Start({.user = kUser, .password = kPassword});
    ASSERT_TRUE(remote) << remote.error().message();
    remote_ = std::move(*remote);
    mirror_ = std::make_unique<downloader::testing::Nginx>(0);
    ASSERT_TRUE(mirror_->running()) << mirror_->startError();
    publishAll();
  }
  static void TearDownTestSuite() {
    remote_.reset();
    mirror_.reset();
  }

  // Makes a new client on each call, so it may only be called once remote_ is set. It talks plain
  // HTTP and logs in with the pair the registry was started with.
  static registry::Client remote() { return registry::Client("http://" + remote_->address(), {kUser, kPassword}); }

  // kv-app-<arch>:1 for both architectures, each its own image, and
  // kv-multi-<arch>:1 as a list of an amd64 and an arm64 image.
  static void publishAll() {
    // The loop variable is a std::string, not auto, so that "app-" + arch joins strings rather
    // than adding to a pointer.
    for (const std::string arch : {"amd64", "arm64"}) {
      auto m =
          ts::PublishImage(remote(), kNamespace + "/kv-app-" + arch, "1", ts::MakeTestImage("app-" + arch, 2, arch));
      ASSERT_TRUE(m) << m.error().message();
      // The digest the registry holds for the image is the yardstick: a bundle that repacked the
      // image with another manifest would no longer match it.
      apps_[arch] = m->digest;
      nlohmann::json list = {
          {"schemaVersion", 2}, {"mediaType", registry::kDockerManifestList}, {"manifests", nlohmann::json::array()}};
      for (const std::string entry : {"amd64", "arm64"}) {
        // A list refers to its entries by digest, so each image is pushed first, under a tag of
        // its own. The test image's name holds both the repository's and the entry's architecture,
        // which makes all four images differ, and a wrong choice shows up as a wrong digest.
        auto e = ts::PublishImage(remote(), kNamespace + "/kv-multi-" + arch, "only-" + entry,
                                  ts::MakeTestImage("multi-" + arch + "-" + entry, 1, entry));
        ASSERT_TRUE(e) << e.error().message();
        // Only the entry of the repository's own architecture is remembered. For kv-multi-arm64
        // that is the arm64 image, and neither the amd64 entry nor the list itself would match it.
        if (entry == arch) multis_[arch] = e->digest;
        list["manifests"].push_back({{"mediaType", registry::kDockerManifest},
                                     {"size", e->bytes.size()},
                                     {"digest", e->digest},
                                     {"platform", {{"os", "linux"}, {"architecture", entry}}}});
      }
      ASSERT_TRUE(remote().PutManifest(kNamespace + "/kv-multi-" + arch, "1",
                                       {registry::kDockerManifestList, list.dump(), ""}));
    }
  }

  void SetUp() override {
    if (!remote_ || !mirror_) GTEST_SKIP() << "servers did not start";
    auto dir = ts::TempDir::Create("kv-bundle");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
    config_ = kv::testing::withRegistryPort(5000);
    config_.Docker.Version = "28.0.0";
    config_.Registry.DownloadURL = mirror_->url("");
    config_.Download.RegistryHost = remote_->address();
    config_.Download.RegistryNamespace = kNamespace;
    config_.Download.RegistryUsername = kUser;
    config_.Download.RegistryPassword = kPassword;
    // Written as name#tag without an architecture. For an aarch64 bundle kv-app#1 becomes
    // repository kv-app-arm64, tag 1, and the archive images/kv-app-arm64#1.
    config_.Download.Images = std::vector<std::string>{"kv-app#1", "kv-multi#1"};
    // The mirror's root is shared by the suite, but each test writes the same bytes again, so no
    // test depends on an earlier one. Only the checksums belong to the test's own config and may
    // be edited by it.
    for (const std::string arch : {"x86_64", "aarch64"}) {
      fs::create_directories(mirror_->root() + "/" + arch);
      for (const auto& p : kPrograms) {
        // The architecture is part of the content, so a program taken from the wrong mirror folder
        // differs in its bytes and in its checksum.
        const std::string content = p + " for " + arch + "\n";
        downloader::testing::writeFile(mirror_->root() + "/" + arch + "/" + p, content);
        // The key is the path below the mirror's root, such as aarch64/jq, and the value is the
        // MD5 of the very bytes served there.
        config_.Download.Checksums[arch + "/" + p] = downloader::md5Hex(content);
      }
    }
  }

  // Clears the captured text first, so out_ holds the output of the last run only. The creator is
  // new on each call, so whatever a second run knows about the first it must have found on disk.
  // Changes to config_ have to be made before the call.
  Status create(const std::string& arch) {
    out_.str("");
    return BundleCreator(config_, logger_, kArchMapping, output_).CreateBundle(arch, dir_->path());
  }
  // The manifest digest the archive carries.
  static std::string archivedManifest(const std::string& path) {
    // On failure this returns the reason in place of a digest, so the EXPECT_EQ of the caller
    // fails and prints it. An archive with two images, or one that does not keep the original
    // manifest, counts as a failure too.
    auto archive = registry::ImageArchive::Open(path);
    if (!archive) return archive.error().message();
    auto images = registry::ReadArchiveImages(*archive, "");
    if (!images || images->size() != 1 || !(*images)[0].original) return "no single image";
    return (*images)[0].original->digest;
  }

  static inline std::unique_ptr<ts::Registry> remote_;
  static inline std::unique_ptr<downloader::testing::Nginx> mirror_;
  // Keyed by amd64 and arm64, not by the folder names x86_64 and aarch64.
  static inline std::map<std::string, std::string> apps_, multis_;  // arch -> manifest digest
  std::optional<ts::TempDir> dir_;
  config::Config config_;
  std::shared_ptr<kv::testing::RecordingLogger> logger_ = std::make_shared<kv::testing::RecordingLogger>();
  // The order of these three matters: members are initialised as declared, sink_ refers to out_
  // and output_ to sink_. Both streams of the output go to the one sink, so out_ receives them
  // together.
  std::ostringstream out_;
  output::StreamSink sink_{out_};
  output::Output output_{sink_, sink_, {}};
};

TEST_F(BundleTest, AnArm64BundleHoldsTheArm64ProgramsAndImagesWithEveryFileSummed) {
  auto s = create("aarch64");
  ASSERT_TRUE(s) << s.error().message();
  const std::string dir = *dir_ / "aarch64";
  for (const auto& p : kPrograms) {
    EXPECT_EQ(downloader::testing::readFile(dir + "/" + p), p + " for aarch64\n");
  }
  EXPECT_EQ(archivedManifest(dir + "/images/kv-app-arm64#1"), apps_["arm64"]);
  EXPECT_EQ(archivedManifest(dir + "/images/kv-multi-arm64#1"), multis_["arm64"]);  // the list's arm64 entry

  const auto sums = kv::utils::ReadSha256Sums(dir + "/SHA256SUMS");
  std::vector<std::string> listed;
  // An empty result would pass this loop without a single check. The exact list of names below
  // rules that out, and also shows that the sums name neither themselves nor the manifest.
  for (const auto& [name, digest] : sums) {
    listed.push_back(name);
    EXPECT_EQ(utils::Sha256File(dir + "/" + name).value_or(""), digest) << name;
  }
  EXPECT_THAT(listed, ElementsAre("docker-28.0.0.tgz", "docker-compose", "images/kv-app-arm64#1",
                                  "images/kv-multi-arm64#1", "jq", "registry"));
}

// The manifest names each image with the digest the remote registry served
// for it, and --sign signs it with a key checked before anything is fetched.
TEST_F(BundleTest, TheManifestCarriesEachImagesDigestAndIsSignedWhenAsked) {
  ASSERT_TRUE(WriteKeyPair(*dir_ / "release"));
  out_.str("");
  // WriteKeyPair leaves the private key in release and the public one in release.pub. Naming the
  // second must end the run before any image is saved, which the missing archive below shows.
  ASSERT_FALSE(BundleCreator(config_, logger_, kArchMapping, output_)
                   .CreateBundle("x86_64", dir_->path(), *dir_ / "release.pub"))
      << "a public key cannot sign";
  EXPECT_FALSE(fs::exists(*dir_ / "x86_64/images/kv-app-amd64#1")) << "fetched before the key was checked";

  // Runs into the same output folder as the refused attempt, so that attempt must not have left
  // anything that stops this one.
  auto s =
      BundleCreator(config_, logger_, kArchMapping, output_).CreateBundle("x86_64", dir_->path(), *dir_ / "release");
  ASSERT_TRUE(s) << s.error().message();
  const std::string dir = *dir_ / "x86_64";
  auto manifest = ParseManifest(downloader::testing::readFile(dir + "/" + kManifestFile));
  ASSERT_TRUE(manifest) << manifest.error().message();
  std::map<std::string, std::string> digests;
  for (const auto& image : manifest->images) digests[image.file] = image.manifestDigest;
  EXPECT_EQ(digests["images/kv-app-amd64#1"], apps_["amd64"]);
  EXPECT_EQ(digests["images/kv-multi-amd64#1"], multis_["amd64"]);
  EXPECT_EQ(manifest->arch, "x86_64");

  VerifyOptions o;
  // With Always a missing signature is a problem in itself, so a run that quietly did not sign
  // cannot pass here.
  o.mode = VerifyMode::Always;
  auto keys = LoadTrustedKeys("", {*dir_ / "release.pub"});
  ASSERT_TRUE(keys);
  o.keys = *keys;
  const BundleTrust trust = VerifyBundle(dir, "x86_64", o);
  EXPECT_TRUE(trust.ok()) << (trust.problems.empty() ? "" : trust.problems.front());
  EXPECT_TRUE(trust.signatureValid);
}

TEST_F(BundleTest, ASecondRunFetchesOnlyWhatIsMissingOrWrong) {
  ASSERT_TRUE(create("x86_64"));
  const std::string dir = *dir_ / "x86_64";
  // One program damaged, one image archive cut short, one program gone.
  downloader::testing::writeFile(dir + "/jq", "tampered\n");
  // The archive keeps its name but loses half its bytes, so a check for mere existence would take
  // it as up to date.
  fs::resize_file(dir + "/images/kv-app-amd64#1", fs::file_size(dir + "/images/kv-app-amd64#1") / 2);
  fs::remove(dir + "/registry");
  // The log already holds the requests of the first run and of earlier tests, so only lines from
  // this index on belong to the second run.
  const auto before = mirror_->accessLog().size();

  auto s = create("x86_64");
  ASSERT_TRUE(s) << s.error().message();
  const std::string printed = out_.str();
  EXPECT_THAT(printed, HasSubstr("docker-compose: up to date"));
  EXPECT_THAT(printed, HasSubstr("images/kv-multi-amd64#1: up to date"));
  EXPECT_THAT(printed, HasSubstr("images/kv-app-amd64#1: saved"));
  EXPECT_THAT(printed, HasSubstr("jq: downloaded"));
  std::vector<std::string> fetched;
  const auto log = mirror_->accessLog();
  for (auto i = before; i < log.size(); ++i) {
    // Cuts out the path between the method and the next blank: in a line starting "GET /x86_64/jq
    // " that blank is at index 14, and 14 - 4 = 10 characters remain. Requests with other methods
    // are passed over, as they fetch no content.
    if (log[i].starts_with("GET ")) fetched.push_back(log[i].substr(4, log[i].find(' ', 4) - 4));
  }
  // The order of the downloads is not part of the check, and one file may take more than one GET.
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(fetched.begin(), fetched.end());
  fetched.erase(std::unique(fetched.begin(), fetched.end()), fetched.end());
  EXPECT_THAT(fetched, ElementsAre("/x86_64/jq", "/x86_64/registry"));
  EXPECT_EQ(downloader::testing::readFile(dir + "/jq"), "jq for x86_64\n");
  EXPECT_EQ(archivedManifest(dir + "/images/kv-app-amd64#1"), apps_["amd64"]);
  for (const auto& [name, digest] : kv::utils::ReadSha256Sums(dir + "/SHA256SUMS")) {
    EXPECT_EQ(utils::Sha256File(dir + "/" + name).value_or(""), digest) << name;
  }
}

TEST_F(BundleTest, FailuresAreListedAndNoSumsAreWritten) {
  // Two independent faults, an image the registry does not have and a program without a checksum.
  // Both must be in the message, so the run has to go on after the first one.
  config_.Download.Images = std::vector<std::string>{"kv-app#1", "kv-ghost#1"};
  config_.Download.Checksums.erase("aarch64/jq");
  auto s = create("aarch64");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("failed to fetch:\n"));
  // The leading newline pins the name to the start of a line. It also fits the first entry, since
  // the heading ends with one.
  EXPECT_THAT(s.error().message(), HasSubstr("\njq: "));
  EXPECT_THAT(s.error().message(), HasSubstr("\nkv-ghost#1: "));
  EXPECT_FALSE(fs::exists(*dir_ / "aarch64/SHA256SUMS"));
  // armv7 has no entry in kArchMapping, so it is refused.
  EXPECT_FALSE(create("armv7"));
}

// A registry that stalls in the middle of a layer: the archive being
// written is never in the images folder, so a run cut short there leaves
// nothing an offline install would read; and a second run into the same
// output, while the first works, fails at once naming it.
TEST_F(BundleTest, ARunCutShortOrRunTwiceLeavesTheImagesFolderWhole) {
  // The image is put together by hand here, because the scripted server below stands in for the
  // registry and needs the exact manifest, config and compressed layer to serve.
  const ts::TestImage img = ts::MakeTestImage("stall", 1);
  const std::string layer = ts::Gzip(img.layers[0]);
  const registry::Descriptor config{registry::kDockerConfig, img.configDigest(),
                                    static_cast<std::int64_t>(img.config.size())};
  const registry::Descriptor layerDesc{registry::kDockerLayerGzip, utils::Sha256Digest(layer),
                                       static_cast<std::int64_t>(layer.size())};
  const std::string manifest = registry::BuildManifest(config, {layerDesc});
  const std::string repo = "/v2/" + kNamespace + "/kv-stall-amd64/";
  const std::string out = dir_->path();
  // Each run gets its own stream, as the two work at the same time and a shared std::ostringstream
  // would be a data race.
  std::ostringstream firstText, secondText;
  output::StreamSink firstSink(firstText), secondSink(secondText);
  output::Output firstOut(firstSink, firstSink, {}), secondOut(secondSink, secondSink, {});
  // Written by the second thread and read by the test. The thread stores the result before it sets
  // secondDone, so once the flag is seen as true the result is complete.
  std::optional<Status> second;
  std::atomic<bool> secondDone{false};
  // Locals are destroyed in reverse order, so the server declared after this goes first, which
  // ends the stalled transfer, and only then are the threads joined. Declared the other way round,
  // the join would wait for a transfer still held open. What the threads refer to is declared
  // above, and so outlives them.
  std::vector<std::jthread> runs;  // joined once the registry below has stopped stalling
  ts::ScriptedHttp stalling([&](const ts::ScriptedRequest& r) -> ts::ScriptedReply {
    if (r.path == repo + "manifests/1") return ts::JsonReply(200, manifest);
    if (r.path == repo + "blobs/" + config.digest) return ts::JsonReply(200, img.config);
    if (r.path == repo + "blobs/" + layerDesc.digest) {
      // The header promises the whole layer and the body brings half of it, so the client keeps
      // waiting for the rest with its archive still open.
      return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", layer.size()),
              layer.substr(0, layer.size() / 2), false, true};
    }
    return ts::JsonReply(404, R"({"errors":[{"code":"NOT_FOUND","message":"scripted"}]})");
  });
  // Both changes are made before the first thread starts, because the threads read config_ without
  // a lock.
  config_.Download.RegistryHost = stalling.hostPort();
  config_.Download.Images = std::vector<std::string>{"kv-stall#1"};
  // Finds the half-written archive wherever it lies below the output folder. The run changes the
  // tree during the walk, so errors go to the error code and end the search quietly, and the next
  // poll starts afresh.
  auto partial = [&out]() -> std::string {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "kv-stall-amd64#1.partial") return it->path().string();
    }
    return "";
  };
  runs.emplace_back([&] { (void)BundleCreator(config_, logger_, kArchMapping, firstOut).CreateBundle("x86_64", out); });
  // Once the partial file exists, the first run has begun the archive and cannot finish it, which
  // is the state the checks below need.
  ASSERT_TRUE(ts::WaitUntil([&] { return !partial().empty(); }, std::chrono::seconds(30)));

  // Cut short here: the images folder holds nothing, and an install reads it.
  EXPECT_THAT(partial(), StartsWith(out + "/.korvanta-work/"));
  EXPECT_TRUE(fs::is_empty(out + "/x86_64/images"));
  // An empty images folder is no error for the offline install, so the half-written archive
  // neither breaks it nor gets loaded.
  auto loaded = ImageOfflineManager(config_, logger_, {}).LoadOfflineImages(out + "/x86_64/images");
  EXPECT_TRUE(loaded) << loaded.error().message();

  runs.emplace_back([&] {
    second = BundleCreator(config_, logger_, kArchMapping, secondOut).CreateBundle("x86_64", out);
    secondDone = true;
  });
  // The first run never finishes by itself here, so a second one that waited for its lock instead
  // of failing would use up the 30 seconds.
  ASSERT_TRUE(ts::WaitUntil([&] { return secondDone.load(); }, std::chrono::seconds(30)))
      << "the second run did not stop at the first one's lock";
  ASSERT_FALSE(*second);
  // Both runs are threads of this process, so the pid named is the test's own. The lock therefore
  // has to keep out a second run within one process as well, not only another process.
  EXPECT_THAT(second->error().message(), HasSubstr("another korvanta command is writing a bundle into " + out +
                                                   ": \"bundle create\" (pid " + std::to_string(::getpid()) + ")"));
}

// The bundle loaded offline and the same images copied online leave the
// same repositories, tags and manifests (so the same layer digests).
TEST_F(BundleTest, OfflineInstallOfTheBundleAndOnlineInstallGiveTheSameRegistry) {
  // The images are those of the architecture this build installs for, so the bundle folder is
  // chosen to match: arm64 gives aarch64, anything else x86_64.
  const std::string arch = kImageArch;
  const std::string archDir = arch == "arm64" ? "aarch64" : "x86_64";
  ASSERT_TRUE(create(archDir));
  auto offlineRegistry = ts::Registry::Start();
  auto onlineRegistry = ts::Registry::Start();
  ASSERT_TRUE(offlineRegistry && onlineRegistry);

  // The two configs are copies that differ only in the port of the registry to fill, so a
  // difference in the result comes from the way of installing.
  config::Config offline = config_;
  offline.Registry.Port = (*offlineRegistry)->port();
  auto loaded = ImageOfflineManager(offline, logger_, {}).LoadOfflineImages(*dir_ / archDir + "/images");
  ASSERT_TRUE(loaded) << loaded.error().message();
  config::Config online = config_;
  online.Registry.Port = (*onlineRegistry)->port();
  auto pulled = ImageOnlineManager(online, logger_, kArchMapping).PullOnlineImages();
  ASSERT_TRUE(pulled) << pulled.error().message();

  const auto catalog = (*offlineRegistry)->Catalog();
  ASSERT_TRUE(catalog);
  // The repositories lose the pellomar namespace they have in the remote registry, in both ways of
  // installing.
  EXPECT_THAT(*catalog, ElementsAre("kv-app-" + arch, "kv-multi-" + arch));
  // A failed catalog call turns into an empty list, which shows up as a mismatch rather than an
  // access to a missing value.
  EXPECT_THAT((*onlineRegistry)->Catalog().value_or(std::vector<std::string>{}), ElementsAreArray(*catalog));
  for (const auto& repo : *catalog) {
    EXPECT_THAT((*offlineRegistry)->Tags(repo).value_or(std::vector<std::string>{}), ElementsAre("1"));
    auto a = registry::Client("http://" + (*offlineRegistry)->address()).GetManifest(repo, "1");
    auto b = registry::Client("http://" + (*onlineRegistry)->address()).GetManifest(repo, "1");
    ASSERT_TRUE(a && b) << repo;
    EXPECT_EQ(a->digest, b->digest) << repo;
  }
}

}  // namespace
}  // namespace kv::core
