// One command at a time: the second taker fails at once, naming the first.
#include "internal/pkg/utils/host_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace kv::utils {
namespace {

namespace fs = std::filesystem;

TEST(HostLockTest, SecondTakerFailsNamingTheHolderUntilItIsReleased) {
  std::string tmpl = (fs::temp_directory_path() / "kv-lock-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string path = (dir / "korvanta.lock").string();

  std::optional<HostLock> first;
  {
    auto taken = HostLock::Acquire(path, "install --offline");
    ASSERT_TRUE(taken) << taken.error().message();
    first.emplace(std::move(*taken));
  }
  // flock conflicts between open file descriptions, so a second taker in
  // this process stands for another process.
  auto second = HostLock::Acquire(path, "uninstall");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another korvanta command is changing this host: \"install --offline\" (pid " +
                                          std::to_string(::getpid()) + "); wait for it to finish");

  first.reset();  // released, as at the holder's exit
  auto third = HostLock::Acquire(path, "uninstall");
  EXPECT_TRUE(third) << third.error().message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kv::utils
