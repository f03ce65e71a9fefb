// The registry client and both image components against the real registry
// program on loopback, without an engine: a local registry (where the
// components push) and a remote one with htpasswd authentication. Images
// are made here (tests/support/image_fixtures), each with its own content.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/core/images_offline.hpp"
#include "internal/core/images_online.hpp"
#include "internal/pkg/registry/client.hpp"
#include "internal/pkg/registry/manifest.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "tests/support/configs.hpp"
#include "tests/pkg/downloader/servers.hpp"
#include "tests/support/image_fixtures.hpp"
#include "tests/support/registry_token.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/servers.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using kv::testing::RecordingLogger;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const std::string kUser = "deployer";
// The space and the quotes have to survive both the registry's password file and the login.
// Messages are searched for "Pa55", which the wrong passwords used below contain as well.
const std::string kPassword = "Remote-Pa55 'quoted'";
const std::string kNamespace = "pellomar";
// Archive name to the repository the saved image carries; the local registry gets the archive's
// name.
const std::map<std::string, std::string> kImageMapping{{"nginx", "nginxinc/nginx-unprivileged"}};

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two registries run for a whole suite, while the folder, config and logger are new for each test.
// What one test pushes is still there for the next, so tests use repository names of their own; a
// new test must do the same, above all where it expects a tag to be absent.
class RegistriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The access log is what uploadsStarted counts in.
    auto local = ts::Registry::Start({.accessLog = true});
    ASSERT_TRUE(local) << local.error().message();
    local_ = std::move(*local);
    auto remote = ts::Registry::Start({.user = kUser, .password = kPassword});
    ASSERT_TRUE(remote) << remote.error().message();
    remote_ = std::move(*remote);
  }
  // The pointers belong to this base class and are shared by the suites derived from it, so each
  // suite stops its registries before the next one starts new ones.
  static void TearDownTestSuite() {
    local_.reset();
    remote_.reset();
  }
  void SetUp() override {
    // A failed ASSERT in SetUpTestSuite just leaves that function, with one or both pointers still
    // null. Skipping here keeps the lines below from dereferencing them.
    if (!local_ || !remote_) GTEST_SKIP() << "registries did not start";
    auto dir = ts::TempDir::Create("kv-registry");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
    config_ = kv::testing::withRegistryPort(local_->port());
  }

  static registry::Client localClient() { return registry::Client("http://" + local_->address()); }
  static registry::Client remoteClient() {
    return registry::Client("http://" + remote_->address(), {kUser, kPassword});
  }
  // The manifest the local registry serves for repository:tag ("" if none).
  static std::string localManifest(const std::string& repository, const std::string& tag) {
    auto m = localClient().GetManifest(repository, tag);
    // Any failed request reads as "", not just an absent tag.
    return m ? m->bytes : "";
  }
  // Uploads are the only POSTs a push makes.
  static size_t uploadsStarted() { return count(ts::TailFile(local_->logPath(), 1000000), "\"POST /v2/"); }

  static inline std::unique_ptr<ts::Registry> local_, remote_;
  // Optional because the folder is made in SetUp, where a failure can be reported and end the
  // test.
  std::optional<ts::TempDir> dir_;
  config::Config config_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

// ---------------------------------------------------------------------------
// The client.

using RegistryClientTest = RegistriesTest;

// With a chunk size of 1000 the 3500 bytes need four pieces, three full ones and one of 500. The
// digest covers the whole blob, so a lost, repeated or swapped piece would change it.
TEST_F(RegistryClientTest, ABlobGoesUpInChunksAndComesBackWhole) {
  const registry::Client client("http://" + remote_->address(), {kUser, kPassword}, /*chunkSize=*/1000);
  std::string blob;
  // The alphabet's 26 letters do not divide 1000, so the pieces differ: they begin at letters 0,
  // 12, 24 and 10 of the pattern. Equal pieces could be swapped unnoticed.
  for (int i = 0; i < 3500; ++i) blob += static_cast<char>('a' + i % 26);
  const std::string digest = utils::Sha256Digest(blob);
  // The fallback is the answer the test does not want, so a request that fails also fails the
  // check. The same holds for value_or(false) under EXPECT_TRUE below.
  ASSERT_FALSE(client.HasBlob("kv/chunks", digest).value_or(true));

  auto upload = client.StartUpload("kv/chunks");
  ASSERT_TRUE(upload) << upload.error().message();
  ASSERT_TRUE((*upload)->write(blob.data(), blob.size()));
  auto done = (*upload)->finish(digest);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, digest);
  EXPECT_TRUE(client.HasBlob("kv/chunks", digest).value_or(false));

  std::string back;
  // The blob may arrive in several calls, so the bytes are appended. The empty Status reports
  // success for the piece.
  auto got = client.GetBlob("kv/chunks", digest, [&](const char* d, size_t n) -> Status {
    back.append(d, n);
    return {};
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(back, blob);
}

// The digest is given when the upload is finished, after the bytes have gone out, so a mismatch
// shows up at the end and the upload must then leave nothing behind.
TEST_F(RegistryClientTest, BytesThatDoNotMatchTheExpectedDigestAreNeverCommitted) {
  const registry::Client client = remoteClient();
  const std::string claimed = utils::Sha256Digest("what it should have been");
  auto upload = client.StartUpload("kv/wrong");
  ASSERT_TRUE(upload) << upload.error().message();
  ASSERT_TRUE((*upload)->write("something else", 14));
  auto done = (*upload)->finish(claimed);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), HasSubstr("does not match the expected " + claimed));
  EXPECT_FALSE(client.HasBlob("kv/wrong", claimed).value_or(true));
  // The bytes must not have been kept under their real digest either.
  EXPECT_FALSE(client.HasBlob("kv/wrong", utils::Sha256Digest("something else")).value_or(true));
}

