// Loading a backup into a server: a throwaway one to prove it (verify), the
// application's own to put it back (restore).
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "internal/core/backup.hpp"
#include "internal/pkg/gzip/reader.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/fd.hpp"
#include "internal/pkg/utils/interrupt_exit.hpp"
#include "internal/pkg/utils/strings.hpp"
#include "internal/pkg/utils/temp.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kReadyLimit = 120s;

std::string quoted(const std::string& name) {
  std::string q = "`";
  for (const char c : name) q += c == '`' ? "``" : std::string(1, c);
  return q + "`";
}

// "database.table", split where the dump put the dot.
std::string tableRef(const std::string& key) {
  const auto dot = key.find('.');
  return quoted(key.substr(0, dot)) + "." + quoted(key.substr(dot + 1));
}

std::string randomSecret() {
  unsigned char bytes[18];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "kv-" + std::to_string(::getpid());
  std::string hex;
  for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

Result<BackupMeta> BackupManager::find(const std::string& name) {
  KV_ASSIGN_OR_RETURN(const auto all, ListBackups(settings_.folder));
  return FindBackup(all, name);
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

Status BackupManager::waitUntilReady(const Service& target) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    auto ping = runner_.Run(MySQLExec(target.container, target.password, {"mysql", "-uroot", "-N", "-e", "SELECT 1"}));
    if (ping && ping->Ok()) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      return RunOutcome(ping, fmt::format("the database server in {} did not answer within {} s", target.container,
                                       std::chrono::duration_cast<std::chrono::seconds>(kReadyLimit).count()));
    }
    std::this_thread::sleep_for(500ms);
  }
}

// The dump runs through the server's own client, fed as the file is
// decompressed: the dump is never whole in memory or on disk.
Status BackupManager::load(const Service& target, const BackupMeta& meta) {
  const std::string path = settings_.folder + "/" + meta.file;
  utils::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(errnoError("open " + path));
  gzip::Reader reader(in.get());
  utils::Command cmd = MySQLExec(target.container, target.password, {"mysql", "-uroot"});
  cmd.args.insert(cmd.args.begin() + 1, "-i");
  cmd.stdinMode = utils::Input::Source;
  cmd.stdinSource = [&reader](char* buffer, std::size_t size) { return reader.Read(buffer, size); };
  return RunOutcome(runner_.Run(cmd), "load backup " + meta.id);
}

Status BackupManager::compareRows(const Service& target, const BackupMeta& meta) {
  if (meta.tables.empty()) return {};
  std::vector<std::pair<std::string, std::uint64_t>> tables(meta.tables.begin(), meta.tables.end());
  std::string query;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    query += fmt::format("{}SELECT {}, COUNT(*) FROM {}", i ? " UNION ALL " : "", i, tableRef(tables[i].first));
  }
  auto counted = runner_.Run(MySQLExec(target.container, target.password, {"mysql", "-uroot", "-N", "-B", "-e", query}));
  KV_TRY(RunOutcome(counted, "count the restored rows"));
  std::vector<std::int64_t> rows(tables.size(), -1);
  std::istringstream lines(counted->out);
  for (std::size_t index = 0; lines >> index;) {
    std::int64_t n = -1;
    lines >> n;
    if (index < rows.size()) rows[index] = n;
  }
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
  auto prove = [&]() -> Status {
    KV_TRY(checkDigest(meta));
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
    const Service target{.container = container, .image = meta.mysqlImage, .password = randomSecret()};
    utils::Command run{.program = "docker",
                       .args = {"run", "-d", "--name", container, "--network", "none", "-e", "MYSQL_ROOT_PASSWORD",
                                "-v", data + ":/var/lib/mysql", meta.mysqlImage},
                       .stdoutMode = utils::Output::Capture,
                       .stderrMode = utils::Output::Capture,
                       .extraEnv = {{"MYSQL_ROOT_PASSWORD", target.password}}};
    Status proved = RunOutcome(runner_.Run(run), "start a throwaway server of " + meta.mysqlImage);
    if (proved) proved = waitUntilReady(target);
    if (proved) proved = load(target, meta);
    if (proved) proved = compareRows(target, meta);
    removeAll();
    return proved;
  };
  const Status proved = prove();
  meta.verified = BackupCheck{.at = utils::FormatUTC(now_()), .ok = proved.has_value(),
                              .detail = proved ? "" : proved.error().message()};
  KV_TRY_WRAP(WriteBackupMeta(settings_.folder, meta), "record the verification");
  if (!proved) return std::unexpected(proved.error());
  logger_->Info("Backup verified", {{"id", meta.id}});
  return meta;
}

