#include "internal/service/service_manager.hpp"

#include <csignal>
#include <cstring>

namespace kv::service {
namespace {

const char* signalDescription(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  if (sig == SIGHUP) return "hangup";
  return ::strsignal(sig);
}

}  // namespace

Seams RealSeams() {
  Seams seams;
  seams.runner = &utils::DefaultRunner();
  seams.host = RealHost();
  seams.output = &output::Process();
  seams.recordPath = kHostRecordPath;
  return seams;
}

Result<std::unique_ptr<Manager>> NewManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                            Seams seams) {
  auto docker = core::NewDockerManager(config, logger, *seams.runner);
  if (!docker) return failWrap("failed to create docker manager", docker.error());
  return std::make_unique<ServiceManager>(config, std::move(logger), std::move(seams), std::move(*docker));
}

Manager& initManager(const config::Config* config, std::shared_ptr<logger::Logger> logger) {
  if (config == nullptr) logger->Fatal("Configuration not loaded");
  // The engine and the registry are run by name; their configured folders
  // may lie off the operator's PATH.
  utils::EnsureOnPath({config->Docker.BinRoot, config->Registry.BinPath});
  auto made = NewManager(*config, logger, RealSeams());
  if (!made) logger->Fatal("Failed to create manager: " + made.error().message());
  // Lives to the end of the process: the signal watcher may use it at any time.
  static Manager* manager = nullptr;
  manager = made->release();

  // An interrupt ends only what the command started (see interrupt_exit.hpp);
  // the log says which signal it was.
  utils::SetInterruptNotice([logger](int sig) {
    logger->Info(fmt::sprintf("Received signal %s, shutting down...", signalDescription(sig)));
  });
  return *manager;
}

}  // namespace kv::service