TEST_F(RegistryClientTest, CredentialsAreAskedForAndAWrongPasswordIsNamedWithoutIt) {
  EXPECT_TRUE(remoteClient().Ping());
  // Shares "Pa55" with the right password, so the search below would find either one in the
  // message.
  auto wrong = registry::Client("http://" + remote_->address(), {kUser, "Wrong-Pa55"}).Ping();
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), Not(HasSubstr("Pa55")));
  // With no credentials at all the error says so, which sets this case apart from a refused
  // password.
  auto none = registry::Client("http://" + remote_->address()).GetManifest("kv/any", "1");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("none is configured"));
}

TEST_F(RegistryClientTest, AManifestComesBackByteForByteUnderItsDigest) {
  const auto img = ts::MakeTestImage("client-manifest");
  auto put = ts::PublishImage(remoteClient(), "kv/manifest", "1", img);
  ASSERT_TRUE(put) << put.error().message();
  // A manifest's digest is taken over its exact bytes, so parsing it and writing it out again
  // could change the digest. Asking by tag and by digest must give the same bytes.
  for (const std::string ref : {std::string("1"), put->digest}) {
    SCOPED_TRACE(ref);
    auto got = remoteClient().GetManifest("kv/manifest", ref);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->bytes, put->bytes);
    EXPECT_EQ(got->digest, put->digest);
    EXPECT_EQ(got->mediaType, registry::kDockerManifest);
  }
}

// A registry with token authentication, as public registries have it: the
// challenge's realm is a token file nginx serves, signed with a key the
// registry trusts.
TEST(RegistryBearerTest, ATokenFromTheChallengesRealmOpensTheRegistry) {
  auto dir = ts::TempDir::Create("kv-token");
  ASSERT_TRUE(dir);
  // The file token.pem serves twice: the issuer is created with it here, and the registry is given
  // it below as its rootcertbundle, which is what makes it accept the issuer's signature.
  auto issuer = ts::TokenIssuer::Create(*dir / "token.pem");
  ASSERT_TRUE(issuer) << issuer.error().message();
  // The order matters: the realm's URL goes into the registry's configuration, so nginx has to run
  // before the registry starts.
  downloader::testing::Nginx realm(0);
  ASSERT_TRUE(realm.running()) << realm.startError();
  // Issuer and service have to equal those in the registry's configuration below, and the token
  // has to cover kv/bearer, the repository pushed to. Otherwise the registry refuses it.
  auto token = issuer->Token("kv-issuer", "kv-registry", {"kv/bearer"});
  ASSERT_TRUE(token) << token.error().message();
  // The client reads the token from a JSON answer, so the static file has the form {"token":
  // "..."}.
  downloader::testing::writeFile(realm.root() + "/token", nlohmann::json{{"token", *token}}.dump());
  // This text is YAML, where the leading spaces set the nesting; the three keys have to stay below
  // token.
  auto registry = ts::Registry::Start({.auth = "  token:\n    realm: " + realm.url("/token") +
                                               "\n    service: kv-registry\n    issuer: kv-issuer\n"
                                               "    rootcertbundle: " +
                                               (*dir / "token.pem") + "\n"});
  ASSERT_TRUE(registry) << registry.error().message();

  const registry::Client client("http://" + (*registry)->address(), {kUser, kPassword});
  auto pushed = ts::PublishImage(client, "kv/bearer", "1", ts::MakeTestImage("bearer"));
  ASSERT_TRUE(pushed) << pushed.error().message();
  auto back = client.GetManifest("kv/bearer", "1");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->digest, pushed->digest);
  // One token per scope, kept for every later request: one to push, one to pull.
  EXPECT_THAT(realm.accessLog(), ElementsAre("GET /token - 200", "GET /token - 200"));
}

// ---------------------------------------------------------------------------
// Offline: archives straight into the local registry.

