/*
 * Gathers into one ProjectStatus what can be learned of a compose project without failing as a
 * whole: trouble is kept as text beside the part it concerns. ReadProjectStatus loads the project,
 * then probes its databases, inspects the volumes and picks out the `mysql` service's credentials.
 * A probe first finds a running container and then runs the database's client in it through docker
 * exec. Commands go through the ProcessRunner passed in, and Failures later reduces the finished
 * status to the lines that count as errors.
 */
#include "internal/core/report_project.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;

// How long a client waits for its server: a report never hangs on one.
constexpr const char* kConnectSeconds = "5";

bool composeFileIn(const std::string& dir) {
  for (const char* name : kComposeFileNames) {
    struct stat st {};
    if (::stat((fs::path(dir) / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// Trims first, so a closing newline does not yield an empty last line: "warning\nabc\n" gives
// "abc". Blank text gives an empty string, which callers read as no answer.
std::string lastLine(const std::string& text) {
  const std::string trimmed = utils::TrimSpace(text);
  const auto nl = trimmed.rfind('\n');
  return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

Result<utils::ProcessResult> capture(utils::ProcessRunner& runner, std::string program,
                                     std::vector<std::string> args, std::string workDir = "",
                                     std::vector<std::pair<std::string, std::string>> env = {}) {
  return runner.Run({.program = std::move(program),
                     .args = std::move(args),
                     .stdoutMode = utils::Output::Capture,
                     .stderrMode = utils::Output::Merge,
                     .workDir = std::move(workDir),
                     .extraEnv = std::move(env)});
}

// The running container of a service, or why there is none.
Result<std::string> runningContainer(utils::ProcessRunner& runner, const Project& project,
                                     const std::string& service) {
  std::vector<std::string> args = project.ComposeArgs();
  args.insert(args.end(), {"ps", "-q", service});
  auto ps = capture(runner, "docker-compose", args, project.Dir());
  if (!ps) return failWrap("docker-compose ps", ps.error());
  if (!ps->Ok()) return failf("docker-compose ps: %s", lastLine(ps->out));
  const std::string id = lastLine(ps->out);
  if (id.empty()) return fail("not running");
  // An id does not prove that the container runs; an exited one gives "not running (exited)". An
  // inspect that fails, as when the container has gone since, counts as not running too.
  auto state = capture(runner, "docker", {"inspect", "-f", "{{.State.Status}}", id});
  if (!state || !state->Ok()) return fail("not running");
  if (const std::string s = utils::TrimSpace(state->out); s != "running") return failf("not running (%s)", s);
  return id;
}

// The client's command in the container; the password goes in through
// docker's environment by name only, never on a command line.
utils::Command clientCommand(const std::string& container, DatabaseEngine engine, const DatabaseLogin& login) {
  // Apart: a client's warning on standard error is not its answer.
  utils::Command cmd{.program = "docker", .stdoutMode = utils::Output::Capture, .stderrMode = utils::Output::Capture};
  cmd.args = {"exec"};
  const bool password = !login.password.empty();
  if (engine == DatabaseEngine::PostgreSQL) {
    // docker takes `-e NAME` without a value from its own environment, so each name here needs its
    // entry in extraEnv below. These options must stand before the container; what follows it
    // belongs to psql.
    if (password) cmd.args.insert(cmd.args.end(), {"-e", "PGPASSWORD"});
    // -X skips the startup file and -w never prompts, since a prompt would have nobody to answer
    // it.
    cmd.args.insert(cmd.args.end(), {"-e", "PGCONNECT_TIMEOUT", container, "psql", "-X", "-w", "-U", login.user});
    if (!login.database.empty()) cmd.args.insert(cmd.args.end(), {"-d", login.database});
    cmd.args.insert(cmd.args.end(), {"-tAc", "SHOW server_version"});
    if (password) cmd.extraEnv.emplace_back("PGPASSWORD", login.password);
    cmd.extraEnv.emplace_back("PGCONNECT_TIMEOUT", kConnectSeconds);
    return cmd;
  }
  if (password) cmd.args.insert(cmd.args.end(), {"-e", "MYSQL_PWD"});
  // MariaDB's own images name their client mariadb only.
  cmd.args.insert(cmd.args.end(), {container, engine == DatabaseEngine::MariaDB ? "mariadb" : "mysql",
                                   "-u" + login.user, std::string("--connect-timeout=") + kConnectSeconds, "-N", "-B",
                                   "-e", "SELECT VERSION()"});
  if (password) cmd.extraEnv.emplace_back("MYSQL_PWD", login.password);
  return cmd;
}

VolumeStatus volumeOf(const ProjectVolume& v) { return {.key = v.key, .name = v.name, .external = v.external}; }

}  // namespace

std::vector<std::string> ProjectStatus::Failures() const {
  std::vector<std::string> failures;
  // ReadProjectStatus sets `problem` for a missing project too, so this return is what keeps a
  // host without one from failing.
  if (!found) return failures;
  if (!problem.empty()) failures.push_back(problem);
  for (const auto& service : absent)
    failures.push_back(fmt::format("app.databases names {}, which the project does not have", service));
  // A database that does not answer is shown with its reason; the check
  // fails only on what the project itself gets wrong, as before a project
  // of the operator's own was read.
  return failures;
}

ProjectOptions ProjectOptionsFor(const config::Config& config, const std::string& dir) {
  return {.dir = dir, .files = config.App.ComposeFiles, .databases = config.App.Databases};
}

ProjectStatus ReadProjectStatus(utils::ProcessRunner& runner, const ProjectOptions& options) {
  ProjectStatus status;
  std::error_code ec;
  status.dir = fs::absolute(options.dir.empty() ? fs::current_path(ec) : fs::path(options.dir), ec).string();
  // Configured files that are missing are a broken project; no file under
  // the names docker-compose looks for is no project at all.
  if (options.files.empty() && !composeFileIn(status.dir)) {
    status.problem = fmt::format("no compose project in {}: looked for {}", status.dir,
                                 fmt::join(kComposeFileNames, ", "));
    return status;
  }
  // Set before loading: a project that is there but cannot be read must get past the early return
  // in Failures.
  status.found = true;
  auto project = Project::Load(options);
  if (!project) {
    status.problem = project.error().message();
    return status;
  }
  status.dir = project->Dir();
  status.name = project->Name();
  status.files = project->Files();
  status.absent = project->AbsentDatabases();
  // Databases are asked one after another, and one that does not answer leaves its reason in its
  // own entry without stopping the rest.
  for (const auto& d : project->Databases()) status.databases.push_back(ProbeDatabase(runner, *project, d));
  status.volumes = ReadVolumes(runner, project->Volumes());
  status.scaffold = ScaffoldCredentials(*project);
  return status;
}

DatabaseStatus ProbeDatabase(utils::ProcessRunner& runner, const Project& project, const DatabaseService& database) {
  DatabaseStatus status{.service = database.service, .engine = database.engine, .image = database.image};
  auto container = runningContainer(runner, project, database.service);
  if (!container) {
    status.problem = container.error().message();
    return status;
  }
  // Looked at after the container, so a stopped service is reported as not running even when its
  // credentials are missing as well.
  if (!database.login) {
    status.problem = database.problem.empty() ? "credentials not found" : database.problem;
    return status;
  }
  auto asked = runner.Run(clientCommand(*container, database.engine, *database.login));
  if (!asked) {
    status.problem = asked.error().message();
    return status;
  }
  const std::string answer = lastLine(asked->out);
  // A client that exits 0 but prints nothing has not given a version, so it counts as unreachable.
  if (!asked->Ok() || answer.empty()) {
    // The client's own last line says why (access denied, no such socket).
    const std::string why = lastLine(asked->err.empty() ? asked->out : asked->err);
    status.problem = why.empty() ? asked->StatusText() : why;
    return status;
  }
  status.reachable = true;
  status.version = answer;
  return status;
}

std::vector<VolumeStatus> ReadVolumes(utils::ProcessRunner& runner, const std::vector<ProjectVolume>& volumes) {
  std::vector<VolumeStatus> out;
  std::vector<std::string> args = {"volume", "inspect"};
  for (const auto& v : volumes) {
    // Entries are made up front in the order given, so the early returns below still list each
    // volume, as not present.
    out.push_back(volumeOf(v));
    args.push_back(v.name);
  }
  if (volumes.empty()) return out;
  // One call for all: the engine lists those it has and names the others on
  // standard error, failing.
  auto inspected = runner.Run(
      {.program = "docker", .args = args, .stdoutMode = utils::Output::Capture, .stderrMode = utils::Output::Discard});
  // Only a failure to run ends here. The exit status goes unchecked because one missing volume
  // makes it nonzero while the others are still printed.
  if (!inspected) return out;
  const auto doc = nlohmann::json::parse(inspected->out, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& found : doc) {
    if (!found.is_object()) continue;
    const std::string name = found.value("Name", "");
    // Matched by name, not position, since missing volumes leave no gap: of a, b and c without b,
    // the array holds a and c. The scan goes on after a match, so two keys that share one name are
    // both filled in.
    for (auto& v : out) {
      if (v.name != name) continue;
      v.present = true;
      v.mountpoint = found.value("Mountpoint", "");
      if (!v.mountpoint.empty()) v.bytes = utils::ReadFolderContent(v.mountpoint).bytes;
    }
  }
  return out;
}

std::optional<report::DBCredentials> ScaffoldCredentials(const Project& project) {
  const ProjectService* mysql = project.Service("mysql");
  if (mysql == nullptr) return std::nullopt;
  const auto& env = mysql->environment;
  const auto value = [&env](const char* key) -> std::string {
    const auto it = env.find(key);
    return it == env.end() ? "" : it->second;
  };
  report::DBCredentials creds{.Host = "mysql", .Database = value("MYSQL_DATABASE")};
  if (!value("MYSQL_ROOT_PASSWORD").empty()) {
    creds.User = "root";
    creds.Password = value("MYSQL_ROOT_PASSWORD");
  }
  // The named user replaces root: with root password r, MYSQL_USER app and MYSQL_PASSWORD p, the
  // result is app with p.
  if (!value("MYSQL_USER").empty()) creds.User = value("MYSQL_USER");
  if (!value("MYSQL_PASSWORD").empty()) creds.Password = value("MYSQL_PASSWORD");
  if (creds.User.empty() || creds.Password.empty()) return std::nullopt;
  return creds;
}

}  // namespace kv::core
