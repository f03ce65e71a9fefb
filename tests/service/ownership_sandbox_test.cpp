// What the tool made, and only that, goes again: the real install and
// uninstall on data folders that held an operator's files, configurations
// the preflight must refuse, a file of the tool's that someone edited, and
// the audit log every one of these runs leaves. The host is compared with
// itself before the install, never with an assumed empty host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/utils/digest.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/session.hpp"

namespace {

namespace ts = kv::testsupport;
using namespace kv::testsupport::session;

constexpr const char* kAudit = "/var/log/korvanta/audit.jsonl";

// Every entry below the folders an install could reach: type, mode, size and,
// for files, the content's digest.
std::map<std::string, std::string> snapshot(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> state;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) continue;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string p = it->path().string();
      if (p.rfind("/var/log/korvanta", 0) == 0) continue;  // the audit log stays by design
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      std::string v = fmt::format("{:o} {}", st.st_mode, S_ISREG(st.st_mode) ? st.st_size : 0);
      if (S_ISREG(st.st_mode) && st.st_size < (64 << 20)) v += " " + kv::utils::Sha256File(p).value_or("?");
      if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(p, ec).string();
      state[p] = v;
    }
  }
  return state;
}

void expectSame(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  for (const auto& [path, v] : before) {
    auto it = after.find(path);
    if (it == after.end())
      ADD_FAILURE() << path << " is gone";
    else
      EXPECT_EQ(it->second, v) << path << " changed";
  }
  for (const auto& [path, v] : after) EXPECT_TRUE(before.count(path)) << path << " is left over";
}

const std::vector<std::string> kWatched = {"/etc",  "/usr/local/bin", "/usr/bin", "/srv",
                                           "/data", "/var/lib",       "/var/log"};

void writeConfig(const WorkDir& work, const std::string& body) {
  fs::create_directories(work.path() / "configs");
  std::ofstream(work.path() / "configs/config.yaml") << body;
}

// The audit lines from the n-th on (the tests before this one left theirs).
std::vector<nlohmann::json> auditLines(std::size_t from) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(kAudit);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l); ++n)
    if (n >= from) lines.push_back(nlohmann::json::parse(l));
  return lines;
}

