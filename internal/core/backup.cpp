/*
 * Takes compressed dumps of the project's database services, lists them and removes old ones.
 * CreateEach lets chosen() pick and check the services, then runs createOne for each: it finds the
 * container, streams the dump through gzip into a partial file, renames that and writes the
 * metadata last. The metadata is what makes a dump a backup, so that order must hold. Numbering
 * and the clearing of partial files rely on one create running at a time.
 */
#include "internal/core/backup.hpp"
#include "internal/core/release_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "internal/pkg/gzip/writer.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/fd.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/strings.hpp"
#include "internal/pkg/utils/temp.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;

std::string names(const std::vector<DatabaseService>& services) {
  std::vector<std::string> n;
  for (const auto& s : services) n.push_back(s.service);
  return fmt::format("{}", fmt::join(n, ", "));
}

}  // namespace

// A project that could not be read is no failure yet: the error waits in the settings until
// chosen() returns it, so List still works without a project.
void UseProject(BackupSettings& settings, const Result<Project>& project) {
  if (!project) {
    settings.projectError = project.error();
    return;
  }
  settings.projectDir = project->Dir();
  settings.composeFiles = project->FileArgs();
  settings.databases = project->Databases();
}

// The runner is kept by reference and has to outlive the manager.
BackupManager::BackupManager(BackupSettings settings, std::shared_ptr<logger::Logger> logger,
                             utils::ProcessRunner& runner, Clock now)
    : settings_(std::move(settings)), logger_(std::move(logger)), runner_(runner), now_(std::move(now)) {}

// Every docker-compose call names the project's own files and runs in its
// folder, so it sees the project the tool read.
utils::Command BackupManager::composeCommand(std::vector<std::string> args) const {
  // The -f arguments must come before the subcommand: with -f docker-compose.yml in the settings,
  // ps -q mysql runs as docker-compose -f docker-compose.yml ps -q mysql.
  utils::Command cmd{.program = "docker-compose", .args = settings_.composeFiles};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Capture;
  cmd.workDir = settings_.projectDir;
  return cmd;
}

// A service without a login is refused before any backup is taken: a
// command that backs up some and not others would look like it worked.
Result<std::vector<DatabaseService>> BackupManager::chosen() {
  if (settings_.projectError) return std::unexpected(*settings_.projectError);
  const auto& all = settings_.databases;
  if (all.empty()) return fail("the project has no database service to back up");
  std::vector<DatabaseService> services;
  for (const auto& s : all) {
    if (settings_.service.empty() || s.service == settings_.service) services.push_back(s);
  }
  if (services.empty()) {
    return failf("the project has no database service %s: its database services are %s", settings_.service,
                 names(all));
  }
  // Looks at the chosen services only, so another one without a login does not get in the way.
  // findService relies on this check when it dereferences the login.
  for (const auto& s : services) {
    // The problem names the service and what was looked for.
    if (!s.login) return fail(s.problem);
  }
  return services;
}

Result<BackupManager::Client> BackupManager::findService(const DatabaseService& service) {
  auto ps = runner_.Run(composeCommand({"ps", "-q", service.service}));
  KV_TRY(RunOutcome(ps, "docker-compose ps"));
  const std::string container = utils::TrimSpace(ps->out);
  const std::string notRunning =
      fmt::format("the {0} service is not running: start it with `app start {0}`", service.service);
  // Once trimmed, a newline left inside means several ids, as a scaled service prints, and there
  // is no single container to dump from.
  if (container.empty() || container.find('\n') != std::string::npos) return fail(notRunning);
  // An id alone does not prove that the container runs. The template prints a line such as "true
  // mysql:8.0.37", which is split at the blank.
  auto inspect = runner_.Run({.program = "docker",
                              .args = {"inspect", "--format", "{{.State.Running}} {{.Config.Image}}", container},
                              .stdoutMode = utils::Output::Capture,
                              .stderrMode = utils::Output::Capture});
  KV_TRY(RunOutcome(inspect, "docker inspect"));
  std::istringstream fields(inspect->out);
  std::string running, image;
  fields >> running >> image;
  if (running != "true") return fail(notRunning);
  return DatabaseClient::For(
      {.service = service.service, .engine = service.engine, .container = container, .image = image,
       .login = *service.login},
      runner_);
}

