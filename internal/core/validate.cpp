/*
 * Checks on a host that an installation is complete: paths in place, tools that start, services
 * active and the registry answering over HTTP. CheckInstallation goes through these without
 * stopping at the first failure and returns a message for each one; ValidateInstallation adds
 * printing. ValidationRowFor sorts such messages into rows by the words in them, so the wording of
 * a message and the row it lands in are tied together.
 */
#include "internal/core/validate.hpp"

#include <sys/stat.h>

#include <ostream>
#include <vector>

#include <fmt/printf.h>

#include "internal/pkg/report/http.hpp"
#include "internal/pkg/report/inventory.hpp"

namespace kv::core {

namespace {

struct InstalledPath {
  std::string path;
  const char* label;
};

// What an installation made by this configuration must have put in place.
std::vector<InstalledPath> installedPaths(const config::Config& c) {
  // Each label begins the message for a missing path, and ValidationRowFor searches such messages,
  // so a changed label can move the entry to another row.
  return {
      {c.Docker.BinRoot + "/docker", "Docker binary"},
      {"/usr/local/bin/docker-compose", "Docker Compose binary"},
      {c.Registry.BinPath + "/registry", "Registry binary"},
      // git comes from the OS packages; only its folder is known for sure.
      {"/usr/bin", "Git binary"},
      {c.Docker.ConfigPath, "Docker configuration directory"},
      {c.Registry.ConfigPath, "Registry configuration directory"},
      {c.Registry.DataPath, "Registry data directory"},
      {c.DockerUnitPath(), "Docker systemd service"},
      {c.Registry.ServicePath, "Registry systemd service"},
      {c.DaemonConfigPath(), "Docker daemon configuration file"},
  };
}

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool serviceActive(utils::ProcessRunner& runner, const std::string& unit) {
  utils::Command cmd{.program = "systemctl", .args = {"is-active", unit}};
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Discard;
  auto res = runner.Run(cmd);
  // systemctl ends its answer with a newline, hence the trim: "active\n" must equal "active".
  return res && res->Ok() && trimSpace(res->out) == "active";
}

// Started and exited 0, all output discarded.
bool runsCleanly(utils::ProcessRunner& runner, const std::string& program, const std::string& arg) {
  utils::Command cmd{.program = program, .args = {arg}};
  cmd.stdoutMode = utils::Output::Discard;
  cmd.stderrMode = utils::Output::Discard;
  auto res = runner.Run(cmd);
  return res && res->Ok();
}

}  // namespace

std::string ValidationRowFor(const std::string& message) {
  // Tested before plain "Docker", which these messages contain as well: "Docker Compose binary not
  // found" would otherwise land in the Docker row. The search minds case, so a lower-case path
  // such as /usr/bin/docker does not match.
  if (message.find("Docker Compose") != std::string::npos) return "Docker Compose";
  if (message.find("Docker") != std::string::npos) return "Docker";
  if (message.find("Registry") != std::string::npos) return "Registry";
  if (message.find("jq") != std::string::npos) return "JQ";
  return "System Dependencies";
}

Status validateJQ(utils::ProcessRunner& runner) {
  const std::string path = utils::LookPath("jq");
  if (path.empty()) return fail("jq binary not found in PATH");
  if (!runsCleanly(runner, path, "--version")) return failf("jq binary found at %s but not executable", path);
  return {};
}

ValidationResult CheckInstallation(utils::ProcessRunner& runner, const config::Config& config) {
  std::vector<std::string> errors;

  for (const auto& entry : installedPaths(config)) {
    struct stat st {};
    // Existence is all that is asked, for files and folders alike; a link counts by its target, so
    // a dangling one is missing.
    if (::stat(entry.path.c_str(), &st) != 0)
      errors.push_back(fmt::sprintf("%s not found: %s", entry.label, entry.path));
  }

  if (auto jq = validateJQ(runner); !jq) errors.push_back(jq.error().message());

  for (const auto& [unit, label] :
       {std::pair{config.Docker.SystemdService, "Docker"}, std::pair{config.Registry.SystemdService, "Registry"}}) {
    if (!serviceActive(runner, unit)) errors.push_back(fmt::sprintf("%s service is not running", label));
  }

  if (!runsCleanly(runner, "git", "--version")) errors.push_back("Git is not properly installed or accessible");

  const std::string catalog = config.RegistryBaseURL() + "/v2/_catalog";
  auto resp = report::HttpGet(catalog, false);
  // Only a 200 passes: a registry that asks for a login with 401 is reported as not accessible.
  if (!resp || resp->status != 200) errors.push_back(fmt::sprintf("Registry is not accessible at %s", catalog));

  // Braces evaluate from left to right, so errors.empty() is read before the list is moved out.
  return {errors.empty(), std::move(errors)};
}

ValidationResult ValidateInstallation(utils::ProcessRunner& runner, output::Output& out, const config::Config& config) {
  ValidationResult result = CheckInstallation(runner, config);
  if (!result.ok) {
    std::string text = "\nValidation Errors:\n";
    for (const auto& e : result.errors) text += fmt::sprintf("• %s\n", e);
    out.Write(output::Stream::Out, text);
  }
  return result;
}

}  // namespace kv::core