// A file of a distribution package: the file and the package's dpkg file
// list, which is what the preflight reads. The sandbox shows a host without
// the distribution's docker packages, so a test that needs a package-owned
// file makes one; it goes again with this object, with the folders it made.
class PackageFile {
 public:
  PackageFile(const std::string& package, const fs::path& file, const std::string& text)
      : list_("/var/lib/dpkg/info/" + package + ".list"), file_(file) {
    std::vector<fs::path> folders;
    for (fs::path p = file.parent_path(); p != p.root_path(); p = p.parent_path()) folders.insert(folders.begin(), p);
    for (const auto& f : folders)
      if (!fs::exists(f)) made_.insert(made_.begin(), f);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    std::ofstream list(list_);
    list << "/.\n";
    for (const auto& f : folders) list << f.string() << "\n";
    list << file.string() << "\n";
  }
  ~PackageFile() {
    std::error_code ec;
    fs::remove(list_, ec);
    fs::remove(file_, ec);
    if (!made_.empty()) fs::remove_all(made_.back(), ec);  // the shallowest folder it made
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

 private:
  fs::path list_, file_;
  std::vector<fs::path> made_;
};

class Ownership : public ::testing::Test {
 protected:
  void SetUp() override { KV_REQUIRE_SANDBOX(); }
  void TearDown() override { KV_REQUIRE_SANDBOX(); }
};

TEST_F(Ownership, DataRootsThatHoldOthersFilesKeepThemAndUnsafeOnesAreRefusedBeforeAnyChange) {
  // The engine keeps its layers with overlayfs, which cannot stack on the
  // sandbox's own copy-on-write root: each data root is a disk of its own,
  // as an operator's would be, holding the operator's files.
  for (const char* disk : {"/srv/data", "/var/lib/mysql", "/etc/ssl"}) {
    std::map<std::string, std::string> kept;
    if (fs::exists(disk))
      for (const auto& e : fs::directory_iterator(disk))
        if (e.is_regular_file()) kept[e.path().filename()] = slurp(e.path());
    fs::create_directories(disk);
    ASSERT_EQ(run("mount", {"-t", "tmpfs", "tmpfs", disk}).status, 0) << disk;
    for (const auto& [name, text] : kept) std::ofstream(fs::path(disk) / name) << text;
  }
  std::ofstream("/srv/data/operator.txt") << "the operator's own";
  std::ofstream("/var/lib/mysql/ibdata1") << "a database";
  fs::create_directories("/data");
  fs::create_directory_symlink("/etc", "/data/etclink");
  WorkDir work("kv-owned-roots", {}, /*emptyImages=*/true);

  struct Case {
    std::string dataRoot;
    bool refused;
  };
  const Case cases[] = {
      {"/srv/data", false},     {"/var/lib/mysql", false}, {"/etc/ssl", false},
      {"/data/etclink/", true}, {"/data/../etc", true},    {"/var/lib/", true},
      {"//usr", true},          {"relative/dir", true},    {work.path().string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataRoot);
    writeConfig(work, "docker:\n  data_root: " + c.dataRoot + "\n");
    const auto before = snapshot(kWatched);
    Outcome install = work.korvanta({"install", "--offline"});
    if (c.refused) {
      EXPECT_EQ(install.status, 1) << lastScreen(install.output);
      EXPECT_NE(install.output.find("docker.data_root"), std::string::npos) << install.output;
      expectSame(before, snapshot(kWatched));
      continue;
    }
    ASSERT_EQ(install.status, 0) << lastScreen(install.output);
    EXPECT_TRUE(fs::exists(c.dataRoot + "/engine-id") || fs::exists(c.dataRoot + "/containers"));
    Outcome uninstall = work.korvanta({"uninstall"});
    EXPECT_EQ(uninstall.status, 0) << lastScreen(uninstall.output);
    EXPECT_NE(lastScreen(uninstall.output).find("kept " + c.dataRoot), std::string::npos)
        << lastScreen(uninstall.output);
    expectSame(before, snapshot(kWatched));
  }
}

TEST_F(Ownership, APackagesFileIsRefusedUntilForcedAndUninstallPutsItBack) {
  WorkDir work("kv-owned-package", {}, /*emptyImages=*/true);
  // The registry's configuration in a folder of its own, which the package
  // made: what the engine writes into /etc/docker stays out of this case.
  writeConfig(work, "registry:\n  config_path: /etc/kv-test-registry\n");
  const std::string config = "/etc/kv-test-registry/config.yml";
  const std::string theirs = "version: 0.1\n# the distribution package's own\n";
  PackageFile owned("kv-test-registry", config, theirs);
  const auto before = snapshot(kWatched);

  Outcome refused = work.korvanta({"install", "--offline"});
  EXPECT_EQ(refused.status, 1) << lastScreen(refused.output);
  EXPECT_NE(refused.output.find(config + " belongs to the installed package kv-test-registry"), std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("Installing Docker"), std::string::npos) << "a step ran";
  expectSame(before, snapshot(kWatched));

  Outcome forced = work.korvanta({"install", "--offline", "--force"});
  ASSERT_EQ(forced.status, 0) << lastScreen(forced.output);
  EXPECT_NE(slurp(config), theirs);
  EXPECT_EQ(slurp(config + ".korvanta-orig"), theirs) << "the original is kept beside";

  Outcome uninstall = work.korvanta({"uninstall"});
  EXPECT_EQ(uninstall.status, 0) << lastScreen(uninstall.output);
  EXPECT_EQ(slurp(config), theirs);
  expectSame(before, snapshot(kWatched));
}

TEST_F(Ownership, AnEditedDaemonJsonIsKeptAndNamedUntilForced) {
  WorkDir work("kv-owned-edited", {}, /*emptyImages=*/true);
  const auto before = snapshot(kWatched);
  ASSERT_EQ(work.korvanta({"install", "--offline"}).status, 0);
  std::ofstream("/etc/docker/daemon.json", std::ios::app) << "\n";

  Outcome kept = work.korvanta({"uninstall"});
  EXPECT_EQ(kept.status, 0) << lastScreen(kept.output);
  EXPECT_NE(lastScreen(kept.output).find("kept /etc/docker/daemon.json: changed since korvanta wrote it"),
            std::string::npos)
      << lastScreen(kept.output);
  EXPECT_TRUE(fs::exists("/etc/docker/daemon.json"));
  EXPECT_FALSE(fs::exists("/usr/local/bin/dockerd"));

  Outcome forced = work.korvanta({"uninstall", "--force"});
  EXPECT_EQ(forced.status, 0) << lastScreen(forced.output);
  EXPECT_FALSE(fs::exists("/etc/docker"));
  expectSame(before, snapshot(kWatched));
}

// The engine writes /etc/docker/key.json on its first start, wherever its
// daemon.json is: the uninstall takes it even from an /etc/docker that was
// there before, and an /etc/docker the engine made goes; a key that was
// there before stays, as do the operator's files beside it.
TEST_F(Ownership, TheEnginesKeyGoesWithItButNothingThatWasThereBefore) {
  WorkDir work("kv-owned-engine-key", {}, /*emptyImages=*/true);
  const struct {
    const char* label;
    const char* configPath;  // nullptr: the default, /etc/docker
    bool folderBefore;
    bool keyBefore;  // the key an engine wrote in an earlier case
  } cases[] = {
      {"/etc/docker there before", nullptr, true, false},
      {"a key there before", nullptr, true, true},
      {"configured elsewhere, no /etc/docker", "/srv/engine-conf", false, false},
      {"configured elsewhere, /etc/docker there before", "/srv/engine-conf", true, false},
  };
  // Whatever this host keeps in /etc/docker (a distribution's registry
  // configuration) waits aside: each case sets the folder up itself.
  const fs::path aside = "/etc/docker.kv-aside";
  const bool hadFolder = fs::exists("/etc/docker");
  // (Copied: a folder of the overlay's lower layer cannot be renamed.)
  const auto moveFolder = [](const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(from);
  };
  if (hadFolder) moveFolder("/etc/docker", aside);
  std::string earlierKey;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all("/etc/docker");
    // The registry's configuration elsewhere: only the engine writes here.
    writeConfig(work, std::string("registry:\n  config_path: /srv/kv-registry-conf\n") +
                          (c.configPath ? std::string("docker:\n  config_path: ") + c.configPath + "\n" : ""));
    if (c.folderBefore) {
      fs::create_directories("/etc/docker/certs.d/registry.example");
      std::ofstream("/etc/docker/certs.d/registry.example/ca.crt") << "the operator's CA";
    }
    if (c.keyBefore) {
      ASSERT_FALSE(earlierKey.empty());
      std::ofstream("/etc/docker/key.json") << earlierKey;
      fs::permissions("/etc/docker/key.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    const auto before = snapshot(kWatched);
    Outcome install = work.korvanta({"install", "--offline"});
    ASSERT_EQ(install.status, 0) << lastScreen(install.output);
    ASSERT_TRUE(fs::exists("/etc/docker/key.json")) << "the engine did not write its key";
    if (earlierKey.empty()) earlierKey = slurp("/etc/docker/key.json");
    Outcome uninstall = work.korvanta({"uninstall"});
    EXPECT_EQ(uninstall.status, 0) << lastScreen(uninstall.output);
    expectSame(before, snapshot(kWatched));
  }
  fs::remove_all("/etc/docker");
  if (hadFolder) moveFolder(aside, "/etc/docker");
}

TEST_F(Ownership, ADamagedRecordStopsTheUninstallUntilForced) {
  WorkDir work("kv-owned-damaged", {}, /*emptyImages=*/true);
  const auto before = snapshot(kWatched);
  ASSERT_EQ(work.korvanta({"install", "--offline"}).status, 0);
  std::ofstream("/var/lib/korvanta/host.json", std::ios::trunc) << "{\"format\": 1, \"files\": [";
  Outcome refused = work.korvanta({"uninstall"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("/var/lib/korvanta/host.json"), std::string::npos) << refused.output;
  EXPECT_TRUE(fs::exists("/usr/local/bin/dockerd")) << "nothing is removed on a guess";
  // Forced, it goes as on a host installed before the record existed.
  Outcome forced = work.korvanta({"uninstall", "--force"});
  EXPECT_EQ(forced.status, 0) << lastScreen(forced.output);
  expectSame(before, snapshot(kWatched));
}

TEST_F(Ownership, KilledWhileTheRecordIsWrittenTheRerunConverges) {
  WorkDir work("kv-owned-killed", {}, /*emptyImages=*/true);
  const auto before = snapshot(kWatched);
  auto child = work.start({"install", "--offline"});
  ASSERT_TRUE(child);
  // The first save of the record, before the first step changes anything.
  const bool hit = ts::WaitUntil([] { return fs::exists("/var/lib/korvanta"); }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(1));
  (*child)->Kill(SIGKILL);
  ASSERT_TRUE((*child)->Wait());
  ASSERT_TRUE(hit);
  Outcome again = work.korvanta({"install", "--offline"});
  ASSERT_EQ(again.status, 0) << lastScreen(again.output);
  const auto record = nlohmann::json::parse(slurp("/var/lib/korvanta/host.json"));
  EXPECT_EQ(record["format"], 1);
  Outcome uninstall = work.korvanta({"uninstall"});
  EXPECT_EQ(uninstall.status, 0) << lastScreen(uninstall.output);
  expectSame(before, snapshot(kWatched));
}

TEST_F(Ownership, TheAuditLogTellsEveryRunWithoutItsSecretsAndShowsTampering) {
  WorkDir work("kv-owned-audit", {}, /*emptyImages=*/true);
  const std::size_t earlier = count(slurp(kAudit), "\n");
  ASSERT_EQ(work.korvanta({"install", "--offline", "--dry-run"}).status, 0);
  EXPECT_EQ(count(slurp(kAudit), "\n"), static_cast<int>(earlier)) << "a dry run changes nothing";
  writeConfig(work,
              "registry:\n  download_url: https://bob:mirror-s3cret@mirror.example/files\n"
              "download:\n  registry_password: registry-s3cret\n");
  ASSERT_EQ(work.korvanta({"install", "--offline"}).status, 0);
  // A failed install: the engine archive is gone from the bundle.
  WorkDir broken("kv-owned-audit-broken", {"docker-28.0.0.tgz"}, true);
  Outcome uninstalled = work.korvanta({"uninstall"});
  ASSERT_EQ(uninstalled.status, 0);
  ASSERT_FALSE(fs::exists("/etc/docker/daemon.json")) << lastScreen(uninstalled.output);
  EXPECT_EQ(broken.korvanta({"install", "--offline"}).status, 1);
  // An interrupted install, once it has written the engine's configuration.
  ASSERT_FALSE(fs::exists("/etc/docker/daemon.json"));
  auto child = work.start({"install", "--offline"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(ts::WaitUntil([] { return fs::exists("/etc/docker/daemon.json"); }, std::chrono::seconds(60),
                            std::chrono::milliseconds(2)));
  (*child)->Kill(SIGINT);
  auto ended = (*child)->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exitCode, 130);

  const std::string text = slurp(kAudit);
  std::vector<std::string> raw;
  std::istringstream all(text);
  for (std::string l; std::getline(all, l);) raw.push_back(l);
  const std::vector<std::string> mine(raw.begin() + static_cast<long>(earlier), raw.end());
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(kAudit, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const auto lines = auditLines(earlier);
  ASSERT_EQ(lines.size(), 8u) << text;  // install, uninstall, failed install, interrupted install
  const std::pair<const char*, const char*> ends[] = {{"install --offline", "ok"},
                                                      {"uninstall", "ok"},
                                                      {"install --offline", "failed"},
                                                      {"install --offline", "interrupted"}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& start = lines[2 * i];
    const auto& end = lines[2 * i + 1];
    EXPECT_EQ(start["phase"], "start");
    EXPECT_EQ(end["phase"], "end");
    EXPECT_EQ(start["op"], end["op"]);
    EXPECT_NE(start["command"].get<std::string>().find(ends[i].first), std::string::npos) << start;
    EXPECT_EQ(end["result"], ends[i].second) << end;
    EXPECT_EQ(end["prev"], kv::utils::Sha256Digest(mine[2 * i])) << "chained to its start";
  }
  EXPECT_FALSE(lines[1]["changes"].empty()) << "the install put programs in place: " << lines[1];
  EXPECT_NE(lines[5]["error"].get<std::string>().find("Failed to install"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[7]["signal"], SIGINT);
  EXPECT_EQ(lines[7]["exit"], 130);

  // The report tells the last operation; `audit` lists them all.
  const auto doc = jsonOf(work, {"report", "--json"}, 1, "status.schema.json");
  EXPECT_EQ(doc["audit"]["last_operation"]["result"], "interrupted");
  EXPECT_EQ(doc["audit"]["writable"], true);
  const auto listedJSON = jsonOf(work, {"audit", "--json"}, 0, "audit.schema.json");
  ASSERT_GE(listedJSON["operations"].size(), 4u);
  EXPECT_EQ(listedJSON["operations"].back()["signal"], SIGINT);
  EXPECT_TRUE(jsonOf(work, {"audit", "--json", "--since", "2200-01-01"}, 0, "audit.schema.json")["operations"].empty());
  Outcome listed = work.korvanta({"audit"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_GE(count(listed.output, "install --offline"), 3) << listed.output;
  EXPECT_NE(listed.output.find("interrupted"), std::string::npos) << listed.output;
  std::istringstream rows(listed.output);
  for (std::string row; std::getline(rows, row);) EXPECT_LE(row.size(), 80u) << row;
  EXPECT_EQ(work.korvanta({"audit", "verify"}).status, 0);

  // A line taken out, then a line changed: verify names where.
  auto rewrite = [&](const std::vector<std::string>& with) {
    std::ofstream out(kAudit, std::ios::trunc);
    for (const auto& l : with) out << l << "\n";
  };
  const std::string fourth = fmt::format("line {}", earlier + 4);
  auto removed = raw;
  removed.erase(removed.begin() + static_cast<long>(earlier) + 3);
  rewrite(removed);
  Outcome broken1 = work.korvanta({"audit", "verify"});
  EXPECT_EQ(broken1.status, 1);
  EXPECT_NE(broken1.output.find(fourth), std::string::npos) << broken1.output;
  auto edited = raw;
  std::string& uninstallStart = edited[earlier + 2];
  uninstallStart.replace(uninstallStart.find("uninstall"), 9, "uninstalx");
  rewrite(edited);
  Outcome broken2 = work.korvanta({"audit", "verify"});
  EXPECT_EQ(broken2.status, 1);
  EXPECT_NE(broken2.output.find(fourth), std::string::npos) << broken2.output;
  rewrite(raw);
  ASSERT_EQ(work.korvanta({"uninstall"}).status, 0);
}

TEST_F(Ownership, AnAuditLogThatCannotBeWrittenIsToldOnceAndTheCommandStillRuns) {
  WorkDir work("kv-owned-unaudited", {}, /*emptyImages=*/true);
  fs::create_directories("/var/log/korvanta");
  ASSERT_EQ(run("mount", {"-t", "tmpfs", "-o", "ro", "tmpfs", "/var/log/korvanta"}).status, 0);
  Outcome o = work.korvanta({"uninstall"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(count(o.output, "could not write the audit log"), 1) << o.output;
  const auto doc = jsonOf(work, {"report", "--json"}, 1, "status.schema.json");
  EXPECT_EQ(doc["audit"]["writable"], false);
  EXPECT_NE(doc["audit"]["problem"].get<std::string>().find("ead-only"), std::string::npos) << doc["audit"];
  Outcome text = work.korvanta({"report"});
  EXPECT_NE(text.output.find("Writable:"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("NO ("), std::string::npos) << text.output;
  run("umount", {"/var/log/korvanta"});
}

}  // namespace