class DirectLoadTest : public RegistriesTest {
 protected:
  // Makes the folder on each call. A test can therefore write fs::remove_all(archives()) and the
  // next call brings the folder back empty.
  std::string archives() {
    const std::string dir = *dir_ / "images";
    fs::create_directories(dir);
    return dir;
  }
  void save(const std::string& fileName, const ts::TestImage& img, const std::vector<std::string>& tags,
            const std::string& manifestJson = "") {
    auto s = ts::WriteDockerSave(archives() + "/" + fileName, img, tags, manifestJson);
    // A failed ASSERT in a helper returns from the helper alone; the test is marked as failed but
    // goes on.
    ASSERT_TRUE(s) << s.error().message();
  }
  // With expected, as after a bundle verified: only what its manifest names.
  Status load(std::optional<std::map<std::string, ExpectedImage>> expected = std::nullopt) {
    // Each load gets a new manager, so nothing one manager has remembered can help the next. A
    // second load that uploads nothing must have learnt from the registry what is there.
    ImageOfflineManager offline(config_, logger_, kImageMapping);
    // Without this call the archives are not held to a list. An empty map would be another matter,
    // since an archive that the list does not name is refused.
    if (expected) offline.SetExpectedImages(std::move(*expected));
    offline.SetImageProgress([this](const std::string& line) { progress_.push_back(line); });
    return offline.LoadOfflineImages(archives());
  }
  std::vector<std::string> progress_;  // the load's line for each image
  // The digests of the layers that repository:tag's manifest names.
  std::vector<std::string> layerDigests(const std::string& repository, const std::string& tag) {
    // A missing or unreadable manifest gives an empty list, which differs from the non-empty lists
    // it is compared with.
    auto m = registry::ParseImageManifest(localManifest(repository, tag));
    std::vector<std::string> out;
    if (m) {
      for (const auto& l : m->layers) out.push_back(l.digest);
    }
    return out;
  }
};

TEST_F(DirectLoadTest, EachArchiveIsPushedUnderItsFileNameWithTheSavedConfigAndLayers) {
  const auto api = ts::MakeTestImage("direct-api", 3);
  const auto web = ts::MakeTestImage("direct-web");
  save("kv-api#2.0", api, {"kv-api:2.0"});
  // The nginx archive holds the unprivileged image.
  save("nginx#1.26-alpine", web, {"nginxinc/nginx-unprivileged:1.26-alpine"});
  fs::create_directory(archives() + "/checksums");  // folders are not archives

  // Archives may finish in either order, so the patterns below accept 1 or 2 as the count and the
  // lines in any order. The total of 2 shows that the checksums folder was not counted.
  ASSERT_TRUE(load());
  // One line each, as it finished.
  EXPECT_THAT(progress_,
              UnorderedElementsAre(MatchesRegex("Loading image kv-api#2\\.0 \\([12]/2\\)… done, [0-9]+\\.[0-9] s"),
                                   MatchesRegex("Loading image nginx#1\\.26-alpine \\([12]/2\\)… done, [0-9.]+ s")));
  auto m = registry::ParseImageManifest(localManifest("kv-api", "2.0"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->config.digest, api.configDigest());
  // A diff_id is the digest of a layer's uncompressed tar, while a manifest names the digest of
  // the bytes as stored. The two lists are equal here because plain layers are pushed as they are,
  // without compressing them.
  std::vector<std::string> diffIds;
  for (const auto& l : api.layers) diffIds.push_back(utils::Sha256Digest(l));
  EXPECT_EQ(layerDigests("kv-api", "2.0"), diffIds);
  // The repository comes from the file name nginx#1.26-alpine, although the archive's own tag says
  // nginxinc/nginx-unprivileged.
  auto nginx = registry::ParseImageManifest(localManifest("nginx", "1.26-alpine"));
  ASSERT_TRUE(nginx);
  EXPECT_EQ(nginx->config.digest, web.configDigest());
  EXPECT_THAT(logger_->messages(), Contains("Found loaded image: nginxinc/nginx-unprivileged:1.26-alpine"));
  EXPECT_THAT(logger_->messages(), Contains("Successfully tagged and pushed image kv-api:2.0"));
}

// What a verified bundle manifest names is what goes in: an archive changed
// since (another layer, another manifest) fails, and its tag is never put.
TEST_F(DirectLoadTest, AnArchiveThatIsNotWhatTheBundleManifestNamesIsNeverTagged) {
  const auto img = ts::MakeTestImage("held-to-manifest", 2);
  std::vector<std::string> diffIds;
  for (const auto& l : img.layers) diffIds.push_back(utils::Sha256Digest(l));
  // A well-formed digest that belongs to no part of this image.
  const std::string other = "sha256:" + std::string(64, '0');
  struct Case {
    const char* label;
    // The values in the cases are, in order, the image manifest's digest, the layers' digests and
    // the config's digest. The last case leaves the first one empty and still loads, so an empty
    // manifest digest is not compared.
    ExpectedImage expected;
    std::string error;  // "" when it loads
    // The file name under which the expected image is listed. The archive on disk is kv-held#1
    // throughout, so another name here leaves that archive unlisted.
    const char* listedAs = "kv-held#1";
  };
  const Case cases[] = {
      {"a layer it does not name", {"", {diffIds[0], other}}, "is not one the bundle's manifest lists"},
      {"another image manifest", {other, {}}, "but the bundle's manifest names sha256:0000"},
      {"another config", {"", {}, other}, "its config is " + img.configDigest()},
      {"an archive the manifest does not list", {}, "the bundle's manifest does not list it", "kv-other#1"},
      {"the layers and config it names", {"", diffIds, img.configDigest()}, ""},  // last: no tag put before
  };
  // The cases share one registry and one tag, so a case that loads leaves the tag behind. New
  // failing cases belong before the one that succeeds, or the check for an absent tag would find
  // its manifest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(archives());
    save("kv-held#1", img, {"kv-held:1"});
    auto s = load(std::map<std::string, ExpectedImage>{{c.listedAs, c.expected}});
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      EXPECT_EQ(layerDigests("kv-held", "1"), diffIds);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    // Being refused is not enough: the tag must be absent too, or a later pull would fetch an
    // image the list does not name.
    EXPECT_EQ(localManifest("kv-held", "1"), "");
  }
}

