// A bundle file replaced after the install verified it and before the install
// uses it: the install is held at the moment it records the bundle as
// verified (a fanotify permission event on the record's temporary file),
// the file is renamed over, and the install goes on. What it uses must be
// what it verified: the file is refused by name and nothing of it lands.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/image_fixtures.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/session.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace kv::testsupport::session;

constexpr const char* kStateDir = "/var/lib/korvanta";
constexpr const char* kRecordTemp = ".bundle-verified.json.tmp-";

// Answers every open of a file in the tool's state folder; the first open of
// the verified-files record's temporary file runs `swap` before it is let go.
class HeldAfterVerification {
 public:
  HeldAfterVerification() {
    fs::create_directories(kStateDir);
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, kStateDir) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HeldAfterVerification() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Runs `tool` on a thread and answers the opens until it returns. True when
  // the swap ran.
  bool run(const std::function<void()>& tool, const std::function<void()>& swap) {
    std::atomic<bool> done = false;
    std::thread t([&] {
      tool();
      done = true;
    });
    bool swapped = false;
    while (!done) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      alignas(fanotify_event_metadata) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t len = n; len > 0 && FAN_EVENT_OK(ev, len); ev = FAN_EVENT_NEXT(ev, len)) {
        if (ev->fd < 0) continue;
        const std::string opened = fs::read_symlink("/proc/self/fd/" + std::to_string(ev->fd)).filename().string();
        if (!swapped && opened.starts_with(kRecordTemp)) {
          swap();
          swapped = true;
        }
        fanotify_response answer{ev->fd, FAN_ALLOW};
        EXPECT_EQ(::write(fd_, &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
        ::close(ev->fd);
      }
    }
    t.join();
    return swapped;
  }

 private:
  int fd_ = -1;
};

// A copy of the bundle (links could be pointed elsewhere), with one small
// image saved by an engine's rules besides the bundle's own, under a
// manifest.
class SwappedBundleFile : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_SANDBOX();
    work_ = std::make_unique<WorkDir>("kv-e2e-swap");
    arch_ = work_->path() / "x86_64";
    for (const auto& entry : fs::directory_iterator(ts::BundleArchDir())) {
      const fs::path target = arch_ / entry.path().filename();
      fs::remove_all(target);
      fs::copy(entry.path(), target, fs::copy_options::recursive);
    }
    fs::remove(arch_ / "SHA256SUMS");
    probe_ = ts::MakeTestImage("swap-probe");
    ASSERT_TRUE(ts::WriteDockerSave((arch_ / "images" / "probe#1").string(), probe_, {"probe:1"}));
    Outcome made = work_->korvanta({"bundle", "manifest", "."});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  void TearDown() override {
    KV_REQUIRE_SANDBOX();
    (void)work_->korvanta({"uninstall", "--yes"});
  }

  // A file of other bytes at `rel`, put in place by a rename as a copy
  // tool would.
  void renameOver(const std::string& rel, const std::string& bytes) {
    const fs::path tmp = arch_ / (rel + ".new");
    std::ofstream(tmp, std::ios::binary) << bytes;
    fs::permissions(tmp, fs::status(arch_ / rel).permissions());
    fs::rename(tmp, arch_ / rel);
  }

  std::unique_ptr<WorkDir> work_;
  fs::path arch_;
  ts::TestImage probe_;
};

TEST_F(SwappedBundleFile, IsRefusedByNameAndNothingOfItIsInstalled) {
  // The same layers under another config: only the config tells them apart.
  ts::TestImage other = probe_;
  other.config.insert(1, R"("author":"not the bundle's maker",)");
  ASSERT_NE(other.configDigest(), probe_.configDigest());
  const fs::path otherArchive = work_->path() / "other-probe";
  ASSERT_TRUE(ts::WriteDockerSave(otherArchive.string(), other, {"probe:1"}));

  struct Case {
    std::string file;    // in the architecture folder
    std::string reason;  // how the refusal names it
    std::string absent;  // what must not be there after it
  };
  // In the order the install uses them, so that each case leaves what the
  // ones before it installed in place.
  const std::vector<Case> cases = {
      {"docker-28.0.0.tgz", "x86_64/docker-28.0.0.tgz changed after the bundle was verified", "/usr/local/bin/dockerd"},
      {"docker-compose", "x86_64/docker-compose changed after the bundle was verified",
       "/usr/local/bin/docker-compose"},
      {"registry", "x86_64/registry changed after the bundle was verified", "/usr/local/bin/registry"},
      {"jq", "x86_64/jq changed after the bundle was verified", "/usr/local/bin/jq"},
      {"images/probe#1", "failed to load image probe#1: its config is " + other.configDigest(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string verified = slurp(arch_ / c.file);
    const std::string replacement =
        c.file == "images/probe#1" ? slurp(otherArchive) : "#!/bin/sh\ntouch /tmp/kv-swapped-ran\n";
    fs::remove("/tmp/kv-swapped-ran");
    HeldAfterVerification hold;
    ASSERT_TRUE(hold.ok()) << "fanotify: " << std::strerror(errno);
    Outcome o;
    const bool swapped = hold.run(
        [&] {
          o = work_->korvanta({"install", "--offline"});
        },
        [&] { renameOver(c.file, replacement); });
    ASSERT_TRUE(swapped) << "the install never recorded the bundle as verified\n" << o.output;
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(o.output.find(c.reason), std::string::npos) << o.output;
    EXPECT_FALSE(fs::exists("/tmp/kv-swapped-ran")) << "the swapped-in program ran";
    if (!c.absent.empty()) EXPECT_FALSE(fs::exists(c.absent)) << c.absent;
    EXPECT_EQ(slurp(work_->path() / "logs" / "korvanta.log").find("Successfully tagged and pushed image probe:1"),
              std::string::npos);
    // Put back as verified: the next case gets past this file.
    renameOver(c.file, verified);
  }
}

}  // namespace
