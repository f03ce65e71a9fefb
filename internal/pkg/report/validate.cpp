/*
 * Probes the host for an installation and turns each failed probe into one message. Paths are
 * looked up with stat, programs are run through the caller's ProcessRunner and judged by how they
 * exit, and the registry is asked over HTTP. ValidateInstallation collects the messages in one
 * local vector, so no check depends on another's outcome, and prints them before handing the
 * vector to the caller.
 */
#include "internal/pkg/report/validate.hpp"

#include <sys/stat.h>

#include <iostream>
#include <ostream>

#include <fmt/printf.h>

#include "internal/pkg/report/http.hpp"
#include "internal/pkg/report/inventory.hpp"

namespace kv::report {

namespace {

struct InstalledPath {
  const char* path;
  const char* label;
};

// Missing paths are reported in the order of this table.
constexpr InstalledPath kInstalledPaths[] = {
    {"/usr/local/bin/docker", "Docker binary"},
    {"/usr/local/bin/docker-compose", "Docker Compose binary"},
    {"/usr/local/bin/registry", "Registry binary"},
    // git comes from the OS packages; only its folder is known for sure.
    {"/usr/bin", "Git binary"},
    {"/etc/docker", "Docker configuration directory"},
    {"/etc/docker/registry", "Registry configuration directory"},
    {"/data/docker-registry", "Registry data directory"},
    {"/etc/systemd/system/docker.service", "Docker systemd service"},
    {"/etc/systemd/system/registry.service", "Registry systemd service"},
    {"/etc/docker/daemon.json", "Docker daemon configuration file"},
};

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  // A blank text has no first character to start from, and substr(npos) would throw.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool serviceActive(utils::ProcessRunner& runner, const std::string& unit) {
  utils::Command cmd{.program = "systemctl", .args = {"is-active", unit}};
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Discard;
  auto res = runner.run(cmd);
  // systemctl ends its answer with a newline, so "active\n" is trimmed before the comparison;
  // another state, such as "activating", does not count as running.
  return res && res->ok() && trimSpace(res->out) == "active";
}

// Started and exited 0, all output discarded.
bool runsCleanly(utils::ProcessRunner& runner, const std::string& program, const std::string& arg) {
  utils::Command cmd{.program = program, .args = {arg}};
  cmd.stdoutMode = utils::Output::Discard;
  cmd.stderrMode = utils::Output::Discard;
  auto res = runner.run(cmd);
  return res && res->ok();
}

}  // namespace

Status validateJQ(utils::ProcessRunner& runner) {
  const std::string path = utils::lookPath("jq");
  if (path.empty()) return fail("jq binary not found in PATH");
  // A non-zero exit gives the same message as a program that could not be started.
  if (!runsCleanly(runner, path, "--version")) return failf("jq binary found at %s but not executable", path);
  return {};
}

ValidationResult ValidateInstallation() {
  return ValidateInstallation(utils::defaultRunner(), std::cout, kLocalRegistryBase);
}

ValidationResult ValidateInstallation(utils::ProcessRunner& runner, std::ostream& out,
                                      const std::string& registryBase) {
  std::vector<std::string> errors;

  for (const auto& entry : kInstalledPaths) {
    struct stat st {};
    // stat follows links, so a link whose target is gone is reported too.
    if (::stat(entry.path, &st) != 0) errors.push_back(fmt::sprintf("%s not found: %s", entry.label, entry.path));
  }

  if (auto jq = validateJQ(runner); !jq) errors.push_back(jq.error().message());

  for (const auto& [unit, label] : {std::pair{"docker", "Docker"}, std::pair{"registry", "Registry"}}) {
    if (!serviceActive(runner, unit)) errors.push_back(fmt::sprintf("%s service is not running", label));
  }

  if (!runsCleanly(runner, "git", "--version")) errors.push_back("Git is not properly installed or accessible");

  const std::string catalog = registryBase + "/v2/_catalog";
  auto resp = HttpGet(catalog, false);
  // A reply other than 200 counts as a failure even though a server answered.
  if (!resp || resp->status != 200) errors.push_back(fmt::sprintf("Registry is not accessible at %s", catalog));

  if (!errors.empty()) {
    std::string text = "\nValidation Errors:\n";
    for (const auto& e : errors) text += fmt::sprintf("• %s\n", e);
    out << text;
    out.flush();
  }
  // Braces evaluate left to right: empty() is read before the vector is moved from, which relies
  // on ok being declared first in ValidationResult.
  return {errors.empty(), std::move(errors)};
}

}  // namespace kv::report
