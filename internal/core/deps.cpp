/*
 * Installs, removes and updates the host packages listed in the configuration through the package
 * manager given at construction. The three public operations check for root before they run a
 * package command. Install and remove then go name by name, asking the package database first so
 * that work already done is skipped. A failed required install ends the run, while failures of
 * optional installs and of removals are only logged.
 */
#include "internal/core/deps.hpp"

#include <fmt/printf.h>

namespace kv::core {

namespace {

Status requireRoot() {
  if (!utils::IsRoot()) return fail("root/administrator privileges required");
  return {};
}

}  // namespace

DependencyManager::DependencyManager(const config::Config& config, utils::PackageManager pm,
                                     utils::ProcessRunner& runner)
    : config_(config), pm_(std::move(pm)), runner_(runner) {}

// The exit status is the whole answer: a query that fails for whatever reason reads as not
// installed. For a manager not named here the result is false, so an install is always attempted
// and a removal is always skipped.
bool DependencyManager::isPackageInstalled(const std::string& name) {
  Status query;
  if (pm_.Name == "dnf" || pm_.Name == "yum") {
    query = utils::ExecuteCommand(runner_, "rpm", {"-q", name});
  } else if (pm_.Name == "pacman") {
    query = utils::ExecuteCommand(runner_, "pacman", {"-Qi", name});
  } else if (pm_.Name == "apt-get") {
    query = utils::ExecuteCommand(runner_, "dpkg", {"-l", name});
  } else {
    return false;
  }
  return query.has_value();
}

// The arguments are taken by value because the name is appended to them; the lists kept in pm_
// must stay unchanged for the next package.
Status DependencyManager::runPackageManager(std::vector<std::string> args, const std::string& name) {
  args.push_back(name);
  return utils::ExecuteCommand(runner_, pm_.Name, args);
}

Status DependencyManager::installDependency(const std::string& name, logger::Logger& logger) {
  logger.Info(fmt::sprintf("Installing dependency: %s", name));
  if (isPackageInstalled(name)) {
    logger.Info(fmt::sprintf("Dependency %s is already installed", name));
    return {};
  }
  KV_TRY_WRAP(runPackageManager(pm_.Install, name), fmt::sprintf("failed to install %s", name));
  // Reached only after a successful install, so packages that were already present are not
  // recorded.
  installed_.push_back(name);
  return {};
}

Status DependencyManager::removeDependency(const std::string& name, logger::Logger& logger) {
  logger.Info(fmt::sprintf("Removing dependency: %s", name));
  if (!isPackageInstalled(name)) {
    logger.Info(fmt::sprintf("Dependency %s is not installed", name));
    return {};
  }
  KV_TRY_WRAP(runPackageManager(pm_.Remove, name), fmt::sprintf("failed to remove %s", name));
  return {};
}

Status DependencyManager::InstallDependencies(logger::Logger& logger) {
  KV_TRY(requireRoot());
  for (const auto& name : config_.GetRequiredDeps()) KV_TRY(installDependency(name, logger));
  for (const auto& name : config_.GetOptionalDeps()) {
    // The status is tested here instead of passed to KV_TRY, so one optional package that fails
    // does not keep the later ones from being tried.
    if (auto st = installDependency(name, logger); !st) {
      logger.Warn(fmt::sprintf("Failed to install optional dependency %s: %s", name, st.error().message()));
    }
  }
  return {};
}

Status DependencyManager::RemoveDependencies(logger::Logger& logger) {
  KV_TRY(requireRoot());
  std::vector<std::string> all = config_.GetRequiredDeps();
  for (const auto& name : config_.GetOptionalDeps()) all.push_back(name);
  for (const auto& name : all) {
    // A failed removal does not stop the loop, and the function still returns success; the warning
    // is the only trace of it.
    if (auto st = removeDependency(name, logger); !st) {
      logger.Warn(fmt::sprintf("Failed to remove dependency %s: %s", name, st.error().message()));
    }
  }
  return {};
}

Status DependencyManager::UpdateDependencies(logger::Logger& logger) {
  logger.Info("Updating dependencies...");
  KV_TRY(requireRoot());
  // Runs once with the manager's own update arguments and no package name, so it is not limited to
  // the configured dependencies.
  KV_TRY_WRAP(utils::ExecuteCommand(runner_, pm_.Name, pm_.Update), "failed to update dependencies");
  return {};
}

}  // namespace kv::core
