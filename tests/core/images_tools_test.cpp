// Image archives as the common tools write them (umoci, skopeo, podman),
// made here from a small busybox root file system without a network, and
// loaded into the real registry program on loopback: each arrives with the
// digest its producer gave it, or is refused naming the archive. podman
// keeps its storage, state and locks in the suite's own temporary folder,
// but skopeo and podman, run as root, keep a cache in the fixed
// /var/lib/containers/cache: the suite runs in the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/core/images_offline.hpp"
#include "internal/pkg/registry/client.hpp"
#include "internal/pkg/registry/manifest.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/process.hpp"
#include "tests/support/configs.hpp"
#include "tests/support/image_fixtures.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a producer; fails with what it said.
Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  utils::Command cmd{.program = program, .args = args};
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Capture;
  cmd.extraEnv = env;
  KV_ASSIGN_OR_RETURN(utils::ProcessResult r, utils::DefaultRunner().Run(cmd));
  if (!r.Ok()) {
    return failf("%s %s: %s: %s%s", program, fmt::format("{}", fmt::join(args, " ")), r.StatusText(), r.err, r.out);
  }
  return r.out;
}

// The manifest digest an OCI layout's index.json gives the ref name.
Result<std::string> indexDigest(const std::string& indexJson, const std::string& ref) {
  const json index = json::parse(indexJson, nullptr, false);
  if (index.is_discarded()) return fail("index.json is not JSON");
  for (const auto& m : index.value("manifests", json::array())) {
    if (m.value("annotations", json::object()).value("org.opencontainers.image.ref.name", "") == ref) {
      return m.value("digest", "");
    }
  }
  return failf("no %s in %s", ref, indexJson);
}

// The config digest a docker-save manifest.json gives the reference.
Result<std::string> savedConfig(const std::string& manifestJson, const std::string& ref) {
  const json list = json::parse(manifestJson, nullptr, false);
  if (list.is_discarded()) return fail("manifest.json is not JSON");
  for (const auto& m : list) {
    for (const auto& t : m.value("RepoTags", json::array())) {
      if (t == ref) return "sha256:" + fs::path(m.value("Config", "")).stem().string();
    }
  }
  return failf("no %s in %s", ref, manifestJson);
}

// One archive as a tool wrote it, the name it gets in images/, and what
// the load must do with it.
struct Made {
  std::string label, source, fileName;
  std::string manifestDigest;  // the producer's, for archives that carry a manifest
  std::string configDigest;    // the producer's, for those that do not
  std::string error;           // part of the refusal; "" when it loads
};

class ToolArchivesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ts::InSandbox()) return;  // SetUp fails each test
    auto registry = ts::Registry::Start();
    ASSERT_TRUE(registry) << registry.error().message();
    registry_ = std::move(*registry);
    auto work = ts::TempDir::Create("kv-tools");
    ASSERT_TRUE(work) << work.error().message();
    work_.emplace(std::move(*work));
    auto made = makeAll();
    ASSERT_TRUE(made) << made.error().message();
  }
  static void TearDownTestSuite() {
    registry_.reset();
    work_.reset();
  }
  void SetUp() override {
    KV_REQUIRE_SANDBOX();
    if (!registry_ || made_.empty()) GTEST_FAIL() << "the archives or the registry were not made";
  }
  void TearDown() override { KV_REQUIRE_SANDBOX(); }

  static std::string at(const std::string& rel) { return *work_ / rel; }

  // podman with everything it keeps below the suite's folder.
  static Result<std::string> podman(std::vector<std::string> args) {
    const std::string root = at("podman");
    std::vector<std::string> all = {
        "--root",   root + "/storage", "--runroot",        root + "/run", "--storage-driver", "vfs",
        "--tmpdir", root + "/tmp",     "--events-backend", "none",        "--cgroup-manager", "cgroupfs"};
    all.insert(all.end(), args.begin(), args.end());
    return run("podman", all,
               {{"CONTAINERS_CONF", root + "/containers.conf"},
                {"CONTAINERS_REGISTRIES_CONF", root + "/registries.conf"},
                {"CONTAINERS_STORAGE_CONF", root + "/storage.conf"}});
  }
  static Result<std::string> skopeo(std::vector<std::string> args) {
    args.insert(args.begin(), {"--policy", at("policy.json")});
    return run("skopeo", args);
  }

  // Two small images, "1.0" and "2.0", one busybox layer each with its own
  // marker file, in an umoci layout.
  static Status makeLayout() {
    const std::string busybox = readFile("/bin/busybox");
    if (busybox.empty()) return fail("/bin/busybox is missing (busybox-static)");
    for (const std::string v : {"1.0", "2.0"}) {
      KV_TRY(ts::WriteTarFile(at("layer-" + v + ".tar"), {{"bin/busybox", busybox}, {"etc/kv-release", v + "\n"}}));
    }
    KV_TRY(run("umoci", {"init", "--layout", at("umoci")}));
    for (const std::string v : {"1.0", "2.0"}) {
      KV_TRY(run("umoci", {"new", "--image", at("umoci") + ":" + v}));
      KV_TRY(run("umoci", {"raw", "add-layer", "--image", at("umoci") + ":" + v, at("layer-" + v + ".tar")}));
    }
    std::ofstream(at("policy.json")) << R"({"default":[{"type":"insecureAcceptAnything"}]})";
    return {};
  }

  static Status makePodmanStorage() {
    const std::string root = at("podman");
    for (const char* d : {"storage", "run", "tmp", "net"}) fs::create_directories(root + "/" + d);
    std::ofstream(root + "/containers.conf") << fmt::format(
        "[engine]\nlock_type = \"file\"\nevents_logger = \"none\"\ncgroup_manager = \"cgroupfs\"\n"
        "tmp_dir = \"{0}/tmp\"\nstatic_dir = \"{0}/storage/libpod\"\nvolume_path = \"{0}/storage/volumes\"\n"
        "[network]\nnetwork_config_dir = \"{0}/net\"\n",
        root);
    std::ofstream(root + "/registries.conf") << "unqualified-search-registries = []\n";
    std::ofstream(root + "/storage.conf")
        << fmt::format("[storage]\ndriver = \"vfs\"\ngraphroot = \"{0}/storage\"\nrunroot = \"{0}/run\"\n", root);
    return {};
  }

  // Takes a docker archive into podman's storage, tagged localhost/<name>.
  // (From an OCI layout podman would name it after the layout's path.)
  static Status podmanImage(const std::string& archive, const std::string& name) {
    KV_ASSIGN_OR_RETURN(std::string id,
                        podman({"pull", "-q", "--signature-policy", at("policy.json"), "docker-archive:" + archive}));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    KV_TRY(podman({"tag", id, name}));
    return {};
  }

  static Status makeAll();

  // The registry's manifest of repository:tag, "" when it has none.
  static Result<registry::Manifest> pushed(const std::string& repository, const std::string& tag) {
    return registry::Client("http://" + registry_->address()).GetManifest(repository, tag);
  }

  // Loads the one archive as images/<fileName>, with no program on PATH:
  // nothing of the host may be needed to read it.
  Status load(const Made& m) {
    const std::string images = at("images");
    fs::remove_all(images);
    fs::create_directories(images);
    fs::copy(m.source, images + "/" + m.fileName, fs::copy_options::recursive);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(at("no-programs"));
    ::setenv("PATH", at("no-programs").c_str(), 1);
    ImageOfflineManager offline(kv::testing::withRegistryPort(registry_->port()),
                                std::make_shared<kv::testing::RecordingLogger>(), kArchiveRepositories);
    auto s = offline.LoadOfflineImages(images);
    ::setenv("PATH", path.c_str(), 1);
    return s;
  }

  static inline std::unique_ptr<ts::Registry> registry_;
  static inline std::optional<ts::TempDir> work_;
  static inline std::vector<Made> made_;
};