TEST_F(DirectLoadTest, ASecondLoadOfTheSameArchivesUploadsNothing) {
  save("kv-again#1", ts::MakeTestImage("direct-again", 3), {"kv-again:1"});
  ASSERT_TRUE(load());
  const int before = uploadsStarted();
  // Guards the comparison below. If the log recorded no uploads, both counts would be zero and
  // their equality would prove nothing.
  ASSERT_GT(before, 0u) << "the registry's log does not show uploads";
  ASSERT_TRUE(load());
  EXPECT_EQ(uploadsStarted(), before);
  // The second load still leaves the tag in place, and just the one.
  EXPECT_THAT(local_->Tags("kv-again").value_or(std::vector<std::string>{}), ElementsAre("1"));
}

TEST_F(DirectLoadTest, ABrokenArchiveIsNamedAndNothingIsTaggedFromIt) {
  // Each case writes the archive kv-broken#1 its own way.
  struct Case {
    std::string label, error;
    std::function<void(const std::string& path)> write;
  };
  // Returns a writer for one case. The path is copied into the inner lambda because the argument
  // of this call is gone by the time the loop runs the writer.
  auto manifestNaming = [this](const std::string& secondLayer) {
    return [this, secondLayer](const std::string& path) {
      const auto img = ts::MakeTestImage("broken-" + secondLayer);
      // substr(7) drops the "sha256:" prefix, as the config's entry is named by the bare hex
      // digits. The first layer path, 0/layer.tar, is a real entry, so the error has to come from
      // the second.
      const std::string manifest = nlohmann::json::array({{{"Config", img.configDigest().substr(7) + ".json"},
                                                           {"RepoTags", {"kv-broken:1"}},
                                                           {"Layers", {"0/layer.tar", secondLayer}}}})
                                       .dump();
      ASSERT_TRUE(ts::WriteDockerSave(path, img, {}, manifest));
    };
  };
  const Case cases[] = {
      {"layer cut short by the archive's end", "truncated",
       [](const std::string& path) {
         ts::TestImage img = ts::MakeTestImage("broken-cut");
         img.layers[1] += std::string(200000, 'x');  // the last entry, so the cut falls inside it
         ASSERT_TRUE(ts::WriteDockerSave(path, img, {"kv-broken:1"}));
         // The cut is smaller than the 200000 bytes added to the layer, so the entry's header and
         // part of its data remain and the end is missing.
         fs::resize_file(path, fs::file_size(path) - 150000);
       }},
      {"layer differs from its diff_id", "differs from the config's diff_id",
       [](const std::string& path) {
         ts::TestImage img = ts::MakeTestImage("broken-diffid");
         img.layers[1] = ts::TarOf({{"tampered", "not what the config says"}});  // the config keeps the old diff_id
         ASSERT_TRUE(ts::WriteDockerSave(path, img, {"kv-broken:1"}));
       }},
      {"manifest.json names a file outside the archive", "../../etc/passwd is outside the archive",
       manifestNaming("../../etc/passwd")},
      {"manifest.json names an absolute path", "/etc/passwd is outside the archive", manifestNaming("/etc/passwd")},
      {"manifest.json names a missing file", "9/layer.tar is not in the archive", manifestNaming("9/layer.tar")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(archives());
    c.write(archives() + "/kv-broken#1");
    auto s = load();
    ASSERT_FALSE(s);
    // The prefix names the archive and the step; the text that follows is the reason and differs
    // by case.
    EXPECT_THAT(s.error().message(), StartsWith("failed to load image kv-broken#1: "));
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    // No manifest was put under the tag, so a broken archive cannot be pulled as an image.
    EXPECT_EQ(localManifest("kv-broken", "1"), "");
  }
}

// What the engine's own load refuses is refused here too, naming the
// archive, before its tag is put: a pull of the tag would fail later.
TEST_F(DirectLoadTest, ArchivesTheEngineWouldRefuseAreRefusedBeforeTheirTag) {
  // A layer the registry holds already in the repository, from an archive of its own.
  const auto held = ts::MakeTestImage("strict-held", 1);
  save("kv-strict#0", held, {"kv-strict:0"});
  // After this load the repository holds the layer under heldDigest. The second case depends on
  // it: a load that just asked the registry whether the blob exists would hear yes, skip the
  // upload and miss that the archive's bytes differ.
  ASSERT_TRUE(load());
  const std::string heldDigest = utils::Sha256Digest(held.layers[0]);

  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string label, error;
    std::function<void(const std::string& path)> write;
  };
  const Case cases[] = {
      {"gzip layer without its trailer", "gzip stream ends before its trailer",
       [](const std::string& path) {
         ts::TestImage img = ts::MakeTestImage("strict-gzip", 1);  // the config keeps the plain layer's diff_id
         const std::string gz = ts::Gzip(img.layers[0]);
         // A gzip stream ends in eight bytes, a CRC-32 and the uncompressed length. Without them
         // the data still unpacks in full, so the loss shows only to a reader that insists on the
         // trailer.
         img.layers[0] = gz.substr(0, gz.size() - 8);
         ASSERT_TRUE(ts::WriteDockerSave(path, img, {"kv-strict:1"}));
       }},
      {"plain layer filed under a blob the registry holds", "it is filed under " + heldDigest,
       [&heldDigest](const std::string& path) {
         const ts::TestImage img = ts::MakeTestImage("strict-named", 1);
         // The entry is named by the digest of the held layer but filled below with a layer of
         // another image. The config is filed under its true digest, so the layer's name is the
         // one thing wrong.
         const std::string layer = "blobs/sha256/" + heldDigest.substr(7);
         const std::string config = "blobs/sha256/" + img.configDigest().substr(7);
         const auto manifest =
             nlohmann::json::array({{{"Config", config}, {"RepoTags", {"kv-strict:1"}}, {"Layers", {layer}}}});
         ASSERT_TRUE(ts::WriteTarFile(
             path, Entries{{layer, img.layers[0]}, {config, img.config}, {"manifest.json", manifest.dump()}}));
       }},
      {"xz layer: no registry media type names it", "is compressed with xz, which a registry cannot hand",
       [](const std::string& path) {
         ts::TestImage img = ts::MakeTestImage("strict-xz", 1);
         // Built from a list of characters because the magic ends in a zero byte, at which a plain
         // string literal would be cut off.
         const std::string xzMagic = {'\xfd', '7', 'z', 'X', 'Z', '\0'};  // what an xz stream starts with
         // What follows the magic is the plain layer, not xz data, so the refusal has to come from
         // the first bytes and not from unpacking.
         img.layers[0] = xzMagic + img.layers[0];
         ASSERT_TRUE(ts::WriteDockerSave(path, img, {"kv-strict:1"}));
       }},
      {"a tag listed for two images", "lists the tag kv-strict:1 for two images",
       [](const std::string& path) {
         Entries files;
         auto manifest = nlohmann::json::array();
         // Both images are complete and consistent; the shared tag is the only thing wrong. Taking
         // either one would be a silent choice between two different images.
         for (const std::string marker : {"strict-first", "strict-last"}) {
           const ts::TestImage img = ts::MakeTestImage(marker, 1);
           files.emplace_back(marker + "/layer.tar", img.layers[0]);
           files.emplace_back(marker + ".json", img.config);
           manifest.push_back(
               {{"Config", marker + ".json"}, {"RepoTags", {"kv-strict:1"}}, {"Layers", {marker + "/layer.tar"}}});
         }
         // Goes in after the entries it names, so a reader cannot count on meeting manifest.json
         // first.
         files.emplace_back("manifest.json", manifest.dump());
         ASSERT_TRUE(ts::WriteTarFile(path, files));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Also clears kv-strict#0, which the setup above left in the folder, so each load sees the
    // case's archive alone.
    fs::remove_all(archives());
    c.write(archives() + "/kv-strict#1");
    auto s = load();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith("failed to load image kv-strict#1: "));
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    // The repository exists by now, through kv-strict:0, so what is checked is the absence of tag
    // 1 and not of the repository.
    EXPECT_EQ(localManifest("kv-strict", "1"), "");
  }
}

// A registry whose disk filled while it committed a blob keeps a link it
// cannot read, and answers every request for the blob with HTTP 500. The
// next load sends the blob again, which writes the link anew.
TEST_F(DirectLoadTest, ABlobTheRegistryHoldsBrokenIsSentAgain) {
  const auto img = ts::MakeTestImage("broken-link", 2);
  save("kv-link#1", img, {"kv-link:1"});
  ASSERT_TRUE(load());
  // The layer is plain, so its digest is also the name of its blob in the registry.
  const std::string digest = utils::Sha256Digest(img.layers[1]);
  const std::string blobURL = "http://" + local_->address() + "/v2/kv-link/blobs/" + digest;
  // The registry keeps a small link file per repository and layer that holds the blob's digest;
  // the blob's data lies elsewhere in its storage. Emptying the link leaves the data whole but
  // makes the layer unreadable through this repository.
  const std::string link =
      local_->dataDir() + "/docker/registry/v2/repositories/kv-link/_layers/sha256/" + digest.substr(7) + "/link";
  // Stops with the path if the registry stores its links elsewhere, since the resize below would
  // then not touch the layer.
  ASSERT_TRUE(fs::is_regular_file(link)) << link;
  fs::resize_file(link, 0);  // what the full disk left
  // Confirms the starting point. Were the answer 200 or 404, the second load would be tested
  // against a sound or an absent blob instead of a broken one.
  ASSERT_EQ(ts::HttpGet(blobURL).status, 500) << "the registry does not show the broken blob";

  // To succeed, the load must not take the 500 as final when it asks for the blob, but upload it
  // as if it were absent.
  auto again = load();
  ASSERT_TRUE(again) << again.error().message();
  const auto back = ts::HttpGet(blobURL);
  EXPECT_EQ(back.status, 200);
  // Reads the layer through the repository again, which needs both the renewed link and the right
  // bytes.
  EXPECT_EQ(back.body, img.layers[1]);
}

TEST_F(DirectLoadTest, TheFirstBadArchiveInNameOrderEndsTheLoadAndLaterOnesStayUntagged) {
  save("kv-a#1", ts::MakeTestImage("order-a"), {"kv-a:1"});
  // A name in the right form with content that is no archive, so the name check passes and the
  // reading fails.
  std::ofstream(archives() + "/kv-b#1") << "not an image\n";
  save("kv-c#1", ts::MakeTestImage("order-c"), {"kv-c:1"});
  auto s = load();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("failed to load image kv-b#1: "));
  // An image pushed before the failure stays tagged; the load does not undo it. kv-c comes after
  // the bad archive by name and must have no tag.
  EXPECT_NE(localManifest("kv-a", "1"), "");
  EXPECT_EQ(localManifest("kv-c", "1"), "");
}

