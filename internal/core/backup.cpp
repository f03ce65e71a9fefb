#include "internal/core/backup.hpp"
#include "internal/core/release_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "internal/core/dump_tally.hpp"
#include "internal/core/sql_reload.hpp"
#include "internal/pkg/gzip/writer.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/fd.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/strings.hpp"
#include "internal/pkg/utils/temp.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kComposeFile = "docker-compose.yml";
constexpr std::size_t kMaxComposeBytes = 1 << 20;
// Schemas of the server itself: a restore into another server version must
// not overwrite them.
const std::set<std::string> kSystemDatabases = {"information_schema", "performance_schema", "mysql", "sys"};
// MySQL images carry mysqldump; MariaDB's newer ones only mariadb-dump.
constexpr const char* kDumpPrograms[] = {"mysqldump", "mariadb-dump"};

std::string firstLine(const std::string& text) {
  const std::string t = utils::TrimSpace(text);
  return t.substr(0, t.find('\n'));
}

// docker exec's status when the program is not in the image.
bool programMissing(const utils::ProcessResult& r) {
  return r.termSignal == 0 && (r.exitCode == 126 || r.exitCode == 127);
}

}  // namespace

Status RunOutcome(const Result<utils::ProcessResult>& r, const std::string& what) {
  if (!r) return failWrap(what, r.error());
  if (r->Ok()) return {};
  const std::string why = firstLine(r->err.empty() ? r->out : r->err);
  return failf("%s: %s%s", what, r->StatusText(), why.empty() ? "" : ": " + why);
}

