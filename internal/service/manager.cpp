#include "internal/service/manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "internal/core/app_create.hpp"
#include "internal/core/app_templates.hpp"
#include "internal/core/bundle.hpp"
#include "internal/core/compose.hpp"
#include "internal/core/deps.hpp"
#include "internal/core/docker.hpp"
#include "internal/core/env.hpp"
#include "internal/core/git.hpp"
#include "internal/core/images_offline.hpp"
#include "internal/core/images_online.hpp"
#include "internal/core/jq.hpp"
#include "internal/core/registry.hpp"
#include "internal/core/report.hpp"
#include "internal/core/sql_reload.hpp"
#include "internal/pkg/display/progress.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/report/inventory.hpp"
#include "internal/pkg/report/validate.hpp"
#include "internal/pkg/utils/package.hpp"
#include "internal/pkg/utils/interrupt_exit.hpp"
#include "internal/service/footprint.hpp"
#include "internal/service/plan.hpp"
#include "internal/service/recorder.hpp"
#include "internal/service/preflight.hpp"
#include "internal/service/status_json.hpp"
#include "internal/service/uninstall.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> kArchMapping = {{"x86_64", "amd64"}, {"aarch64", "arm64"}};
const std::map<std::string, std::string> kImageMapping = {{"nginx", "nginxinc/nginx-unprivileged"}};