TEST_F(DirectLoadTest, NamesAndFoldersAreCheckedBeforeAnythingIsSent) {
  save("kv-nohash.tar", ts::MakeTestImage("nohash"), {"kv-nohash:1"});
  // The name fails with the same text as when the load goes through docker commands, so callers
  // see one message for both ways.
  auto s = load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to tag and push image kv-nohash.tar: invalid image name format: kv-nohash.tar");

  const std::string missing = *dir_ / "no-such-folder";
  // Uses a manager of its own because load() would create the archives folder and could not show a
  // missing one.
  auto m = ImageOfflineManager(config_, logger_, kImageMapping).LoadOfflineImages(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "image directory not found: stat " + missing + ": No such file or directory");

  // Leaves just a folder without '#' in its name. It is passed over, and a load with nothing to do
  // succeeds.
  fs::remove_all(archives());
  fs::create_directories(archives() + "/only-a-folder");
  EXPECT_TRUE(load());

  // Named as an archive, a folder is one: a layout copied without its files
  // is refused by name, never passed over.
  fs::create_directories(archives() + "/kv-copied#1/blobs");
  auto empty = load();
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(), StartsWith("failed to load image kv-copied#1: "));
  EXPECT_THAT(empty.error().message(), HasSubstr("neither manifest.json nor index.json"));
}

