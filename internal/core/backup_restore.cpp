// Loading a backup into a server: a throwaway one to prove it (verify), the
// application's own to put it back (restore).
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "internal/core/backup.hpp"

#include <nlohmann/json.hpp>
#include "internal/pkg/gzip/reader.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/fd.hpp"
#include "internal/pkg/utils/interrupt_exit.hpp"
#include "internal/pkg/utils/strings.hpp"
#include "internal/pkg/utils/temp.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kReadyLimit = 120s;

std::string randomSecret() {
  unsigned char bytes[18];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "kv-" + std::to_string(::getpid());
  std::string hex;
  for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

Result<BackupMeta> BackupManager::find(const std::string& name) {
  KV_ASSIGN_OR_RETURN(const auto catalogue, ReadBackups(settings_.folder));
  return FindBackup(catalogue, name, settings_.service);
}

Status BackupManager::checkDigest(const BackupMeta& meta) {
  const std::string path = settings_.folder + "/" + meta.file;
  KV_ASSIGN_OR_RETURN(const std::string digest, utils::Sha256File(path));
  if (digest != meta.sha256) {
    return failf("backup %s is damaged: %s has SHA-256 %s, not the %s recorded when it was made", meta.id, path,
                 digest, meta.sha256);
  }
  return {};
}

Status BackupManager::waitUntilReady(DatabaseClient& target) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    auto ping = target.Ping();
    if (ping) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      return failWrap(fmt::format("the database server in {} did not answer within {} s", target.Target().container,
                                  std::chrono::duration_cast<std::chrono::seconds>(kReadyLimit).count()),
                      ping.error());
    }
    std::this_thread::sleep_for(500ms);
  }
}

// The dump runs through the server's own client, fed as the file is
// decompressed: the dump is never whole in memory or on disk.
Status BackupManager::load(DatabaseClient& target, const BackupMeta& meta) {
  const std::string path = settings_.folder + "/" + meta.file;
  utils::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(errnoError("open " + path));
  gzip::Reader reader(in.get());
  KV_TRY(target.EnsureRoles(meta.roles));
  return target.Load([&reader](char* buffer, std::size_t size) { return reader.Read(buffer, size); },
                     "load backup " + meta.id);
}

Status BackupManager::compareRows(DatabaseClient& target, const BackupMeta& meta) {
  if (meta.tables.empty()) return {};
  std::vector<std::pair<std::string, std::uint64_t>> tables(meta.tables.begin(), meta.tables.end());
  std::vector<std::string> keys;
  for (const auto& t : tables) keys.push_back(t.first);
  KV_ASSIGN_OR_RETURN(const auto rows, target.CountRows(keys, meta.databases));
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (rows[i] != static_cast<std::int64_t>(tables[i].second)) {
      return failf("table %s holds %d rows after the load where backup %s counted %d", tables[i].first, rows[i],
                   meta.id, tables[i].second);
    }
  }
  return {};
}

Result<BackupMeta> BackupManager::Verify(const std::string& name) {
  KV_ASSIGN_OR_RETURN(BackupMeta meta, find(name));
  // Unset while the proof itself cannot run: a server that does not start
  // (its image gone, the engine down) says nothing of the backup, so
  // nothing is recorded against it. A damaged file is the backup's own.
  bool tried = true;
  auto prove = [&]() -> Status {
    KV_TRY(checkDigest(meta));
    tried = false;
    // The server's data goes beside the backups, where there is room for it,
    // and goes with the container on every way out.
    const std::string data = fs::absolute(settings_.folder + "/.verify-" + meta.id).string();
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::create_directories(data, ec);
    if (ec) return failf("create %s: %s", data, ec.message());
    utils::TrackTemporary(data);
    const std::string container = fmt::format("korvanta-verify-{}-{}", meta.id, ::getpid());
    auto removeAll = [this, container, data] {
      (void)runner_.Run({.program = "docker", .args = {"rm", "-f", "-v", container}, .stdoutMode = utils::Output::Discard,
                         .stderrMode = utils::Output::Discard});
      std::error_code ignored;
      fs::remove_all(data, ignored);
      utils::ForgetTemporary(data);
    };
    utils::UndoOnInterrupt undo(removeAll);
    const DatabaseEngine engine = ParseEngine(meta.engine).value_or(DatabaseEngine::MySQL);
    const DatabaseLogin login{.user = engine == DatabaseEngine::PostgreSQL ? "postgres" : "root",
                              .password = randomSecret()};
    const Client target = DatabaseClient::For(
        {.service = meta.service, .engine = engine, .container = container, .image = meta.mysqlImage, .login = login},
        runner_);
    const ThrowawayServer server = ThrowawayServerOf(engine, meta.mysqlImage, data, login);
    utils::Command run{.program = "docker",
                       .args = {"run", "-d", "--name", container, "--network", "none"},
                       .stdoutMode = utils::Output::Capture,
                       .stderrMode = utils::Output::Capture,
                       .extraEnv = server.env};
    run.args.insert(run.args.end(), server.args.begin(), server.args.end());
    Status proved = RunOutcome(runner_.Run(run), "start a throwaway server of " + meta.mysqlImage);
    if (proved) proved = waitUntilReady(*target);
    tried = proved.has_value();  // from here on, a failure is the backup's
    // A new server may have made a database of the same name on its own
    // (PostgreSQL's postgres, its POSTGRES_DB).
    if (proved) proved = replaceDatabases(*target, meta);
    if (proved) proved = compareRows(*target, meta);
    removeAll();
    return proved;
  };
  const Status proved = prove();
  if (!tried) return failWrap("the backup could not be tried, and is not marked failed", proved.error());
  meta.verified = BackupCheck{.at = utils::FormatUTC(now_()), .ok = proved.has_value(),
                              .detail = proved ? "" : proved.error().message()};
  KV_TRY_WRAP(WriteBackupMeta(settings_.folder, meta), "record the verification");
  if (!proved) return std::unexpected(proved.error());
  logger_->Info("Backup verified", {{"id", meta.id}});
  return meta;
}