class ServiceManager final : public Manager {
 public:
  ServiceManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                 std::unique_ptr<core::DockerManager> docker)
      : config_(config),
        logger_(std::move(logger)),
        dockerManager_(std::move(docker)),
        composeManager_(config_, logger_),
        registryManager_(config_, logger_),
        jqManager_(config_, logger_),
        envManager_(config_, logger_),
        imageOfflineManager_(config_, logger_, kImageMapping),
        imageOnlineManager_(config_, logger_, kArchMapping),
        reportManager_(config_, logger_),
        gitManager_(config_, logger_),
        sqlManager_(logger_),
        dm_(config_, utils::DetectPackageManager()) {}

  void SetForce(bool force) override { force_ = force; }

  void SetHostIdentifier(std::function<std::string()> identifier) override {
    reportManager_.SetAuditRows([] { return AuditRows(AuditStatusJSON(kAuditLogPath)); });
    reportManager_.SetHostIdentifier(std::move(identifier));
  }

  Status Install(bool offline) override;
  InstallOutcome InstallJSON(bool offline) override;
  Status PlanInstall(bool offline) override;
  Status Uninstall() override;
  std::vector<std::string> UninstallTargets() override;

  Status Report() override {
    logger_->Info("Generating image status report...");
    reportManager_.SetOutput(output_);
    return reportManager_.GenerateReport();
  }

  nlohmann::ordered_json ReportJSON() override {
    return HostStatusJSON(config_, utils::defaultRunner(), reportManager_);
  }

  bool ChecksPass() override { return report::ValidateInstallation(utils::defaultRunner(), output_, config_).ok; }

  Status InitApp() override {
    core::AppCreator creator(logger_, kArchMapping, config_);
    KV_TRY(creator.InitApp());
    if (!creator.AddedCronLine()) return {};
    ChangeRecorder recorder(kHostRecordPath);
    KV_TRY(recorder.Open());
    return recorder.SetCronLine(std::string(core::kLogrotateCronLine));
  }

  Status Initialize() override {
    logger_->Info("Initializing service...");
    if (auto s = composeManager_.UpdateMySQLPassword(); !s)
      return failWrap("failed to update MySQL password", s.error());
    logger_->Info("Service initialized successfully");
    return {};
  }

  Status BuildApp(const std::vector<std::string>& services) override {
    if (auto s = composeManager_.UpdateProjectName(); !s) return failWrap("failed to update project name", s.error());
    return composeManager_.BuildApp(services);
  }

  Status InstallDeps() override {
    logger_->Info("Installing system dependencies...");
    Status s = dm_.InstallDependencies(*logger_);
    // Even after a failure: what did get installed is the tool's to remove.
    if (!dm_.Installed().empty()) {
      ChangeRecorder recorder(kHostRecordPath);
      KV_TRY(recorder.Open());
      KV_TRY(recorder.AddPackages(dm_.Installed()));
    }
    return s;
  }
  Status UninstallDeps() override {
    logger_->Info("Removing system dependencies...");
    return dm_.RemoveDependencies(*logger_);
  }
  Status UpdateDeps() override {
    logger_->Info("Updating system dependencies...");
    return dm_.UpdateDependencies(*logger_);
  }

  Status CreateBundle(const std::string& archDir, const std::string& outputDir) override {
    core::BundleCreator creator(config_, logger_, kArchMapping, output_);
    return creator.CreateBundle(archDir.empty() ? core::getArchDir() : archDir, outputDir.empty() ? "." : outputDir);
  }

  Status ExecuteSQLFiles() override {
    logger_->Info("Executing SQL files...");
    return sqlManager_.ExecuteSQLFiles();
  }

  Status Shutdown(const std::vector<std::string>& services) override {
    logger_->Info("Performing cleanup before shutdown...");
    if (auto s = composeManager_.StopAppUntilGone(services); !s) {
      logger_->Warn(fmt::sprintf("Failed to stop application: %s", s.error().message()));
    }
    return {};
  }

  Status RunApp(const std::vector<std::string>& s) override { return composeManager_.RunApp(s); }
  Status StopApp(const std::vector<std::string>& s) override { return composeManager_.StopApp(s); }
  Status ShowAppStatus(const std::vector<std::string>& s) override { return composeManager_.ShowAppStatus(s); }
  Status ExecuteComposeCmd(const std::vector<std::string>& a) override { return composeManager_.ExecuteComposeCmd(a); }

 private:
  struct InstallStep {
    const char* name;
    const char* failure;
    std::function<Status()> call;
  };
  std::vector<InstallStep> installSteps(bool offline);
  std::unique_ptr<display::Progress> installProgress(const std::vector<InstallStep>& steps);
  Status runInstallSteps(const std::vector<InstallStep>& steps, display::Progress& progress);
  Status runRecorded(const InstallStep& step, ChangeRecorder& recorder);
  UninstallParts uninstallParts();
  Status loadImages(bool offline);
  report::DependencyVersions gatherReportFacts(display::Progress& progress);
  Status validate(display::Progress& progress);

  const config::Config& config_;
  bool force_ = false;
  std::shared_ptr<logger::Logger> logger_;
  std::unique_ptr<core::DockerManager> dockerManager_;
  core::ComposeManager composeManager_;
  core::RegistryManager registryManager_;
  core::JQManager jqManager_;
  core::EnvManager envManager_;
  core::ImageOfflineManager imageOfflineManager_;
  core::ImageOnlineManager imageOnlineManager_;
  core::ReportManager reportManager_;
  core::GitManager gitManager_;
  core::SQLManager sqlManager_;
  core::DependencyManager dm_;
  // Where everything the flows show goes: the steps, the plan, the problems
  // found before an install.
  output::Output& output_ = output::Process();
};

// Every problem on standard error at once; the install then stops before
// its first step.
static Status checkHost(const config::Config& config, bool offline, bool force, output::Output& out) {
  const auto problems = Preflight(config, offline, core::getArchDir(), RealHost(), force);
  if (problems.empty()) return {};
  std::string text = "The host is not ready for the installation:\n";
  std::string joined;
  for (const auto& p : problems) {
    text += "  - " + p + "\n";
    joined += (joined.empty() ? "" : "; ") + p;
  }
  out.Write(output::Stream::Err, text);
  // The one line is all a fleet run shows of a refused host: it names them too.
  return failf("%d problem(s) found before installing (nothing was changed): %s", static_cast<int>(problems.size()),
               joined);
}