// The dump program's output is compressed piece by piece as it comes;
// nothing holds more than a piece of it.
Status BackupManager::dumpInto(DatabaseClient& client, const std::vector<std::string>& databases, int fd,
                               BackupMeta& meta) {
  gzip::ParallelWriter writer(fd);
  KV_ASSIGN_OR_RETURN(const DumpSummary summary,
                      client.Dump(databases, [&](std::string_view piece) { return writer.Write(piece); }));
  // The writer may still hold data until Finish, so only then is the whole dump handed to the
  // descriptor. meta is filled in afterwards and stays untouched when either step fails.
  KV_TRY_WRAP(writer.Finish(), "the dump could not be written");
  meta.dumpBytes = summary.bytes;
  meta.tables = summary.tables;
  meta.databases = summary.databases;
  meta.serverVersion = summary.serverVersion;
  meta.roles = summary.roles;
  return {};
}

// Stops at the first service that fails. Backups already made for earlier services stay in the
// folder, though the caller gets only the error.
Result<std::vector<BackupMeta>> BackupManager::CreateEach(const std::string& trigger) {
  KV_ASSIGN_OR_RETURN(const auto services, chosen());
  std::vector<BackupMeta> made;
  for (const auto& service : services) {
    auto meta = createOne(service, trigger);
    if (!meta) {
      if (services.size() == 1) return std::unexpected(meta.error());
      return failWrap("service " + service.service, meta.error());
    }
    made.push_back(std::move(*meta));
  }
  return made;
}

Result<BackupMeta> BackupManager::Create(const std::string& trigger) {
  KV_ASSIGN_OR_RETURN(auto made, CreateEach(trigger));
  // There is a first element: chosen() never succeeds with an empty list, and each service either
  // adds an entry or ends the call.
  return made.front();
}

