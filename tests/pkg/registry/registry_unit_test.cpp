// The registry client's pure pieces: challenges, names, digests, archive
// paths and the choice of one architecture from an index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/registry/archive.hpp"
#include "internal/pkg/registry/archive_image.hpp"
#include "internal/pkg/registry/auth.hpp"
#include "internal/pkg/registry/client.hpp"
#include "internal/pkg/registry/manifest.hpp"

namespace kv::registry {
namespace {

using ::testing::HasSubstr;

const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

TEST(Challenge, ReadsSchemeAndParameters) {
  struct Case {
    std::string header;
    bool ok;
    std::string scheme;
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {R"(Bearer realm="https://auth.example.com/token",service="registry.example.com",scope="repository:a/b:pull")",
       true,
       "bearer",
       {{"realm", "https://auth.example.com/token"},
        {"service", "registry.example.com"},
        {"scope", "repository:a/b:pull"}}},
      {R"(Basic realm="kv-test")", true, "basic", {{"realm", "kv-test"}}},
      {R"(basic Realm=plain)", true, "basic", {{"realm", "plain"}}},
      {R"(Bearer realm="with \"quote\", comma")", true, "bearer", {{"realm", "with \"quote\", comma"}}},
      {"Negotiate abc", false, "", {}},
      {"", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto got = ParseChallenge(c.header);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->params, c.params);
  }
}

TEST(Challenge, BasicAuthorizationIsBase64OfUserColonPassword) {
  EXPECT_EQ(BasicAuthorization({"Aladdin", "open sesame"}), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(Names, OnlyWellFormedNamesReachAUrl) {
  struct Case {
    std::string text;
    bool repository, tag, digest;
  };
  const Case cases[] = {
      {"mysql", true, true, false},
      {"pellomar/node-amd64", true, false, false},
      {"nginx-amd64", true, true, false},
      {"1.26-alpine", true, true, false},
      {"-lead", false, false, false},
      {"Upper", false, true, false},
      {"../etc", false, false, false},
      {"a?b", false, false, false},
      {"a/../b", false, false, false},
      {"", false, false, false},
      {kDigestA, false, false, true},
      {"sha256:" + std::string(63, 'a'), false, false, false},
      {"sha256:" + std::string(64, 'A'), false, false, false},
      {"sha512:" + std::string(64, 'a'), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValidRepository(c.text), c.repository);
    EXPECT_EQ(ValidTag(c.text), c.tag);
    EXPECT_EQ(ValidDigest(c.text), c.digest);
  }
}

TEST(ArchivePaths, StayInsideTheArchive) {
  struct Case {
    std::string name;
    std::string cleaned;  // "" when refused
  };
  const Case cases[] = {
      {"manifest.json", "manifest.json"},
      {"./abc/layer.tar", "abc/layer.tar"},
      {"abc//./layer.tar", "abc/layer.tar"},
      {"abc/../def/layer.tar", "def/layer.tar"},
      {"../layer.tar", ""},
      {"abc/../../layer.tar", ""},
      {"/etc/passwd", ""},
      {"", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = CleanArchivePath(c.name);
    EXPECT_EQ(got.value_or(""), c.cleaned);
  }
}

std::string index(const std::string& entries) {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)" + entries +
         "]}";
}
std::string entry(const std::string& digest, const std::string& os, const std::string& arch) {
  return R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":10,"digest":")" + digest +
         R"(","platform":{"os":")" + os + R"(","architecture":")" + arch + R"("}})";
}

TEST(Platforms, TheArchitecturesLinuxEntryIsTaken) {
  const std::string both = index(entry(kDigestA, "linux", "amd64") + "," + entry(kDigestB, "linux", "arm64"));
  EXPECT_EQ(PickPlatform(both, "arm64").value().digest, kDigestB);
  EXPECT_EQ(PickPlatform(both, "amd64").value().digest, kDigestA);
  const std::string windows = index(entry(kDigestA, "windows", "amd64"));
  auto none = PickPlatform(windows, "amd64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no linux/amd64 image in the index (it has: windows/amd64)");
  EXPECT_FALSE(PickPlatform(index(entry("sha256:../../x", "linux", "amd64")), "amd64"));
}

TEST(Manifests, AnImageManifestIsReadAndAnIndexRefused) {
  const std::string built = BuildManifest({kDockerConfig, kDigestA, 3}, {{kDockerLayerGzip, kDigestB, 7}});
  auto m = ParseImageManifest(built);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->mediaType, kDockerManifest);
  EXPECT_EQ(m->config.digest, kDigestA);
  ASSERT_EQ(m->layers.size(), 1u);
  EXPECT_EQ(m->layers[0].size, 7);
  auto idx = ParseImageManifest(index(entry(kDigestA, "linux", "amd64")));
  ASSERT_FALSE(idx);
  EXPECT_THAT(idx.error().message(), HasSubstr("index"));
}

TEST(ArchiveImages, TheImageSavedUnderTheArchivesNameIsPushed) {
  struct Case {
    std::string label;
    std::vector<std::vector<std::string>> saved;  // each image's RepoTags, in archive order
    std::string wanted, repository;
    int picked;  // index, -1 for none
  };
  const Case cases[] = {
      {"the exact reference", {{"mysql:5.7"}, {"mysql:8.0.37"}}, "mysql:8.0.37", "mysql", 1},
      {"another tag of the repository", {{"other:1"}, {"web:1"}}, "web:2", "web", 1},
      {"mapped repository", {{"nginxinc/nginx-unprivileged:1.26-alpine"}}, "nginxinc/nginx-unprivileged:1.26-alpine",
       "nginxinc/nginx-unprivileged", 0},
      {"a prefix of the repository is no match", {{"webapp:2"}, {"web:1"}}, "web:2", "web", 1},
      {"saved by id: the archive's only image", {{}}, "web:2", "web", 0},
      {"no match: the first image", {{"a:1"}, {"b:1"}}, "web:2", "web", 0},
      {"an empty archive", {}, "web:2", "web", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ArchiveImage> images;
    for (const auto& tags : c.saved) images.push_back(ArchiveImage{.repoTags = tags});
    const ArchiveImage* got = PickImage(images, c.wanted, c.repository);
    EXPECT_EQ(got ? static_cast<int>(got - images.data()) : -1, c.picked);
  }
}

}  // namespace
}  // namespace kv::registry