Status ServiceManager::PlanInstall(bool offline) {
  output_.Write(output::Stream::Out, InstallPlanText(config_, offline, core::getArchDir()));
  return checkHost(config_, offline, force_, output_);
}

std::vector<std::string> ServiceManager::UninstallTargets() {
  auto parts = uninstallParts();
  return PlannedUninstall(parts, force_);
}

std::vector<ServiceManager::InstallStep> ServiceManager::installSteps(bool offline) {
  return {
      {"Installing Docker", "failed to install Docker", [this, offline] { return dockerManager_->InstallDocker(offline); }},
      {"Installing Docker Compose", "failed to install Docker Compose",
       [this, offline] { return composeManager_.InstallCompose(offline); }},
      {"Installing Registry", "failed to install Registry",
       [this, offline] { return registryManager_.InstallRegistry(offline); }},
      {"Installing Jq", "failed to install jq", [this, offline] { return jqManager_.InstallJQ(offline); }},
      {"Configure Env", "failed configure env variables", [this] { return envManager_.ConfigureEnvVariables(); }},
      {"Loading Images", "failed to load images", [this, offline] { return loadImages(offline); }},
  };
}

std::unique_ptr<display::Progress> ServiceManager::installProgress(const std::vector<InstallStep>& steps) {
  auto progress = display::NewProgress(false, output_);
  progress->SetStepLog([this](const std::string& line) { logger_->Info(line); });
  // Each image as it is loaded; the loads call this one image at a time.
  auto detail = [shown = progress.get()](const std::string& line) { shown->StepDetail(line); };
  imageOfflineManager_.SetImageProgress(detail);
  imageOnlineManager_.SetImageProgress(detail);
  for (const auto& step : steps) progress->AddStep(step.name);
  progress->AddStep("Validating Installation");
  return progress;
}

// The step between two saves of the host record: what was there before it,
// then what it made.
Status ServiceManager::runRecorded(const InstallStep& step, ChangeRecorder& recorder) {
  const Footprint footprint = StepFootprint(config_, step.name);
  KV_TRY(recorder.Claim(footprint));
  Status s = step.call();
  KV_TRY(recorder.Settle(footprint));
  return s;
}

Status ServiceManager::runInstallSteps(const std::vector<InstallStep>& steps, display::Progress& progress) {
  ChangeRecorder recorder(kHostRecordPath);
  if (auto opened = recorder.Open(); !opened) {
    // A record that cannot be read would let the install take the tool's
    // own files for the operator's; --force starts a new one.
    if (!force_) return failf("%s; install --force starts a new record", opened.error().message());
  }
  for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
    progress.StartStep(i);
    Status s = runRecorded(steps[i], recorder);
    if (!s) {
      Error err = wrap(steps[i].failure, s.error());
      progress.CompleteStep(i, err);
      return std::unexpected(err);
    }
    progress.CompleteStep(i);
  }
  const auto versions = gatherReportFacts(progress);
  KV_TRY(recorder.SetUnits({config_.Docker.SystemdService, config_.Registry.SystemdService}));
  KV_TRY(recorder.SetPrograms({{"docker", config_.Docker.BinRoot + "/docker", versions.DockerVersion},
                               {"docker-compose", utils::lookPath("docker-compose"), versions.ComposeVersion},
                               {"registry", config_.Registry.BinPath + "/registry", versions.RegistryVersion},
                               {"jq", utils::lookPath("jq"), versions.JQVersion}}));
  return validate(progress);
}

Status ServiceManager::Install(bool offline) {
  KV_TRY(checkHost(config_, offline, force_, output_));
  const auto steps = installSteps(offline);
  return runInstallSteps(steps, *installProgress(steps));
}