Result<BackupMeta> BackupManager::createOne(const DatabaseService& service, const std::string& trigger) {
  const auto started = std::chrono::steady_clock::now();
  KV_ASSIGN_OR_RETURN(const Client client, findService(service));
  KV_ASSIGN_OR_RETURN(const auto databases, client->ApplicationDatabases());
  if (databases.empty()) return failf("the %s service holds no database of the application", service.service);
  const std::string& folder = settings_.folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failf("create the backup folder %s: %s", folder, ec.message());

  removeLeftovers();
  KV_ASSIGN_OR_RETURN(const BackupCatalogue catalogue, ReadBackups(folder));
  // One more than the highest number in the catalogue, whatever the clock says: 4, 7 and 5 give 8,
  // an empty folder gives 1.
  std::uint64_t seq = 0;
  for (const auto& m : catalogue.newestFirst) seq = std::max(seq, m.seq);

  const utils::SystemTime at = now_();
  BackupMeta meta{.id = BackupID(at),
                  .seq = seq + 1,
                  .created = utils::FormatUTC(at),
                  .toolVersion = settings_.toolVersion,
                  .trigger = trigger,
                  .service = service.service,
                  .engine = std::string(EngineName(service.engine)),
                  .mysqlImage = client->Target().image};
  // When the id is taken, as two services dumped in quick succession can cause, this tries id-2,
  // then id-3. The suffix goes on a fresh BackupID each time, so suffixes do not pile up.
  for (int n = 2; fs::exists(folder + "/" + meta.id + ".json", ec); ++n)
    meta.id = BackupID(at) + "-" + std::to_string(n);
  meta.file = meta.id + ".sql.gz";
  // What a deploy or an engine upgrade may need to go back to outlives
  // retention.
  meta.kept = trigger == "before-deploy" || trigger == "before-upgrade";
  // The release number is an extra: when the releases cannot be read, the backup goes on without
  // it.
  if (auto releases = ListReleases(); releases) {
    if (const auto current = CurrentRelease(*releases)) meta.release = std::to_string(current->number);
  }
  const std::string path = folder + "/" + meta.file;
  // In the same folder as the final name, so the rename stays within one file system and is
  // atomic. removeLeftovers matches this leading dot and suffix; change them together.
  const std::string partial = folder + "/." + meta.file + ".partial";
  logger_->Info("Backing up databases", {{"service", service.service},
                                         {"databases", fmt::format("{}", fmt::join(databases, ","))},
                                         {"file", path}});

  // Written under a name no listing takes for a backup, removed on every
  // way out (an interrupt included) until it is complete.
  utils::Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(errnoError("create " + partial));
  // Registered only after the open succeeded, so a file this call did not create is not removed.
  utils::TrackTemporary(partial);
  auto complete = [&]() -> Status {
    KV_TRY(dumpInto(*client, databases, out.get(), meta));
    // Synced before the rename, so that after a power failure the final name does not stand for
    // data that never reached the disk. Syncing the folder then makes the rename itself last.
    if (::fsync(out.get()) != 0) return std::unexpected(errnoError("sync " + partial));
    out.reset();
    if (::rename(partial.c_str(), path.c_str()) != 0) return std::unexpected(errnoError("rename " + partial));
    return utils::SyncFolderOf(path);
  };
  if (auto done = complete(); !done) {
    out.reset();
    ::unlink(partial.c_str());
    // Comes after the unlink, so an interrupt in between still finds the name registered.
    utils::ForgetTemporary(partial);
    return std::unexpected(done.error());
  }
  utils::ForgetTemporary(partial);

  // The metadata last: only now is the dump a backup. Without it the dump
  // is no backup and goes.
  auto describe = [&]() -> Status {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) meta.size = static_cast<std::uint64_t>(st.st_size);
    // Taken over the compressed file as stored, not over the dump's text.
    KV_ASSIGN_OR_RETURN(meta.sha256, utils::Sha256File(path));
    // Counted from the start of createOne, so it includes finding the container and computing the
    // digest. The steady clock keeps changes of the system time out of it.
    meta.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return WriteBackupMeta(folder, meta);
  };
  if (auto described = describe(); !described) {
    ::unlink(path.c_str());
    return failWrap("write the backup's metadata", described.error());
  }
  logger_->Info("Backup created", {{"id", meta.id}, {"service", meta.service}, {"size", std::to_string(meta.size)}});
  if (trigger == "manual" || trigger == "scheduled") {
    // The backup is already complete here, so a failed retention is logged and does not fail the
    // command.
    if (auto kept = applyRetention(); !kept) logger_->Warn("Retention failed: " + kept.error().message());
  }
  return meta;
}

Result<BackupCatalogue> BackupManager::List() { return ReadBackups(settings_.folder); }

// A dump cut short by a kill leaves its partial file behind; commands that
// change the host run one at a time, so any partial file found here is such
// a leftover, never another create's work in progress.
void BackupManager::removeLeftovers() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(settings_.folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".sql.gz.partial") && entry.is_regular_file(ec)) {
      if (fs::remove(entry.path(), ec))
        logger_->Info("Removed the partial file of a backup cut short", {{"file", name}});
    }
  }
}

Status BackupManager::applyRetention() {
  // Read afresh, because the catalogue createOne read earlier does not hold the backup just made.
  KV_ASSIGN_OR_RETURN(const auto catalogue, ReadBackups(settings_.folder));
  for (const auto& old : ExpiredBackups(catalogue.newestFirst, now_(), settings_.retentionDays, settings_.keepMin)) {
    // The first removal that fails ends the pass; backups removed before it stay removed.
    KV_TRY(RemoveBackup(settings_.folder, old));
    logger_->Info("Backup removed by retention", {{"id", old.id}, {"created", old.created}});
  }
  return {};
}

}  // namespace kv::core
