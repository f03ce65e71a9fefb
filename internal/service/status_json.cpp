/*
 * Builds the host's state as ordered JSON, whose keys come out in the order the code sets them.
 * HostStatusJSON and HostFingerprint share the helpers for components and images, so the two
 * describe those in the same shape. HostStatusJSON reads the project once and hands that one
 * reading to each project, database and volume section. Failed probes mostly turn into values such
 * as "unknown", an empty version or a false flag, so one silent component does not cost the caller
 * the document. AuditRows turns what AuditStatusJSON built into text rows and relies on the keys
 * set there.
 */
#include "internal/service/status_json.hpp"

#include "internal/pkg/audit/audit.hpp"
#include "internal/service/footprint.hpp"

#include <map>

#include "internal/pkg/report/http.hpp"
#include "internal/pkg/report/inventory.hpp"
#include "internal/core/validate.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/service/plan.hpp"

namespace kv::service {
namespace {

// The exit status is deliberately not looked at: systemctl is-active exits non-zero for a stopped
// unit yet still prints its state, so "inactive\n" comes back as "inactive". Only a failed run or
// empty output gives "unknown".
std::string serviceState(utils::ProcessRunner& runner, const std::string& unit) {
  auto r = runner.Run({.program = "systemctl",
                       .args = {"is-active", unit},
                       .stdoutMode = utils::Output::Capture,
                       .stderrMode = utils::Output::Discard});
  if (!r || r->out.empty()) return "unknown";
  // Without a newline, find gives npos and substr keeps the whole text.
  return r->out.substr(0, r->out.find('\n'));
}

// A component counts as installed when its version is not empty. An empty state leaves the "state"
// key out, which is how the tools without a service are told apart from a service in an unknown
// state.
nlohmann::ordered_json component(const std::string& name, const std::string& version, const std::string& state) {
  nlohmann::ordered_json c;
  c["name"] = name;
  c["installed"] = !version.empty();
  c["version"] = version;
  if (!state.empty()) c["state"] = state;
  return c;
}

nlohmann::ordered_json components(const config::Config& config, utils::ProcessRunner& runner) {
  const report::DependencyVersions v = report::GetDependencyVersions(runner);
  // The elements are objects, not key and value pairs, so the braces make a JSON array in this
  // order.
  return {
      component("docker", v.DockerVersion, serviceState(runner, config.Docker.SystemdService)),
      component("docker-compose", v.ComposeVersion, ""),
      component("registry", v.RegistryVersion, serviceState(runner, config.Registry.SystemdService)),
      component("jq", v.JQVersion, ""),
      component("git", v.GitVersion, ""),
  };
}

nlohmann::ordered_json images(const config::Config& config) {
  // Started as an array so that an empty list prints as [] and not as null.
  auto list = nlohmann::ordered_json::array();
  for (const auto& image : report::GetLoadedImages(config.RegistryBaseURL()).images) {
    list.push_back({{"name", image.Name}, {"version", image.Version}});
  }
  return list;
}

nlohmann::ordered_json databasesJSON(const core::ProjectStatus& project) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& d : project.databases) {
    list.push_back({{"service", d.service},
                    {"engine", std::string(core::EngineName(d.engine))},
                    {"image", d.image},
                    {"reachable", d.reachable},
                    {"version", d.version},
                    {"problem", d.problem}});
  }
  return list;
}

nlohmann::ordered_json volumesJSON(const core::ProjectStatus& project) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& v : project.volumes) {
    list.push_back({{"key", v.key},
                    {"name", v.name},
                    {"external", v.external},
                    {"present", v.present},
                    {"bytes", v.bytes}});
  }
  return list;
}

nlohmann::ordered_json projectJSON(const core::ProjectStatus& project) {
  // "problem" appears only when there is one, while "failures" is set on each call.
  nlohmann::ordered_json j = {{"found", project.found}, {"dir", project.dir}, {"name", project.name},
                              {"files", project.files}, {"absent_databases", project.absent}};
  if (!project.problem.empty()) j["problem"] = project.problem;
  j["failures"] = project.Failures();
  return j;
}

