#include "internal/service/manager.hpp"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "internal/pkg/utils/signals.hpp"

namespace kv::service {
namespace {

// Operations arrive as the components they forward to are wired in.
class PendingManager final : public Manager {
 public:
  Status Install(bool) override { return pending(); }
  Status Uninstall() override { return pending(); }
  Status Report() override { return pending(); }
  Status InitApp() override { return pending(); }
  Status Initialize() override { return pending(); }
  Status BuildApp(const std::vector<std::string>&) override { return pending(); }
  Status InstallDeps() override { return pending(); }
  Status UninstallDeps() override { return pending(); }
  Status UpdateDeps() override { return pending(); }
  Status ExecuteSQLFiles() override { return pending(); }
  Status Shutdown() override { return {}; }
  Status RunApp(const std::vector<std::string>&) override { return pending(); }
  Status StopApp(const std::vector<std::string>&) override { return pending(); }
  Status ShowAppStatus(const std::vector<std::string>&) override { return pending(); }
  Status ExecuteComposeCmd(const std::vector<std::string>&) override { return pending(); }

 private:
  static Status pending() { return fail("this command is not available yet"); }
};

}  // namespace

Result<std::unique_ptr<Manager>> NewManager(const config::Config&, std::shared_ptr<logger::Logger>) {
  return std::make_unique<PendingManager>();
}

Manager& initManager(const config::Config* config, std::shared_ptr<logger::Logger> logger) {
  if (config == nullptr) logger->Fatal("Configuration not loaded");
  auto made = NewManager(*config, logger);
  if (!made) logger->Fatal("Failed to create manager: " + made.error().message());
  static std::unique_ptr<Manager> manager;
  manager = std::move(*made);
  return *manager;
}

}  // namespace kv::service