Status ToolArchivesTest::makeAll() {
  KV_TRY(makeLayout());
  const std::string umoci = at("umoci");
  KV_ASSIGN_OR_RETURN(const std::string v1, indexDigest(readFile(umoci + "/index.json"), "1.0"));
  KV_ASSIGN_OR_RETURN(const std::string v2, indexDigest(readFile(umoci + "/index.json"), "2.0"));

  // skopeo: full names in one layout, zstd layers, docker archives (their
  // layers plain) and from one of them a layout that keeps its layers plain,
  // each under its own digest.
  KV_TRY(skopeo({"copy", "-q", "oci:" + umoci + ":1.0", "oci:" + at("named") + ":kv-app:1.0"}));
  KV_TRY(skopeo({"copy", "-q", "oci:" + umoci + ":2.0", "oci:" + at("named") + ":kv-web:2.0"}));
  KV_TRY(
      skopeo({"copy", "-q", "--dest-compress-format", "zstd", "oci:" + umoci + ":1.0", "oci:" + at("zstd") + ":1.0"}));
  KV_TRY(skopeo({"copy", "-q", "oci:" + umoci + ":2.0", "docker-archive:" + at("docker.tar") + ":kv-app:2.0"}));
  KV_TRY(skopeo({"copy", "-q", "oci:" + umoci + ":1.0", "docker-archive:" + at("docker-1.tar") + ":kv-app:1.0"}));
  KV_TRY(skopeo({"copy", "-q", "--dest-oci-accept-uncompressed-layers", "docker-archive:" + at("docker-1.tar"),
                 "oci:" + at("plain") + ":1.0"}));
  KV_ASSIGN_OR_RETURN(const std::string named, indexDigest(readFile(at("named") + "/index.json"), "kv-web:2.0"));
  KV_ASSIGN_OR_RETURN(const std::string plain, indexDigest(readFile(at("plain") + "/index.json"), "1.0"));
  KV_ASSIGN_OR_RETURN(const std::string zstd, indexDigest(readFile(at("zstd") + "/index.json"), "1.0"));
  // An OCI archive of each, its layers as they are; the digest is the one
  // the archive's own index gives.
  std::map<std::string, std::string> archived;
  for (const std::string layout : {"umoci", "plain", "zstd"}) {
    KV_TRY(skopeo({"copy", "-q", "--dest-oci-accept-uncompressed-layers", "oci:" + at(layout) + ":1.0",
                   "oci-archive:" + at(layout + ".tar") + ":1.0"}));
    KV_ASSIGN_OR_RETURN(const std::string index, run("tar", {"-xOf", at(layout + ".tar"), "index.json"}));
    KV_ASSIGN_OR_RETURN(archived[layout], indexDigest(index, "1.0"));
  }
  KV_ASSIGN_OR_RETURN(const std::string saved, run("tar", {"-xOf", at("docker.tar"), "manifest.json"}));
  KV_ASSIGN_OR_RETURN(const std::string savedConfigDigest, savedConfig(saved, "docker.io/library/kv-app:2.0"));
  // The engine's load takes a save compressed whole.
  KV_TRY(run("xz", {"-k", "-T1", at("docker.tar")}));
  KV_TRY(run("zstd", {"-q", at("docker.tar"), "-o", at("docker.tar.zst")}));
  KV_TRY(run("bzip2", {"-k", at("docker.tar")}));

  // podman: two images in one archive, each under localhost/.
  KV_TRY(makePodmanStorage());
  KV_TRY(podmanImage(at("docker-1.tar"), "kv-a:1"));
  KV_TRY(podmanImage(at("docker.tar"), "kv-b:2"));
  KV_TRY(podman({"save", "-q", "-m", "-o", at("podman.tar"), "kv-a:1", "kv-b:2"}));
  KV_ASSIGN_OR_RETURN(const std::string multi, run("tar", {"-xOf", at("podman.tar"), "manifest.json"}));
  KV_ASSIGN_OR_RETURN(const std::string podmanB, savedConfig(multi, "localhost/kv-b:2"));

  made_ = {
      {"umoci layout folder, first ref", umoci, "kv-app#1.0", v1, "", ""},
      {"umoci layout folder, second ref", umoci, "kv-app#2.0", v2, "", ""},
      {"umoci layout folder, a ref it lacks", umoci, "kv-app#3.0", "", "",
       "none of the archive's 2 images is kv-app:3.0; it holds 1.0, 2.0"},
      {"skopeo layout with full names", at("named"), "kv-web#2.0", named, "", ""},
      {"skopeo layout, plain layers under their digests", at("plain"), "kv-plain#1.0", plain, "", ""},
      {"skopeo layout, zstd layers", at("zstd"), "kv-zstd#1.0", zstd, "", ""},
      {"OCI archive of the umoci layout", at("umoci.tar"), "kv-app#1.0", archived["umoci"], "", ""},
      {"OCI archive, plain layers", at("plain.tar"), "kv-plain#1.0", archived["plain"], "", ""},
      {"OCI archive, zstd layers", at("zstd.tar"), "kv-zstd#1.0", archived["zstd"], "", ""},
      {"docker archive", at("docker.tar"), "kv-app#2.0", "", savedConfigDigest, ""},
      {"docker archive, xz", at("docker.tar.xz"), "kv-app#2.0", "", savedConfigDigest, ""},
      {"docker archive, zstd", at("docker.tar.zst"), "kv-app#2.0", "", savedConfigDigest, ""},
      {"docker archive, bzip2", at("docker.tar.bz2"), "kv-bzip2#2.0", "", "", "Unrecognized archive format"},
      {"podman multi-image archive, second image", at("podman.tar"), "kv-b#2", "", podmanB, ""},
      {"podman multi-image archive, no such image", at("podman.tar"), "kv-c#1", "", "",
       "it holds localhost/kv-a:1, localhost/kv-b:2"},
  };
  return {};
}

TEST_F(ToolArchivesTest, EachArrivesWithItsProducersDigestOrIsRefusedByName) {
  for (const Made& m : made_) {
    SCOPED_TRACE(m.label);
    const auto hash = m.fileName.find('#');
    const std::string repository = m.fileName.substr(0, hash), tag = m.fileName.substr(hash + 1);
    auto s = load(m);
    if (!m.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), StartsWith("failed to "));
      EXPECT_THAT(s.error().message(), HasSubstr("image " + m.fileName + ": "));
      EXPECT_THAT(s.error().message(), HasSubstr(m.error));
      EXPECT_FALSE(pushed(repository, tag));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    auto manifest = pushed(repository, tag);
    ASSERT_TRUE(manifest) << manifest.error().message();
    if (!m.manifestDigest.empty()) EXPECT_EQ(manifest->digest, m.manifestDigest);
    if (!m.configDigest.empty()) {
      auto parsed = registry::ParseImageManifest(manifest->bytes, manifest->mediaType);
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->config.digest, m.configDigest);
    }
    // A client that checks every blob against its digest takes it back.
    auto back = skopeo({"copy", "-q", "--src-tls-verify=false",
                        "docker://" + registry_->address() + "/" + repository + ":" + tag,
                        "oci:" + at("pulled") + ":" + repository + "-" + tag});
    EXPECT_TRUE(back) << back.error().message();
  }
}

}  // namespace
}  // namespace kv::core