InstallOutcome ServiceManager::InstallJSON(bool offline) {
  utils::ProcessRunner& runner = utils::defaultRunner();
  const auto before = HostFingerprint(config_, runner);
  const auto steps = installSteps(offline);
  auto progress = installProgress(steps);
  Status status = checkHost(config_, offline, force_, output_);
  if (status) status = runInstallSteps(steps, *progress);

  InstallOutcome outcome{status, HostStatusJSON(config_, runner, reportManager_)};
  auto& doc = outcome.document;
  doc["steps"] = nlohmann::ordered_json::array();
  for (const auto& step : progress->Steps()) {
    nlohmann::ordered_json s = {{"name", step.Name}};
    s["status"] = step.HasError ? "failed" : step.IsCompleted ? "done" : "not run";
    if (step.HasError) s["message"] = status ? std::string() : status.error().message();
    doc["steps"].push_back(s);
  }
  doc["changed"] = before != HostFingerprint(config_, runner);
  doc["ok"] = status.has_value() && doc["ok"].get<bool>();
  return outcome;
}

Status ServiceManager::loadImages(bool offline) {
  if (offline) {
    logger_->Info("Loading offline images...");
    return imageOfflineManager_.LoadOfflineImages((fs::path(config::kArchFolder) / "images").string());
  }
  logger_->Info("Loading online images from mirror...");
  return imageOnlineManager_.PullOnlineImages();
}

report::DependencyVersions ServiceManager::gatherReportFacts(display::Progress& progress) {
  report::LoadedImages loaded = report::GetLoadedImages(config_.RegistryBaseURL());
  if (loaded.count > 0) {
    for (const auto& image : loaded.images) progress.AddImage(image.Name, image.Version);
  }
  auto versions = report::GetDependencyVersions();
  progress.SetDependencyVersions(versions);
  if (auto db = report::GetDBCredentials()) progress.SetDBInfo(db->Host, db->User, db->Password, db->Database);
  return versions;
}

Status ServiceManager::validate(display::Progress& progress) {
  constexpr int kValidationStep = 6;
  progress.StartStep(kValidationStep);
  report::ValidationResult result = report::ValidateInstallation(utils::defaultRunner(), output_, config_);
  std::map<std::string, std::string> rows;
  for (const char* row : report::kValidationRows) rows[row] = "OK";
  if (!result.ok) {
    for (const auto& message : result.errors) rows[report::ValidationRowFor(message)] = message;
  }
  for (const char* row : report::kValidationRows) progress.AddValidationResult(row, rows[row]);
  if (result.ok) {
    progress.CompleteStep(kValidationStep);
    return {};
  }
  Error err("installation validation failed");
  progress.CompleteStep(kValidationStep, err);
  return std::unexpected(err);
}

UninstallParts ServiceManager::uninstallParts() {
  return {config_,
          *logger_,
          composeManager_,
          registryManager_,
          jqManager_,
          *dockerManager_,
          gitManager_,
          envManager_,
          [this] { return core::AppCreator(logger_, kArchMapping, config_).RemoveCronJob(); },
          &output_};
}

Status ServiceManager::Uninstall() {
  auto parts = uninstallParts();
  return RunUninstall(parts, force_);
}

const char* signalDescription(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  if (sig == SIGHUP) return "hangup";
  return ::strsignal(sig);
}

}  // namespace

Result<std::unique_ptr<Manager>> NewManager(const config::Config& config, std::shared_ptr<logger::Logger> logger) {
  auto docker = core::NewDockerManager(config, logger);
  if (!docker) return failWrap("failed to create docker manager", docker.error());
  return std::make_unique<ServiceManager>(config, std::move(logger), std::move(*docker));
}

Manager& initManager(const config::Config* config, std::shared_ptr<logger::Logger> logger) {
  if (config == nullptr) logger->Fatal("Configuration not loaded");
  // The engine and the registry are run by name; their configured folders
  // may lie off the operator's PATH.
  utils::EnsureOnPath({config->Docker.BinRoot, config->Registry.BinPath});
  auto made = NewManager(*config, logger);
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