Result<std::vector<std::string>> BackupManager::runningServices() {
  auto ps = runner_.Run({.program = "docker-compose",
                         .args = {"ps", "--services", "--filter", "status=running"},
                         .stdoutMode = utils::Output::Capture,
                         .stderrMode = utils::Output::Capture});
  KV_TRY(RunOutcome(ps, "docker-compose ps"));
  std::vector<std::string> services;
  std::istringstream lines(ps->out);
  for (std::string name; std::getline(lines, name);) {
    name = utils::TrimSpace(name);
    if (!name.empty() && name != "mysql") services.push_back(name);
  }
  return services;
}

// The backup's databases are dropped first, so the load leaves them as they
// were, without tables made since.
Status BackupManager::replaceDatabases(const Service& target, const BackupMeta& meta) {
  std::string drop;
  for (const auto& db : meta.databases) drop += "DROP DATABASE IF EXISTS " + quoted(db) + ";";
  if (!drop.empty()) {
    KV_TRY(RunOutcome(runner_.Run(MySQLExec(target.container, target.password, {"mysql", "-uroot", "-e", drop})),
                   "drop the databases of backup " + meta.id));
  }
  return load(target, meta);
}

Status BackupManager::compose(std::vector<std::string> args, const std::vector<std::string>& services) {
  args.insert(args.end(), services.begin(), services.end());
  return RunOutcome(runner_.Run({.program = "docker-compose",
                              .args = std::move(args),
                              .stdoutMode = utils::Output::Capture,
                              .stderrMode = utils::Output::Capture}),
                 "docker-compose");
}

Status BackupManager::Restore(const std::string& name) {
  KV_ASSIGN_OR_RETURN(const BackupMeta meta, find(name));
  KV_TRY(checkDigest(meta));
  // The database keeps running, or is started: the load needs it.
  if (!findService()) KV_TRY(compose({"up", "-d"}, {"mysql"}));
  KV_ASSIGN_OR_RETURN(const Service service, findService());
  KV_TRY(waitUntilReady(service));
  auto safety = Create("before-restore");
  if (!safety) return failWrap("the safety backup failed, so nothing was changed", safety.error());
  KV_ASSIGN_OR_RETURN(const auto others, runningServices());
  logger_->Info("Restoring backup", {{"id", meta.id}, {"safety", safety->id}});
  if (!others.empty()) KV_TRY(compose({"stop"}, others));
  if (auto loaded = replaceDatabases(service, meta); !loaded) {
    auto back = replaceDatabases(service, *safety);
    if (!back) {
      return failf("%s; putting back the safety backup %s failed too: %s", loaded.error().message(), safety->id,
                   back.error().message());
    }
    if (!others.empty()) (void)compose({"up", "-d"}, others);
    return failf("%s; the safety backup %s was put back", loaded.error().message(), safety->id);
  }
  if (!others.empty()) {
    KV_TRY(compose({"up", "-d"}, others));
    KV_TRY(waitForServices(others));
  }
  logger_->Info("Backup restored", {{"id", meta.id}});
  return {};
}

// Each service's container runs, and is healthy where it has a health check.
Status BackupManager::waitForServices(const std::vector<std::string>& services) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  for (const auto& service : services) {
    for (std::string state;;) {
      auto id = runner_.Run({.program = "docker-compose", .args = {"ps", "-q", service},
                             .stdoutMode = utils::Output::Capture, .stderrMode = utils::Output::Capture});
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
