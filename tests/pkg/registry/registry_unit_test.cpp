// The registry client's pure pieces: challenges, names, digests, archive
// paths and the choice of one architecture from an index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/pkg/registry/archive.hpp"
#include "internal/pkg/registry/archive_image.hpp"
#include "internal/pkg/registry/auth.hpp"
#include "internal/pkg/registry/client.hpp"
#include "internal/pkg/registry/manifest.hpp"
#include "tests/support/servers.hpp"

namespace kv::registry {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Feeds fixed texts and small hand-built structures to the registry code and compares the answers,
// without contacting a registry. Most tests walk a table in which a flag, an empty string or a
// negative index marks input that must be refused. The index and entry helpers build the JSON that
// the platform and manifest tests parse, with these two well-formed digests telling the entries
// apart. Only the last test touches the disk, where it opens a folder as an archive and then
// changes it.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

TEST(Challenge, ReadsSchemeAndParameters) {
  struct Case {
    std::string header;
    bool ok;
    std::string scheme;
    std::map<std::string, std::string> params;
  };
  // Scheme and parameter names come back in lower case, so "Realm=plain" is found under "realm",
  // and a value may stand without quotes. Inside quotes a comma does not end the value and \"
  // stands for a plain quote.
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
    // A refused header has no value, so its scheme and parameters must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->params, c.params);
  }
}

TEST(Challenge, BasicAuthorizationIsBase64OfUserColonPassword) {
  // The 19 bytes of "Aladdin:open sesame" make six full groups of three and one byte over, hence
  // 28 characters ending in two padding signs.
  EXPECT_EQ(BasicAuthorization({"Aladdin", "open sesame"}), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(Names, OnlyWellFormedNamesReachAUrl) {
  struct Case {
    std::string text;
    bool repository, tag, digest;
  };
  // The three checks are independent. "Upper" is a tag but no repository, a slash is accepted in a
  // repository but not in a tag, and a digest needs "sha256:" with exactly 64 lower-case hex
  // digits, so 63 digits, capitals and sha512 all fail.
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
  // Parent steps are resolved on the text alone. "abc/../def/layer.tar" goes down one, back up and
  // down again, so it stays inside; "abc/../../layer.tar" goes up once more than it went down and
  // is refused. Names that clean to nothing are refused too.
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
    // A refusal has no value and becomes the empty string that marks it in the table.
    const auto got = CleanArchivePath(c.name);
    EXPECT_EQ(got.value_or(""), c.cleaned);
  }
}

// The entries are pasted in as they are, so a caller with several puts the commas between them.
std::string index(const std::string& entries) {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)" + entries + "]}";
}
// The digest is not checked here, which lets a test build an entry with a malformed one.
std::string entry(const std::string& digest, const std::string& os, const std::string& arch) {
  return R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":10,"digest":")" + digest +
         R"(","platform":{"os":")" + os + R"(","architecture":")" + arch + R"("}})";
}

TEST(Platforms, TheArchitecturesLinuxEntryIsTaken) {
  // The amd64 entry comes first, so asking for arm64 shows that the platform is matched and not
  // just the first entry taken.
  const std::string both = index(entry(kDigestA, "linux", "amd64") + "," + entry(kDigestB, "linux", "arm64"));
  EXPECT_EQ(PickPlatform(both, "arm64").value().digest, kDigestB);
  EXPECT_EQ(PickPlatform(both, "amd64").value().digest, kDigestA);
  // The architecture alone is not enough: this entry is amd64 but for another system, and the
  // error lists what the index does hold.
  const std::string windows = index(entry(kDigestA, "windows", "amd64"));
  auto none = PickPlatform(windows, "amd64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no linux/amd64 image in the index (it has: windows/amd64)");
  // The platform matches here, so it is the malformed digest that gets the entry refused.
  EXPECT_FALSE(PickPlatform(index(entry("sha256:../../x", "linux", "amd64")), "amd64"));
}

