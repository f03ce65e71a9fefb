/*
 * Runs Preflight on a temporary bundle folder and a set of replaceable host probes, and checks the
 * list of problems it returns. Ready builds a state without problems; a test then changes the
 * files, the configuration or a probe before calling run(), which passes their present state on.
 * An empty list means the host passes, and the matchers fix how many problems are reported as well
 * as their words.
 */
#include "internal/service/preflight.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/pkg/utils/digest.hpp"
#include "tests/support/image_fixtures.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A bundle folder with every file, and a host where everything is right.
struct Ready {
  Ready() {
    // mkdtemp writes the chosen name over the X's in place, so the template must be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "kv-preflight-XXXXXX").string();
    bundle_ = ::mkdtemp(tmpl.data());
    fs::create_directories(bundle_ / "images");
    (void)config_.Validate();
    // No SHA256SUMS is written here, so a bundle without a checksum list passes.
    for (const std::string f : {config_.DockerArchiveName(), std::string("docker-compose"), std::string("registry"),
                                std::string("jq"), std::string("images/mysql-amd64#8.0.37.tar")}) {
      std::ofstream(bundle_ / f) << "contents of " << f;
    }
    host_.isRoot = [] { return true; };
    host_.machine = [] { return std::string(config::kArchFolder); };
    // The first number is the free bytes, here 1 TiB. The second identifies the file system: being
    // the same for every path, it puts all folders on one.
    host_.freeSpace = [](const std::string&) { return std::pair<std::uint64_t, std::uint64_t>{1ull << 40, 1}; };
    host_.portListener = [](int) { return std::optional<utils::PortListener>(); };
    host_.cgroupsMounted = [] { return true; };
    host_.systemdPresent = [] { return true; };
    // With nothing installed, each program has to come from the bundle, which is what makes a
    // removed file a problem.
    host_.programInstalled = [](const std::string&) { return false; };
  }
  ~Ready() { fs::remove_all(bundle_); }

  std::vector<std::string> run(bool offline = true) { return Preflight(config_, offline, bundle_.string(), host_); }

  fs::path bundle_;
  config::Config config_;
  HostFacts host_;
};

// Deriving from Ready gives each test its own bundle and probes, and lets its body set them
// directly.
class PreflightTest : public ::testing::Test, public Ready {};

TEST_F(PreflightTest, AReadyHostPasses) {
  EXPECT_THAT(run(), IsEmpty());
  EXPECT_THAT(run(false), IsEmpty());
}