// The engine's newer save files each layer plain under its own digest
// (blobs/sha256/<diff_id>), as buildah's commits and skopeo's uncompressed
// copies do: the digest is checked once, against the bytes.
TEST_F(DirectLoadTest, APlainLayerFiledUnderItsOwnDigestArrivesUnderIt) {
  const ts::TestImage img = ts::MakeTestImage("own-digest", 2);
  std::vector<std::pair<std::string, std::string>> files;
  auto layers = nlohmann::json::array();
  std::vector<std::string> diffIds;
  // The digest is worked out once and used for the entry's name, the Layers list and the expected
  // result, so the three cannot drift apart.
  for (const auto& layer : img.layers) {
    diffIds.push_back(utils::Sha256Digest(layer));
    files.emplace_back("blobs/sha256/" + diffIds.back().substr(7), layer);
    layers.push_back(files.back().first);
  }
  const std::string config = "blobs/sha256/" + img.configDigest().substr(7);
  files.emplace_back(config, img.config);
  files.emplace_back(
      "manifest.json",
      nlohmann::json::array({{{"Config", config}, {"RepoTags", {"kv-own:1"}}, {"Layers", layers}}}).dump());
  // The same entries are loaded once as a tar and once as a folder. Each form has a tag of its
  // own, so the second cannot pass on the manifest the first one left. RepoTags says kv-own:1 both
  // times; tag 2 comes from the folder's name.
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "as a folder" : "as a tar");
    fs::remove_all(archives());
    const std::string path = archives() + "/kv-own#" + (folder ? "2" : "1");
    if (folder) {
      for (const auto& [name, content] : files) {
        // An ofstream does not create missing folders, so blobs/sha256 has to exist before the
        // file is opened.
        fs::create_directories(fs::path(path + "/" + name).parent_path());
        std::ofstream(path + "/" + name, std::ios::binary) << content;
      }
    } else {
      ASSERT_TRUE(ts::WriteTarFile(path, files));
    }
    auto s = load();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(layerDigests("kv-own", folder ? "2" : "1"), diffIds);
  }
}