// The writers: every running service but the databases.
Result<std::vector<std::string>> BackupManager::runningServices() {
  auto ps = runner_.Run(composeCommand({"ps", "--services", "--filter", "status=running"}));
  KV_TRY(RunOutcome(ps, "docker-compose ps"));
  std::vector<std::string> services;
  std::istringstream lines(ps->out);
  for (std::string name; std::getline(lines, name);) {
    name = utils::TrimSpace(name);
    const bool database = std::any_of(settings_.databases.begin(), settings_.databases.end(),
                                      [&](const DatabaseService& d) { return d.service == name; });
    if (!name.empty() && !database) services.push_back(name);
  }
  return services;
}

// The backup's databases are dropped first, so the load leaves them as they
// were, without tables made since.
Status BackupManager::replaceDatabases(DatabaseClient& target, const BackupMeta& meta) {
  KV_TRY_WRAP(target.Drop(meta.databases), "backup " + meta.id);
  return load(target, meta);
}

// The databases as they are now, before the backup replaces them; nothing
// when there is nothing to keep: a database that is gone or empty is what a
// restore after a loss finds, and a safety backup of it would hold nothing.
Result<std::string> BackupManager::safetyBackup(DatabaseClient& target, const BackupMeta& meta) {
  KV_ASSIGN_OR_RETURN(const bool rows, target.HoldsRows(meta.databases));
  if (!rows) {
    logger_->Info("No safety backup: the databases of the backup are absent or hold no rows", {{"id", meta.id}});
    return std::string();
  }
  KV_ASSIGN_OR_RETURN(const DatabaseService service, serviceOf(meta));
  auto safety = createOne(service, "before-restore");
  if (!safety) return failWrap("the safety backup failed, so nothing was changed", safety.error());
  return safety->id;
}

// Only what the restore stopped: a restore starts nothing that was not
// running before it.
Status BackupManager::startAgain(const std::vector<std::string>& others, const BringBack& bringBack) {
  if (others.empty()) return {};
  if (bringBack) return bringBack();
  KV_TRY(compose({"up", "-d"}, others));
  return waitForServices(others);
}

Status BackupManager::compose(std::vector<std::string> args, const std::vector<std::string>& services) {
  args.insert(args.end(), services.begin(), services.end());
  return RunOutcome(runner_.Run(composeCommand(std::move(args))), "docker-compose");
}

// The backup's own service, as the project gives it now.
Result<DatabaseService> BackupManager::serviceOf(const BackupMeta& meta) {
  if (settings_.projectError) return std::unexpected(*settings_.projectError);
  for (const auto& s : settings_.databases) {
    if (s.service != meta.service) continue;
    // The problem names the service and what was looked for.
    if (!s.login) return fail(s.problem);
    // MySQL and MariaDB load each other's dumps; PostgreSQL loads neither.
    if ((s.engine == DatabaseEngine::PostgreSQL) != (meta.engine == "postgresql")) {
      return failf("backup %s is of a %s server, and the %s service now runs %s", meta.id, meta.engine, s.service,
                   EngineName(s.engine));
    }
    return s;
  }
  return failf("backup %s is of the %s service, which the project no longer has", meta.id, meta.service);
}