// The first database service as `database` always told it; a scaffold's
// `mysql` service that no image names a database is still asked as before,
// on the port the project publishes.
nlohmann::ordered_json databaseStatus(const core::ProjectStatus& project, core::ReportManager& database) {
  if (!project.databases.empty()) {
    const auto& d = project.databases.front();
    return {{"configured", true}, {"reachable", d.reachable}, {"version", d.version}, {"service", d.service}};
  }
  // This error stands when there is no scaffold to ask, and gives reachable false with an empty
  // version.
  Result<std::string> version = fail("no database configured");
  if (project.scaffold) version = database.getMySQLServerVersion(*project.scaffold);
  // A scaffold whose server does not answer still reads as configured true, reachable false,
  // version "". This form has no "service" key, unlike the one above.
  return {{"configured", project.scaffold.has_value()},
          {"reachable", version.has_value()},
          {"version", version.value_or("")}};
}

}  // namespace

nlohmann::ordered_json HostFingerprint(const config::Config& config, utils::ProcessRunner& runner) {
  nlohmann::ordered_json files;
  // A file whose digest cannot be taken is entered as "", so one that first becomes readable
  // between two fingerprints still makes them differ.
  for (const auto& path : GeneratedFiles(config)) files[path] = utils::Sha256File(path).value_or("");
  return {{"components", components(config, runner)}, {"images", images(config)}, {"files", files}};
}

nlohmann::ordered_json HostStatusJSON(const config::Config& config, utils::ProcessRunner& runner,
                                      core::ReportManager& database) {
  nlohmann::ordered_json doc;
  doc["components"] = components(config, runner);
  doc["images"] = images(config);
  auto catalog = report::HttpGet(config.RegistryBaseURL() + "/v2/_catalog", false);
  // An answer other than 200 counts as unreachable, just as no answer does.
  doc["registry"] = {{"address", config.RegistryAddress()}, {"reachable", catalog && catalog->status == 200}};
  const core::ProjectStatus project = database.ReadProject();
  doc["database"] = databaseStatus(project, database);
  doc["project"] = projectJSON(project);
  doc["databases"] = databasesJSON(project);
  doc["volumes"] = volumesJSON(project);

  // The document tells the failures itself.
  const core::ValidationResult result = core::CheckInstallation(runner, config);
  // Messages are grouped by the row they belong to: "a" and "b" for one row become "a; b".
  std::map<std::string, std::string> failures;
  for (const auto& message : result.errors) {
    std::string& text = failures[core::ValidationRowFor(message)];
    text += (text.empty() ? "" : "; ") + message;
  }
  doc["checks"] = nlohmann::ordered_json::array();
  // The table of rows drives the output, so passing checks are listed too and the order is fixed.
  // A message shows only if ValidationRowFor gives exactly a name from this table.
  for (const char* check : core::kValidationRows) {
    const auto it = failures.find(check);
    doc["checks"].push_back(
        {{"name", check}, {"ok", it == failures.end()}, {"message", it == failures.end() ? "OK" : it->second}});
  }
  doc["audit"] = AuditStatusJSON(kAuditLogPath);
  // Taken from the validation alone; the project and audit sections do not change it here.
  doc["ok"] = result.ok;
  return doc;
}

// The status must hold "last_operation" and "writable", since indexing a const object by an absent
// key is undefined in this library. A null operation leaves the first row's text empty.
std::vector<std::pair<std::string, std::string>> AuditRows(const nlohmann::ordered_json& s) {
  std::string last;
  if (const auto& op = s["last_operation"]; op.is_object())
    last = op.value("time", "") + " " + op.value("command", "") + ": " + op.value("result", "");
  std::string writable = s["writable"].get<bool>() ? "yes" : "NO";
  // A problem can follow "yes" as well, when the log can be written but not read.
  if (s.contains("problem")) writable += " (" + s["problem"].get<std::string>() + ")";
  return {{"Last change:", last}, {"Writable:", writable}};
}

nlohmann::ordered_json AuditStatusJSON(const std::string& path) {
  nlohmann::ordered_json j = {{"log", path}};
  const auto problem = audit::WriteProblem(path);
  j["writable"] = !problem.has_value();
  if (problem) j["problem"] = *problem;
  // Set to null before reading, so the key is there for AuditRows even when the log is empty or
  // unreadable.
  j["last_operation"] = nullptr;
  if (auto recent = audit::ReadRecent(path, 1); recent) {
    if (!recent->operations.empty()) j["last_operation"] = audit::OperationJSON(recent->operations.back());
  } else {
    // A read error replaces a write problem noted above; "writable" keeps its value.
    j["problem"] = recent.error().message();
  }
  return j;
}

}  // namespace kv::service