TEST(Manifests, AnImageManifestIsReadAndAnIndexRefused) {
  // The manifest comes from BuildManifest, so this also checks that the parser reads what the
  // builder writes.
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
  // What one image of the archive was saved under: full names in repoTags, and in refNames the
  // names of a layout, which may be a bare tag.
  struct Saved {
    std::vector<std::string> repoTags, refNames;
    std::string manifest = "";  // the manifest digest: two entries naming one manifest are one image
  };
  struct Case {
    std::string label;
    std::vector<Saved> saved;  // in archive order
    std::string repository, tag;
    int picked;         // index, -1 when refused
    std::string error;  // part of the refusal
  };
  // A full name beats weaker matches once registry parts are left out. For kv/a:1, the image saved
  // as quay.io/kv/a:1 becomes kv/a:1 and wins over kv/a:2, which shares only the repository. For
  // kv-app:2.0, the image named in full wins over an earlier one that has just the ref 2.0. A sole
  // image is taken even without a name, but two different images that match equally well are
  // refused as ambiguous.
  const Case cases[] = {
      {"the exact reference", {{{"mysql:5.7"}}, {{"mysql:8.0.37"}}}, "mysql", "8.0.37", 1, ""},
      {"another tag of the repository", {{{"other:1"}}, {{"web:1"}}}, "web", "2", 1, ""},
      {"mapped repository",
       {{{"nginxinc/nginx-unprivileged:1.26-alpine"}}},
       "nginxinc/nginx-unprivileged",
       "1.26-alpine",
       0,
       ""},
      {"a prefix of the repository is no match", {{{"webapp:2"}}, {{"web:1"}}}, "web", "2", 1, ""},
      {"saved by id: the archive's only image", {{}}, "web", "2", 0, ""},
      {"podman's localhost/ names", {{{"localhost/kv-a:1"}}, {{"localhost/kv-b:2"}}}, "kv-b", "2", 1, ""},
      {"the engine's docker.io/library/ names",
       {{{"docker.io/library/kv-a:1"}}, {{"docker.io/library/kv-b:2"}}},
       "kv-a",
       "1",
       0,
       ""},
      {"a registry part on the asked side", {{{"kv-a:1"}}, {{"kv-b:2"}}}, "localhost/kv-b", "2", 1, ""},
      {"a name saved from another registry", {{{"quay.io/kv/a:1"}}, {{"kv/a:2"}}}, "kv/a", "1", 0, ""},
      {"a bare ref name", {{{}, {"1.0"}}, {{}, {"2.0"}}}, "kv-app", "2.0", 1, ""},
      {"a full name before a bare ref name", {{{}, {"2.0"}}, {{"kv-app:2.0"}, {"2.0"}}}, "kv-app", "2.0", 1, ""},
      {"two refs of one manifest are one image",
       {{{}, {"1.0"}, "sha256:a"}, {{}, {"latest"}, "sha256:a"}},
       "kv-app",
       "3",
       0,
       ""},
      {"no match among several: refused with what it holds",
       {{{"a:1"}}, {{"b:1"}}},
       "web",
       "2",
       -1,
       "none of the archive's 2 images is web:2; it holds a:1, b:1"},
      {"no match among bare refs",
       {{{}, {"1.0"}}, {{}, {"2.0"}}},
       "kv-app",
       "3.0",
       -1,
       "none of the archive's 2 images is kv-app:3.0; it holds 1.0, 2.0"},
      {"one name for two images, with and without registry",
       {{{"localhost/kv:1"}}, {{"docker.io/library/kv:1"}}},
       "kv",
       "1",
       -1,
       "kv:1 could be any of 2 different images of the archive, which holds localhost/kv:1, "
       "docker.io/library/kv:1"},
      {"another tag of a repository two images share",
       {{{"kv:1"}}, {{"kv:2"}}},
       "kv",
       "3",
       -1,
       "kv:3 could be any of 2 different images"},
      {"an empty archive", {}, "web", "2", -1, "the archive holds no image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ArchiveImage> images;
    for (std::size_t i = 0; i < c.saved.size(); ++i) {
      ArchiveImage img{.repoTags = c.saved[i].repoTags, .refNames = c.saved[i].refNames};
      // Each entry gets its own config digest, so in the row where both name manifest sha256:a,
      // only that shared manifest digest makes them one image.
      img.configDigest = "config-" + std::to_string(i);
      if (!c.saved[i].manifest.empty()) img.original = Manifest{kOciManifest, "", c.saved[i].manifest};
      images.push_back(std::move(img));
    }
    auto got = PickImage(images, c.repository, c.tag);
    // This check comes first because a refused row has no pointer to compare.
    if (c.picked < 0) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // PickImage answers with a pointer into images, so subtracting the start of the vector gives
    // the index, and the vector must stay alive and unchanged until then.
    EXPECT_EQ(*got - images.data(), c.picked);
  }
}

TEST(ArchiveImages, ARegistryPartIsLeftOutOfAReference) {
  const std::pair<std::string, std::string> cases[] = {
      {"localhost/kv-a:1", "kv-a:1"},
      {"docker.io/library/busybox:1", "busybox:1"},
      {"docker.io/nginxinc/nginx-unprivileged:1", "nginxinc/nginx-unprivileged:1"},
      {"127.0.0.1:5000/kv/app:2", "kv/app:2"},
      {"nginxinc/nginx-unprivileged:1", "nginxinc/nginx-unprivileged:1"},
      {"docker.io/library/a/b:1", "library/a/b:1"},
      {"busybox", "busybox"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WithoutRegistry(in), out) << in;
}

// A layout given as a folder is read in place; a link in it that leads out
// of the folder is refused when something uses it, never followed.
TEST(ArchiveFolders, AFolderIsReadInPlaceAndItsLinksStayInside) {
  auto dir = kv::testsupport::TempDir::Create("kv-folder");
  ASSERT_TRUE(dir) << dir.error().message();
  const fs::path root = *dir / "kv#1";
  const fs::path outside = *dir / "outside";
  fs::create_directories(root / "blobs/sha256");
  fs::create_directories(outside);
  std::ofstream(root / "index.json") << "{}";
  std::ofstream(outside / "secret") << "not the archive's";
  // A relative target counts from the link's own folder: from blobs, "../index.json" is the
  // archive's index, while "../../outside/secret" climbs past the root.
  fs::create_symlink("../index.json", root / "blobs/inside");
  fs::create_symlink("../../outside/secret", root / "blobs/out");
  fs::create_symlink("/etc/hostname", root / "blobs/absolute");
  fs::create_directory_symlink(outside, root / "blobs/sha256/dir");

  auto archive = ImageArchive::Open(root.string());
  // The links that lead out do not stop the archive from opening; each is refused only when read.
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(archive->read("index.json", 100).value_or(""), "{}");
  EXPECT_EQ(archive->read("blobs/inside", 100).value_or(""), "{}");
  // Only index.json counts as a file: the links do not, nor does the file behind the linked
  // folder.
  EXPECT_EQ(archive->totals().files, 1u);
  for (const std::string name : {"blobs/out", "blobs/absolute"}) {
    auto r = archive->read(name, 100);
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error().message(), HasSubstr("links outside the archive"));
  }
  // The linked folder is not entered when the archive is listed, so the file behind it is unknown
  // rather than reported as a link.
  auto through = archive->read("blobs/sha256/dir/secret", 100);
  ASSERT_FALSE(through);
  EXPECT_THAT(through.error().message(), HasSubstr("is not in the archive"));

  // Swapped for a link after it was listed: the read refuses to follow it.
  fs::remove(root / "index.json");
  // The archive was opened before the swap and still lists index.json as a plain file, so the
  // refusal has to come from the read itself.
  fs::create_symlink(outside / "secret", root / "index.json");
  auto swapped = archive->read("index.json", 100);
  ASSERT_FALSE(swapped);
  EXPECT_THAT(swapped.error().message(), HasSubstr("index.json"));
}

}  // namespace
}  // namespace kv::registry