Result<BackupManager::Restored> BackupManager::Restore(const std::string& name, const BringBack& bringBack) {
  KV_ASSIGN_OR_RETURN(const BackupMeta meta, find(name));
  KV_ASSIGN_OR_RETURN(const DatabaseService db, serviceOf(meta));
  {
    const Client probe = DatabaseClient::For({.engine = db.engine}, runner_);
    for (const auto& d : meta.databases) {
      if (probe->SystemDatabase(d)) {
        return failf("backup %s holds the server's own schema %s: it is not restored", meta.id, d);
      }
    }
  }
  KV_TRY(checkDigest(meta));
  // The database keeps running, or is started: the load needs it.
  if (!findService(db)) KV_TRY(compose({"up", "-d"}, {db.service}));
  KV_ASSIGN_OR_RETURN(const Client client, findService(db));
  DatabaseClient& service = *client;
  KV_TRY(waitUntilReady(service));
  // The writers stop before the safety backup, so that nothing they write
  // after it is lost with the databases it replaces. What a restore cut
  // short had stopped is started again with them.
  KV_ASSIGN_OR_RETURN(auto others, runningServices());
  for (const auto& s : stoppedByCutRestore()) {
    if (std::find(others.begin(), others.end(), s) == others.end()) others.push_back(s);
  }
  KV_TRY_WRAP(markRestore(others), "record the services the restore stops");
  if (!others.empty()) KV_TRY(compose({"stop"}, others));
  // The handler runs on the signal watcher while this call may be
  // returning, so it holds copies of everything it uses.
  auto progress = std::make_shared<RestoreProgress>();
  utils::UndoOnInterrupt undo([self = *this, progress, target = service.Target(), meta, others, bringBack]() mutable {
    self.interrupted(*progress, target, meta, others, bringBack);
  });
  auto safety = safetyBackup(service, meta);
  if (!safety) {
    if (auto back = startAgain(others, bringBack); !back) {
      return failf("%s; starting the application again failed too: %s", safety.error().message(),
                   back.error().message());
    }
    unmarkRestore();
    return std::unexpected(safety.error());
  }
  logger_->Info("Restoring backup", {{"id", meta.id}, {"safety", *safety}});
  progress->setLoading(*safety);
  if (auto loaded = replaceDatabases(service, meta); !loaded) {
    return putBack(service, *safety, others, bringBack, loaded.error());
  }
  progress->setLoaded();
  KV_TRY(startAgain(others, bringBack));
  unmarkRestore();
  logger_->Info("Backup restored", {{"id", meta.id}});
  return Restored{.id = meta.id, .safety = *safety};
}

// On SIGINT, SIGTERM or SIGHUP, once the tool's children are ended: a load
// under way leaves the databases half loaded, so the safety backup goes back
// in, or, where there was none to take, the backup is loaded again whole.
// Either way the services the restore stopped start again, and the operator
// is told which. A SIGKILL leaves the mark for the next restore.
void BackupManager::interrupted(const RestoreProgress& progress, const DatabaseTarget& target, const BackupMeta& meta,
                                const std::vector<std::string>& others, const BringBack& bringBack) {
  const Client client = DatabaseClient::For(target, runner_);
  DatabaseClient& service = *client;
  std::string said = "Restore interrupted before the databases were touched";
  if (progress.loading()) {
    const std::string safetyID = progress.safety();
    auto safety = safetyID.empty() ? Result<BackupMeta>(meta) : find(safetyID);
    Status back = safety ? replaceDatabases(service, *safety) : Status(std::unexpected(safety.error()));
    said = !back ? "Restore interrupted during the load, and loading again failed: " + back.error().message()
           : safetyID.empty() ? "Restore interrupted during the load: backup " + meta.id + " was loaded again whole"
                              : "Restore interrupted during the load: the safety backup " + safetyID + " was put back";
  }
  Status started = startAgain(others, bringBack);
  if (started) unmarkRestore();
  if (!started) said += "; starting the application again failed: " + started.error().message();
  logger_->Warn(said);
  output::Process().Write(output::Stream::Err, "\n" + said + "\n");
}

// A load that failed leaves the databases half loaded: the safety backup
// goes back in, or, with none, the failure says that nothing was there.
std::unexpected<Error> BackupManager::putBack(DatabaseClient& service, const std::string& safetyID,
                                              const std::vector<std::string>& others, const BringBack& bringBack,
                                              const Error& cause) {
  if (safetyID.empty()) {
    (void)startAgain(others, bringBack);
    return failf("%s; the databases held no rows before the restore, so there was no safety backup to put back",
                 cause.message());
  }
  auto safety = find(safetyID);
  Status back = safety ? replaceDatabases(service, *safety) : Status(std::unexpected(safety.error()));
  if (!back) {
    return failf("%s; putting back the safety backup %s failed too: %s", cause.message(), safetyID,
                 back.error().message());
  }
  (void)startAgain(others, bringBack);
  return failf("%s; the safety backup %s was put back", cause.message(), safetyID);
}

// Each service's container runs, and is healthy where it has a health check.
Status BackupManager::waitForServices(const std::vector<std::string>& services) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  for (const auto& service : services) {
    for (std::string state;;) {
      auto id = runner_.Run(composeCommand({"ps", "-q", service}));
      if (id && id->Ok() && !utils::TrimSpace(id->out).empty()) {
        auto inspected = runner_.Run(
            {.program = "docker",
             .args = {"inspect", "--format", "{{.State.Status}} {{if .State.Health}}{{.State.Health.Status}}{{end}}",
                      utils::TrimSpace(id->out)},
             .stdoutMode = utils::Output::Capture,
             .stderrMode = utils::Output::Capture});
        state = inspected && inspected->Ok() ? utils::TrimSpace(inspected->out) : "";
        if (state == "running" || state == "running healthy") break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return failf("service %s is not running and healthy after the restore (%s)", service,
                     state.empty() ? "no container" : state);
      }
      std::this_thread::sleep_for(500ms);
    }
  }
  return {};
}

}  // namespace kv::core