// ElementsAre with a single matcher demands exactly one problem, so each break must cause its own
// message and no other.
TEST_F(PreflightTest, EachProblemIsNamed) {
  struct Case {
    const char* label;
    std::function<void(Ready&)> breakIt;
    std::string says;
  };
  const Case cases[] = {
      {"not root", [](auto& t) { t.host_.isRoot = [] { return false; }; }, "not running as root"},
      {"other architecture", [](auto& t) { t.host_.machine = [] { return std::string("riscv64"); }; },
       "the host is riscv64: use the riscv64 build"},
      {"file missing", [](auto& t) { fs::remove(t.bundle_ / "jq"); }, "/jq is missing from the bundle"},
      {"short of space",
       [](auto& t) {
         t.host_.freeSpace = [](const std::string&) { return std::pair<std::uint64_t, std::uint64_t>{10, 1}; };
       },
       "not enough free space"},
      {"port taken",
       [](auto& t) {
         t.host_.portListener = [](int) {
           return std::optional<utils::PortListener>({42, "nginx", "/usr/sbin/nginx"});
         };
       },
       "registry port 5000 is already in use by nginx (pid 42)"},
      {"no cgroups", [](auto& t) { t.host_.cgroupsMounted = [] { return false; }; }, "no cgroup file system"},
      {"no systemd", [](auto& t) { t.host_.systemdPresent = [] { return false; }; }, "systemctl not found"},
      {"data root that holds the working folder",
       [](auto& t) {
         // The three settings work together: the data root /home/op contains the working folder
         // /home/op/work, and resolve returns paths unchanged so that no link alters the
         // comparison.
         t.config_.Docker.DataRoot = "/home/op";
         t.host_.workDir = [] { return std::string("/home/op/work"); };
         t.host_.resolve = [](const std::string& p) { return p; };
       },
       "docker.data_root: \"/home/op\" is the working folder or holds it"},
      {"a package's configuration file",
       [](auto& t) {
         t.host_.packageOwners = [](const std::vector<std::string>& paths) {
           std::map<std::string, std::string> owners;
           for (const auto& p : paths)
             if (p == "/etc/docker/registry/config.yml") owners[p] = "docker-registry";
           return owners;
         };
       },
       "/etc/docker/registry/config.yml belongs to the installed package docker-registry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new Ready for each case keeps one break from carrying over into the next.
    Ready t;
    c.breakIt(t);
    EXPECT_THAT(t.run(), ElementsAre(HasSubstr(c.says)));
  }
}

TEST_F(PreflightTest, ForceWritesOverAPackagesFileButNotAnUnsafeFolder) {
  host_.packageOwners = [](const std::vector<std::string>& paths) {
    // Claims the first path asked about for a package. With force this yields no problem, so the
    // one expected message is about the data root alone.
    return std::map<std::string, std::string>{{paths.front(), "runc"}};
  };
  // The data root looks harmless as written but resolves to /etc. The folder is judged by where it
  // leads, while the message quotes the configured path.
  host_.resolve = [](const std::string& p) { return p == "/data/etclink" ? std::string("/etc") : p; };
  config_.Docker.DataRoot = "/data/etclink";
  EXPECT_THAT(Preflight(config_, true, bundle_.string(), host_, /*force=*/true),
              ElementsAre(HasSubstr("docker.data_root: \"/data/etclink\" is the top-level folder /etc")));
}

TEST_F(PreflightTest, EveryProblemIsToldAtOnce) {
  host_.isRoot = [] { return false; };
  host_.systemdPresent = [] { return false; };
  fs::remove(bundle_ / "registry");
  EXPECT_EQ(run().size(), 3u);
}

TEST_F(PreflightTest, OurOwnRegistryOnThePortAndInstalledProgramsAreFine) {
  host_.portListener = [](int) {
    // Linux adds " (deleted)" to a running program's path once its file has been replaced or
    // removed; a registry still running from the old file must be accepted too.
    return std::optional<utils::PortListener>({7, "registry", "/usr/local/bin/registry (deleted)"});
  };
  host_.programInstalled = [](const std::string& name) { return name == "jq"; };
  // The missing file is no problem because programInstalled reports jq as already on the host.
  fs::remove(bundle_ / "jq");
  EXPECT_THAT(run(), IsEmpty());
}

TEST_F(PreflightTest, TheBundleMustMatchItsChecksums) {
  auto sum = utils::Sha256File((bundle_ / "jq").string());
  ASSERT_TRUE(sum);
  // Three kinds of line: jq with its true sum passes silently, registry has a wrong sum, and
  // gone.tar is listed but absent. Both separators of the sha256sum format appear, two spaces and
  // space-asterisk. Bundle files the list leaves out raise nothing.
  std::ofstream(bundle_ / "SHA256SUMS") << *sum << "  jq\n"
                                        << std::string(64, '0') << "  registry\n"
                                        << std::string(64, '0') << " *images/gone.tar\n";
  EXPECT_THAT(run(),
              UnorderedElementsAre(HasSubstr("/registry does not match"), HasSubstr("/images/gone.tar is listed in")));
}

// The registry holds every blob as a file, unpacked from a compressed
// archive: the space it needs is what the archives unpack to, and a shortage
// names the folders of the file system, its free space and the need.
TEST_F(PreflightTest, TheRegistryNeedsWhatTheArchivesUnpackTo) {
  const fs::path plain = bundle_ / "images/plain.tar";
  ASSERT_TRUE(testsupport::WriteTarFile(plain.string(), {{"layer.tar", std::string(3 << 20, 'p')}}));
  // Built outside images and removed after zipping, so that only the compressed form is counted.
  // Six MiB of zeros shrink to almost nothing.
  ASSERT_TRUE(
      testsupport::WriteTarFile((bundle_ / "scratch.tar").string(), {{"layer.tar", std::string(6 << 20, '\0')}}));
  {
    std::ifstream in(bundle_ / "scratch.tar", std::ios::binary);
    const std::string tar((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(bundle_ / "images/zipped#1", std::ios::binary) << testsupport::Gzip(tar);
  }
  fs::remove(bundle_ / "scratch.tar");
  // Guards the premise: by file size the two archives would take under 5 MiB, and even two copies
  // would fit in the 16 MiB of the failing case.
  ASSERT_LT(fs::file_size(bundle_ / "images/zipped#1"), 1u << 20);
  struct Case {
    std::uint64_t free;
    bool enough;
  };
  // Both data folders on one file system: the engine's copy and the registry's.
  for (const Case& c : {Case{40ull << 20, true}, Case{16ull << 20, false}}) {
    SCOPED_TRACE(c.free);
    host_.freeSpace = [&c](const std::string&) { return std::pair<std::uint64_t, std::uint64_t>{c.free, 1}; };
    if (c.enough) {
      EXPECT_THAT(run(), IsEmpty());
      continue;
    }
    // The archives unpack to 3 + 6 = 9 MiB, and two copies make 18 MiB plus a little tar overhead,
    // hence "18." against 16 free. Sharing a file system, both folders appear in one message.
    EXPECT_THAT(run(), ElementsAre(AllOf(HasSubstr("/data/docker-registry (registry.data_path)"),
                                         HasSubstr("/data/docker (docker.data_root)"), HasSubstr("16.0 MiB free, 18."),
                                         HasSubstr(" MiB needed"))));
  }
}

}  // namespace
}  // namespace kv::service