// ---------------------------------------------------------------------------
// Online: remote registry to local registry.

class RegistryCopyTest : public RegistriesTest {
 protected:
  void SetUp() override {
    RegistriesTest::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function alone. Without this line the next
    // one could dereference a null remote_.
    if (IsSkipped()) return;
    config_.Download.RegistryHost = remote_->address();
    config_.Download.RegistryNamespace = kNamespace;
    config_.Download.RegistryUsername = kUser;
    config_.Download.RegistryPassword = kPassword;
  }
  ImageOnlineManager manager() {
    return ImageOnlineManager(config_, logger_, {{"x86_64", "amd64"}, {"aarch64", "arm64"}});
  }
  // Puts an image into the remote registry under the name the manager will ask for, such as
  // pellomar/kv-api-amd64 on amd64, and returns the manifest's bytes for comparison with the local
  // copy.
  std::string publish(const std::string& name, const std::string& tag) {
    const auto img = ts::MakeTestImage("online-" + name + tag);
    auto m = ts::PublishImage(remoteClient(), kNamespace + "/" + name + "-" + kImageArch, tag, img);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. On failure the result is "".
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->bytes : "";
  }
};

TEST_F(RegistryCopyTest, EveryImageArrivesUnderItsLocalNameWithTheRemoteManifest) {
  const std::string arch = kImageArch;
  const std::string api = publish("kv-api", "2.0");
  const std::string db = publish("kv-db", "8.0.37");
  config_.Download.Images = std::vector<std::string>{"kv-api#2.0", "kv-db#8.0.37"};
  auto s = manager().PullOnlineImages();
  ASSERT_TRUE(s) << s.error().message();
  // The local name keeps the architecture suffix but drops the namespace. Comparing bytes shows
  // that the manifest was copied and not rebuilt.
  EXPECT_EQ(localManifest("kv-api-" + arch, "2.0"), api);
  EXPECT_EQ(localManifest("kv-db-" + arch, "8.0.37"), db);
  const auto messages = logger_->messages();
  EXPECT_EQ(messages.back(), "Successfully completed all image downloads");
  EXPECT_THAT(messages, Contains("Pushing image to local registry: " + local_->address() + "/kv-api-" + arch + ":2.0"));
  // The fixture's password contains "Pa55", so no logged line may carry it.
  for (const auto& line : messages) EXPECT_THAT(line, Not(HasSubstr("Pa55")));
}

TEST_F(RegistryCopyTest, AManifestListGivesThisArchitecturesEntry) {
  const std::string arch = kImageArch;
  const std::string repo = kNamespace + "/kv-multi-" + arch;
  // Both images go up first under tags of their own, because the list below refers to their
  // manifests by digest and size.
  auto amd = ts::PublishImage(remoteClient(), repo, "amd64-only", ts::MakeTestImage("multi-amd64", 1, "amd64"));
  auto arm = ts::PublishImage(remoteClient(), repo, "arm64-only", ts::MakeTestImage("multi-arm64", 1, "arm64"));
  ASSERT_TRUE(amd && arm);
  nlohmann::json list = {
      {"schemaVersion", 2}, {"mediaType", registry::kDockerManifestList}, {"manifests", nlohmann::json::array()}};
  for (const auto& [m, a] : {std::pair{*amd, "amd64"}, std::pair{*arm, "arm64"}}) {
    list["manifests"].push_back({{"mediaType", registry::kDockerManifest},
                                 {"size", m.bytes.size()},
                                 {"digest", m.digest},
                                 {"platform", {{"os", "linux"}, {"architecture", a}}}});
  }
  // The digest is left empty; the dumped text is what the registry is to store.
  registry::Manifest index{registry::kDockerManifestList, list.dump(), ""};
  ASSERT_TRUE(remoteClient().PutManifest(repo, "1", index));

  config_.Download.Images = std::vector<std::string>{"kv-multi#1"};
  auto s = manager().PullOnlineImages();
  ASSERT_TRUE(s) << s.error().message();
  // The local tag holds the manifest of a single image, not the list, so a later pull needs no
  // further choice by platform.
  EXPECT_EQ(localManifest("kv-multi-" + arch, "1"), arch == "arm64" ? arm->bytes : amd->bytes);
}