utils::Command MySQLExec(const std::string& container, const std::string& password, std::vector<std::string> args) {
  utils::Command cmd{.program = "docker", .args = {"exec", "-e", "MYSQL_PWD", container}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.extraEnv = {{"MYSQL_PWD", password}};
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Capture;
  return cmd;
}

BackupManager::BackupManager(BackupSettings settings, std::shared_ptr<logger::Logger> logger,
                             utils::ProcessRunner& runner, Clock now)
    : settings_(std::move(settings)), logger_(std::move(logger)), runner_(runner), now_(std::move(now)) {}

Result<BackupManager::Service> BackupManager::findService() {
  auto text = utils::ReadRegularFile(kComposeFile, kMaxComposeBytes);
  if (!text) return failWrap("error reading docker-compose.yml", text.error());
  KV_ASSIGN_OR_RETURN(const DockerCompose compose, ParseDockerCompose(*text));
  if (compose.MySQLRootPassword.empty()) {
    return fail("docker-compose.yml gives the mysql service no MYSQL_ROOT_PASSWORD");
  }
  auto ps = runner_.Run({.program = "docker-compose",
                         .args = {"ps", "-q", "mysql"},
                         .stdoutMode = utils::Output::Capture,
                         .stderrMode = utils::Output::Capture});
  KV_TRY(RunOutcome(ps, "docker-compose ps"));
  Service s{.container = utils::TrimSpace(ps->out), .password = compose.MySQLRootPassword};
  const std::string notRunning = "the mysql service is not running: start it with `app start mysql`";
  if (s.container.empty() || s.container.find('\n') != std::string::npos) return fail(notRunning);
  auto inspect = runner_.Run({.program = "docker",
                              .args = {"inspect", "--format", "{{.State.Running}} {{.Config.Image}}", s.container},
                              .stdoutMode = utils::Output::Capture,
                              .stderrMode = utils::Output::Capture});
  KV_TRY(RunOutcome(inspect, "docker inspect"));
  std::istringstream fields(inspect->out);
  std::string running;
  fields >> running >> s.image;
  if (running != "true") return fail(notRunning);
  return s;
}

Result<std::vector<std::string>> BackupManager::applicationDatabases(const Service& s) {
  auto listed =
      runner_.Run(MySQLExec(s.container, s.password, {"mysql", "-uroot", "-N", "-B", "-e", "SHOW DATABASES"}));
  KV_TRY(RunOutcome(listed, "list the databases"));
  std::vector<std::string> databases;
  std::istringstream lines(listed->out);
  for (std::string name; std::getline(lines, name);) {
    name = utils::TrimSpace(name);
    if (!name.empty() && !kSystemDatabases.contains(name)) databases.push_back(name);
  }
  if (databases.empty()) return fail("the mysql service holds no database of the application");
  return databases;
}

// The dump program's output is counted and compressed piece by piece as it
// comes; nothing holds more than a piece of it.
Status BackupManager::dumpInto(const Service& s, const std::vector<std::string>& databases, int fd, BackupMeta& meta) {
  DumpTally tally;
  gzip::ParallelWriter writer(fd);
  Result<utils::ProcessResult> dumped = fail("no dump program ran");
  for (const char* program : kDumpPrograms) {
    std::vector<std::string> args = {program,      "-uroot",   "--single-transaction", "--routines",
                                     "--triggers", "--events", "--hex-blob",           "--databases"};
    args.insert(args.end(), databases.begin(), databases.end());
    utils::Command cmd = MySQLExec(s.container, s.password, std::move(args));
    cmd.stdoutMode = utils::Output::Sink;
    // A write that fails (the file system full) ends the dump program and is
    // the error of the run: the cause, not the program's end.
    cmd.stdoutSink = [&](std::string_view piece) -> Status {
      tally.feed(piece);
      return writer.Write(piece);
    };
    dumped = runner_.Run(cmd);
    if (!dumped || !programMissing(*dumped) || tally.bytes() > 0) break;
  }
  KV_TRY(RunOutcome(dumped, "the dump program failed"));
  if (tally.bytes() == 0) return fail("the dump program wrote nothing");
  if (!tally.completed()) return fail("the dump ends before its completion trailer: the dump program was cut short");
  KV_TRY_WRAP(writer.Finish(), "the dump could not be written");
  meta.dumpBytes = tally.bytes();
  meta.tables = tally.rows();
  meta.databases = tally.databases();
  meta.serverVersion = tally.serverVersion();
  return {};
}

Result<BackupMeta> BackupManager::Create(const std::string& trigger) {
  const auto started = std::chrono::steady_clock::now();
  KV_ASSIGN_OR_RETURN(const Service service, findService());
  KV_ASSIGN_OR_RETURN(const auto databases, applicationDatabases(service));
  const std::string& folder = settings_.folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failf("create the backup folder %s: %s", folder, ec.message());

  removeLeftovers();
  KV_ASSIGN_OR_RETURN(const BackupCatalogue catalogue, ReadBackups(folder));
  std::uint64_t seq = 0;
  for (const auto& m : catalogue.newestFirst) seq = std::max(seq, m.seq);

  const utils::SystemTime at = now_();
  BackupMeta meta{.id = BackupID(at),
                  .seq = seq + 1,
                  .created = utils::FormatUTC(at),
                  .toolVersion = settings_.toolVersion,
                  .trigger = trigger,
                  .mysqlImage = service.image};
  for (int n = 2; fs::exists(folder + "/" + meta.id + ".json", ec); ++n)
    meta.id = BackupID(at) + "-" + std::to_string(n);
  meta.file = meta.id + ".sql.gz";
  // What a deploy or an engine upgrade may need to go back to outlives
  // retention.
  meta.kept = trigger == "before-deploy" || trigger == "before-upgrade";
  if (auto releases = ListReleases(); releases) {
    if (const auto current = CurrentRelease(*releases)) meta.release = std::to_string(current->number);
  }
  const std::string path = folder + "/" + meta.file;
  const std::string partial = folder + "/." + meta.file + ".partial";
  logger_->Info("Backing up databases", {{"databases", fmt::format("{}", fmt::join(databases, ","))}, {"file", path}});

  // Written under a name no listing takes for a backup, removed on every
  // way out (an interrupt included) until it is complete.
  utils::Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(errnoError("create " + partial));
  utils::TrackTemporary(partial);
  auto complete = [&]() -> Status {
    KV_TRY(dumpInto(service, databases, out.get(), meta));
    if (::fsync(out.get()) != 0) return std::unexpected(errnoError("sync " + partial));
    out.reset();
    if (::rename(partial.c_str(), path.c_str()) != 0) return std::unexpected(errnoError("rename " + partial));
    return utils::SyncFolderOf(path);
  };
  if (auto done = complete(); !done) {
    out.reset();
    ::unlink(partial.c_str());
    utils::ForgetTemporary(partial);
    return std::unexpected(done.error());
  }
  utils::ForgetTemporary(partial);

  // The metadata last: only now is the dump a backup. Without it the dump
  // is no backup and goes.
  auto describe = [&]() -> Status {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) meta.size = static_cast<std::uint64_t>(st.st_size);
    KV_ASSIGN_OR_RETURN(meta.sha256, utils::Sha256File(path));
    meta.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return WriteBackupMeta(folder, meta);
  };
  if (auto described = describe(); !described) {
    ::unlink(path.c_str());
    return failWrap("write the backup's metadata", described.error());
  }
  logger_->Info("Backup created", {{"id", meta.id}, {"size", std::to_string(meta.size)}});
  if (trigger == "manual" || trigger == "scheduled") {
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
  KV_ASSIGN_OR_RETURN(const auto catalogue, ReadBackups(settings_.folder));
  for (const auto& old : ExpiredBackups(catalogue.newestFirst, now_(), settings_.retentionDays, settings_.keepMin)) {
    KV_TRY(RemoveBackup(settings_.folder, old));
    logger_->Info("Backup removed by retention", {{"id", old.id}, {"created", old.created}});
  }
  return {};
}

}  // namespace kv::core