TEST_F(RegistryCopyTest, FailuresAreListedOneALineAfterEveryImageWasTried) {
  const std::string arch = kImageArch;
  const std::string good = publish("kv-good", "1");
  // One image that the remote registry lacks, one that is there and one spec without '#'. The good
  // one stands between the bad ones, so stopping at the first failure would show.
  config_.Download.Images = std::vector<std::string>{"kv-ghost#1", "kv-good#1", "bad-spec"};
  ImageOnlineManager online = manager();
  std::vector<std::string> lines;
  online.SetImageProgress([&lines](const std::string& line) { lines.push_back(line); });
  auto s = online.PullOnlineImages();
  ASSERT_FALSE(s);
  // Every image is told as it ends, failed or done, counted as they end.
  ASSERT_EQ(lines.size(), 3u);
  // Images may end in any order, so the lines are sorted before they are compared: bad-spec, then
  // kv-ghost, then kv-good.
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre(MatchesRegex("Pulling image bad-spec \\([123]/3\\)… failed, [0-9.]+ s"),
                                 MatchesRegex("Pulling image kv-ghost#1 \\([123]/3\\)… failed, [0-9.]+ s"),
                                 MatchesRegex("Pulling image kv-good#1 \\([123]/3\\)… done, [0-9.]+ s")));
  const std::string& msg = s.error().message();
  EXPECT_THAT(msg, StartsWith("failed to process some images:\nfailed to process image "));
  // A heading and two failures make three lines with two line ends between them, so neither
  // failure may spread over several lines.
  EXPECT_EQ(count(msg, "\n"), 2u) << msg;
  EXPECT_THAT(msg, HasSubstr("failed to process image kv-ghost#1: failed to pull image " + remote_->address() + "/" +
                             kNamespace + "/kv-ghost-" + arch + ":1: "));
  EXPECT_THAT(msg,
              HasSubstr("failed to process image bad-spec: failed to parse image name: invalid image name format"));
  // The good image arrived although the pull as a whole reports an error.
  EXPECT_EQ(localManifest("kv-good-" + arch, "1"), good);
}

// Counts the images being copied at one moment; the first ones wait
// (bounded) until five run together, so that a missing limit would show.
class CountingManager final : public ImageOnlineManager {
 public:
  using ImageOnlineManager::ImageOnlineManager;
  // Stands between the manager and the real copy. Each image counts itself in, waits at the gate,
  // is copied and counts itself out. The inner block ends before the copy, which releases the
  // mutex; holding it longer would make the copies run one by one.
  Status processImage(const std::string& spec) override {
    {
      std::unique_lock lock(mu_);
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      // Once open, the gate stays open, so images that start after the first five do not wait.
      if (inFlight_ >= kMaxConcurrentImages) gateOpen_ = true;
      cv_.notify_all();
      // Waiting gives up the mutex, which lets the other images in to be counted. If fewer than
      // five ever run together, the wait ends after 20 seconds and the test fails on its count
      // instead of hanging.
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return gateOpen_; });
    }
    auto s = ImageOnlineManager::processImage(spec);
    std::lock_guard lock(mu_);
    // Reached whether the copy succeeded or returned an error, so a failed image frees its place
    // in the count too.
    --inFlight_;
    return s;
  }
  int maxInFlight() const {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  // Mutable so that the const getter can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0, maxInFlight_ = 0;
  bool gateOpen_ = false;
};

TEST_F(RegistryCopyTest, SevenImagesWithTwoBadOnesAreAllAttemptedFiveAtATime) {
  const std::string arch = kImageArch;
  std::vector<std::string> specs;
  for (int i = 1; i <= 5; ++i) {
    publish("kv-many" + std::to_string(i), "1");
    specs.push_back("kv-many" + std::to_string(i) + "#1");
  }
  // Placed second, so that a failing image is among the first to start and good ones follow it.
  // With kv-phantom at the end the list has seven entries, two more than may run at once.
  specs.insert(specs.begin() + 1, "kv-ghost#1");  // nothing in the remote registry
  specs.push_back("kv-phantom#2");
  config_.Download.Images = specs;
  CountingManager counting(config_, logger_, {{"x86_64", "amd64"}, {"aarch64", "arm64"}});
  auto s = counting.PullOnlineImages();
  ASSERT_FALSE(s);
  EXPECT_EQ(count(s.error().message(), "failed to process image "), 2u) << s.error().message();
  // Equality checks both sides: more would mean that the limit does not hold, fewer that the
  // copies do not really overlap.
  EXPECT_EQ(counting.maxInFlight(), kMaxConcurrentImages);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_THAT(local_->Tags("kv-many" + std::to_string(i) + "-" + arch).value_or(std::vector<std::string>{}),
                ElementsAre("1"));
  }
}

TEST_F(RegistryCopyTest, LoginComesFirstAndAWrongPasswordStopsEverything) {
  // With good credentials and an empty list, the error is about the list, and the log still shows
  // the login, so the login comes before the list is looked at.
  config_.Download.Images = std::vector<std::string>{};
  auto empty = manager().PullOnlineImages();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no images specified for download");
  EXPECT_THAT(logger_->messages(), Contains("Successfully logged in to Docker registry"));

  // Works because manager() builds a new manager from config_ on each call.
  config_.Download.RegistryPassword = "Wrong-Pa55";
  config_.Download.Images = std::vector<std::string>{"kv-api#2.0"};
  auto wrong = manager().PullOnlineImages();
  ASSERT_FALSE(wrong);
  // The prefix is expected twice, as written; a change to either wrapping of the error shows up
  // here.
  EXPECT_THAT(wrong.error().message(), StartsWith("failed to login to registry: failed to login to registry: "));
  EXPECT_THAT(wrong.error().message(), Not(HasSubstr("Pa55")));
}

}  // namespace
}  // namespace kv::core
