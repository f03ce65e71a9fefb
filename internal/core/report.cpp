/*
 * Prints the host's status report section by section from a worker thread, so that an interrupt
 * can hand the terminal back while a slow probe is still running. GenerateReport starts reportBody
 * on that thread and waits for it to finish or for a signal. The two share a Run, whose mutex
 * guards the abandoned flag, the writing of sections and the last project found. The body tests
 * the flag between sections, and the wait for MySQL tests it between attempts. A body left behind
 * is joined by the next GenerateReport or by the destructor. Facts that cannot be read mostly
 * become a dash or leave their row out instead of failing the report.
 */
#include "internal/core/report.hpp"

#include <mysql.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <regex>

#include <fmt/core.h>
#include <fmt/format.h>
#include <fmt/printf.h>

#include "internal/pkg/copyright/identifier.hpp"
#include "internal/pkg/display/progress.hpp"
#include "internal/pkg/report/http.hpp"
#include "internal/pkg/utils/signals.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {

namespace {

// Text of nothing but whitespace counts as missing; other text is returned untrimmed.
std::string orDash(const std::string& value) { return utils::TrimSpace(value).empty() ? "-" : value; }

std::string rule() {
  std::string r;
  // The line character takes several bytes in UTF-8, so the string is built by appending and not
  // with a repeated char.
  for (int i = 0; i < 80; ++i) r += "─";
  return r + "\n";
}

std::string heading(const output::Output& out, const char* title) {
  return "\n" + out.Paint(output::Stream::Out, output::Colour::Cyan, title) + "\n" + rule();
}

std::string line(const std::string& label, const std::string& value, std::size_t width = 20) {
  return "  " + display::PadRight(label, width) + " " + value + "\n";
}

void initMySQLOnce() {
  // mysql_library_init is not thread-safe, and connections may be opened from the body thread or
  // from a direct caller, so the first one in does it once for the process.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// One text column of the first row of a query, or nullopt.
std::optional<std::string> queryColumn(MYSQL* db, const char* sql, unsigned column) {
  if (mysql_query(db, sql) != 0) return std::nullopt;
  // The rows are held by the client library and freed when this goes out of scope, which is why
  // the value is copied into a string on return. A null result, from an error or a statement
  // without rows to give, is caught below.
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(db), &mysql_free_result);
  if (!res || mysql_num_fields(res.get()) <= column) return std::nullopt;
  MYSQL_ROW row = mysql_fetch_row(res.get());
  if (row == nullptr || row[column] == nullptr) return std::nullopt;
  const unsigned long* lengths = mysql_fetch_lengths(res.get());
  // The length from the server keeps a value with a zero byte in it whole; strlen would cut it
  // there.
  return std::string(row[column], lengths ? lengths[column] : std::strlen(row[column]));
}

}  // namespace

// Shared between GenerateReport and the body thread, which may outlive the
// call after an interrupt.
struct ReportManager::Run {
  // Set by the body as its very last step and polled by GenerateReport without the mutex, hence
  // atomic.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It only goes from false to true; a new report gets a new Run instead of a
  // reset.
  bool abandoned = false;

  void abandon() {
    {
      // Taking the lock waits out a section that is being written, and keeps pause from testing
      // the flag and then sleeping through the change.
      std::lock_guard lock(mu);
      abandoned = true;
    }
    cv.notify_all();
  }
};

// The config and the runner are kept by reference and must outlive the manager. A Run exists from
// the start, so the MySQL getters can pause and LastProject can lock before a report was ever
// generated.
ReportManager::ReportManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                             utils::ProcessRunner& runner)
    : config_(config),
      logger_(std::move(logger)),
      runner_(runner),
      out_(&output::Process()),
      registryBase_(config.RegistryBaseURL()),
      run_(std::make_shared<Run>()) {}

ReportManager::~ReportManager() {
  // Abandoning comes before the join: it wakes a body waiting between MySQL attempts, which would
  // otherwise go through the rest of them first. The join is needed because the body uses this
  // object's members.
  if (run_) run_->abandon();
  if (body_.joinable()) body_.join();
}

Status ReportManager::GenerateReport() {
  // It must end before run_ is replaced below, since the body reads run_ without a lock. Assigning
  // a new thread to body_ while it is joinable would also terminate the process.
  if (body_.joinable()) body_.join();  // a body abandoned by an earlier call
  // Read before the body starts, so the wait gets a mark that is older than an interrupt arriving
  // during the start.
  const unsigned long since = utils::InterruptCount();
  auto run = std::make_shared<Run>();
  run_ = run;
  // The lambda holds its own reference to the Run, so the flag it sets at the end belongs to this
  // report.
  body_ = std::thread([this, run] {
    reportBody();
    run->done = true;
  });
  const int signal = utils::WaitUntilDoneOrInterrupted([&run] { return run->done.load(); }, since);
  // Zero means the body finished, so this join returns almost at once. After a signal the thread
  // is left joinable and the caller gets control back without waiting for the probe in progress.
  if (signal == 0) {
    body_.join();
  } else {
    run->abandon();
  }
  return {};
}

bool ReportManager::abandoned() const {
  std::lock_guard lock(run_->mu);
  return run_->abandoned;
}

bool ReportManager::pause() {
  std::unique_lock lock(run_->mu);
  // The predicate sends a spurious wake-up back to waiting for the rest of the time, while abandon
  // ends the wait early.
  run_->cv.wait_for(lock, attemptPause_, [this] { return run_->abandoned; });
  return !run_->abandoned;
}

void ReportManager::emit(const std::string& section) {
  // Held across the write so that once GenerateReport has returned after an
  // interrupt, nothing more reaches the terminal: it is no longer ours.
  std::lock_guard lock(run_->mu);
  if (run_->abandoned) return;
  out_->Write(output::Stream::Out, section);
}

Result<utils::ProcessResult> ReportManager::capture(const std::string& program, std::vector<std::string> args,
                                                    bool inWorkDir) {
  // docker-compose runs on the project's own files, as every command does.
  if (program == "docker-compose") {
    // The project's own arguments go before the subcommand. For a project that cannot be loaded,
    // docker-compose runs with the caller's arguments alone.
    if (auto project = Project::Load(ProjectOptionsFor(config_, workDir_))) {
      std::vector<std::string> full = project->ComposeArgs();
      full.insert(full.end(), args.begin(), args.end());
      args = std::move(full);
    }
  }
  utils::Command cmd{.program = program, .args = std::move(args)};
  cmd.stdoutMode = utils::Output::Capture;
  // Warnings on standard error end up in the same text as the answer, which is why
  // ParsePublishedAddress looks at the last line.
  cmd.stderrMode = utils::Output::Merge;
  if (inWorkDir) cmd.workDir = workDir_;
  return runner_.Run(cmd);
}

// Runs on the body thread. A section is gathered as one string and then emitted, so an interrupt
// falls between sections and not inside one. The checks of abandoned spare the next slow probe;
// emit itself already drops the text.
void ReportManager::reportBody() {
  logger_->Info("Generating status report...");

  std::string uuid;
  // The identifier set by a caller replaces the hardware one; a hardware lookup that fails leaves
  // the text empty.
  if (identifier_) {
    uuid = identifier_();
  } else if (auto id = copyright::NewHardwareIdentifier()->GetIdentifier(); id) {
    uuid = *id;
  }

  const HostFacts facts = hostFacts();
  // The first address stands for the host, here and in the database section.
  const std::string hostIP = facts.addresses.empty() ? "" : facts.addresses.front();
  std::string host = heading(*out_, "Host Information");
  host += line("Host IP:", orDash(hostIP));
  host += line("Hw UUID:", uuid);
  host += line("OS Version:", orDash(facts.osPrettyName));
  host += line("Memory:", orDash(FormatMemory(facts.memory)));
  host += line("CPU:", orDash(FormatCPU(facts)));
  host += line("Disk:", orDash(FormatDisk(facts.rootDisk)));
  emit(host + rule());
  if (abandoned()) return;

  const auto v = report::GetDependencyVersions(runner_);
  std::string deps = heading(*out_, "Dependency Versions");
  deps += line("Docker:", orDash(v.DockerVersion));
  deps += line("Docker Compose:", orDash(v.ComposeVersion));
  deps += line("Registry:", orDash(v.RegistryVersion));
  deps += line("JQ:", orDash(v.JQVersion));
  deps += line("Git:", orDash(v.GitVersion));
  emit(deps + rule());
  if (abandoned()) return;

  // Without a row source the section is left out entirely, heading included; the same goes for the
  // backups below.
  if (auditRows_) {
    std::string audit = heading(*out_, "Audit Log");
    for (const auto& [label, value] : auditRows_()) audit += line(label, orDash(value));
    emit(audit + rule());
  }
  if (backupRows_) {
    std::string backups = heading(*out_, "Backups");
    for (const auto& [label, value] : backupRows_()) backups += line(label, orDash(value));
    emit(backups + rule());
  }

  const auto loaded = report::GetLoadedImages(registryBase_);
  if (loaded.count > 0) {
    std::string images = heading(*out_, "Loaded Images");
    // Image names run longer than the other labels, hence the wider column.
    for (const auto& image : loaded.images) images += line(image.Name + ":", orDash(image.Version), 28);
    emit(images + rule());
  }
  if (abandoned()) return;

  const ProjectStatus project = ReadProject();
  if (abandoned()) return;
  // Only a project that comes with scaffold credentials gets this section; the general project
  // sections follow in either case.
  if (project.scaffold) emitScaffoldDatabase(*project.scaffold, hostIP);
  if (abandoned()) return;
  emit(projectSections(project));
  {
    std::lock_guard lock(run_->mu);
    // Stored under the lock because LastProject may be called from another thread while the body
    // runs. A report abandoned before this point leaves the earlier result in place.
    lastProject_ = project;
  }

  // The body as the registry sent it, whatever its status, as the raw
  // catalog always was; a registry that does not answer leaves the section out.
  auto catalog = report::HttpGet(registryBase_ + "/v2/_catalog", true);
  if (catalog && !catalog->body.empty()) emit(heading(*out_, "Registry Images") + catalog->body + "\n" + rule());
}

// Emitted in pieces, unlike the other sections: the version can take many attempts, so what is
// already known appears first. Abandoning after the version also drops the closing rule.
void ReportManager::emitScaffoldDatabase(const report::DBCredentials& creds, const std::string& hostIP) {
  std::string db = heading(*out_, "Database Configuration");
  db += "  " + display::PadRight("Host:", 20) + " " + orDash(creds.Host) + " (" + orDash(hostIP) + ")\n";
  // A port that cannot be found out drops the row and does not stop the section.
  if (auto port = getMySQLPortFromDockerCompose(creds); port) db += line("Port:", orDash(*port));
  db += line("User:", orDash(creds.User));
  // Shows only whether a password is set; the mask has a fixed width, so it does not give the
  // length away.
  db += line("Password:", creds.Password.empty() ? "-" : "********");
  db += line("Database:", orDash(creds.Database));
  emit(db);
  emit(line("Version:", getMySQLVersion(creds)));
  if (abandoned()) return;
  emit(line("Plugin:", getMySQLPlugin(creds)));
  emit(rule());
}

ProjectStatus ReportManager::ReadProject() { return ReadProjectStatus(runner_, ProjectOptionsFor(config_, workDir_)); }

std::optional<ProjectStatus> ReportManager::LastProject() const {
  // The copy is made under the lock, so the caller's value does not change when a later report
  // stores its own.
  std::lock_guard lock(run_->mu);
  return lastProject_;
}

// The project, its databases and its volumes; a host without a project
// says so and where it looked.
std::string ReportManager::projectSections(const ProjectStatus& project) const {
  std::string text = heading(*out_, "Project");
  // A problem replaces the details: its text is printed in place of the folder, the databases and
  // the volumes.
  if (!project.found || !project.problem.empty()) return text + "  " + project.problem + "\n" + rule();
  text += line("Folder:", project.dir);
  text += line("Name:", project.name);
  text += line("Files:", fmt::format("{}", fmt::join(project.files, ", ")));
  text += rule() + heading(*out_, "Databases");
  for (const auto& d : project.databases) {
    const std::string engine(EngineName(d.engine));
    // An unreachable database keeps its row, with the engine, a red dash and the cause, so it is
    // not mistaken for one that is absent.
    text += line(d.service + ":", d.reachable ? engine + " " + d.version
                                              : engine + " " + redDash() + " not reachable: " + d.problem);
  }
  for (const auto& service : project.absent) text += line(service + ":", "named in app.databases, not in the project");
  // Printed only when nothing was found and nothing configured is missing; otherwise the rows
  // above already say it.
  if (project.databases.empty() && project.absent.empty())
    text += "  No database service found (an image of mysql, mariadb, percona or postgres, or app.databases)\n";
  text += rule();
  // The rule that closes the databases is already in the text, so it can end here.
  if (project.volumes.empty()) return text;
  text += heading(*out_, "Volumes");
  for (const auto& v : project.volumes) {
    std::string size = v.present ? hostinfo::HumanSize(v.bytes) : "absent (not made yet)";
    text += line(v.name + ":", size + (v.external ? " (external)" : ""));
  }
  return text + rule();
}

HostFacts ReadHostFacts() {
  HostFacts facts;
  facts.addresses = hostinfo::ReadHostAddresses();
  facts.osPrettyName = hostinfo::ReadOSPrettyName();
  facts.memory = hostinfo::ReadMemory();
  facts.cpu = hostinfo::ReadCPUInfo();
  facts.usableProcessors = hostinfo::UsableProcessors();
  facts.machine = hostinfo::ReadUname().machine;
  facts.rootDisk = hostinfo::ReadDiskUsage("/");
  return facts;
}

std::string FormatMemory(const std::optional<hostinfo::Memory>& memory) {
  if (!memory) return "";
  // free -g cut each figure down to whole GiB; the figures are the same.
  constexpr std::uint64_t kKiBPerGiB = 1024 * 1024;
  // Integer division rounds down: 25000000 KiB gives 23 and 20000000 KiB gives 19, printed as "23
  // GB (Available: 19 GB)".
  return fmt::format("{} GB (Available: {} GB)", memory->totalKiB / kKiBPerGiB, memory->availableKiB / kKiBPerGiB);
}

std::string FormatDisk(const std::optional<hostinfo::DiskUsage>& disk) {
  if (!disk) return "";
  return fmt::format("{} (Used: {}, Available: {}, Use%: {})", hostinfo::HumanSize(disk->sizeBytes),
                     hostinfo::HumanSize(disk->usedBytes), hostinfo::HumanSize(disk->availableBytes),
                     hostinfo::UsePercent(*disk));
}

std::string FormatCPU(const HostFacts& facts) {
  const std::string& model = facts.cpu.model;
  // The processors this process may use come before the number listed. With 2 usable of 8 the text
  // says 2 cores; with 0 usable, meaning unknown here, it says 8.
  const int cores = facts.usableProcessors > 0 ? facts.usableProcessors : facts.cpu.processors;
  if (!model.empty() && cores > 0) return fmt::format("{} ({} cores)", model, cores);
  if (!model.empty()) return model;
  if (cores > 0) return fmt::format("CPU ({} cores)", cores);
  // The architecture is the last resort, reached when both the model and the count are missing.
  if (facts.machine.empty()) return "";
  return fmt::format("CPU ({} architecture)", facts.machine);
}

HostFacts ReportManager::hostFacts() const { return hostFacts_ ? hostFacts_() : ReadHostFacts(); }

// This and the getters below read the full set of facts on each call; the report reads them once
// and formats from that copy.
std::string ReportManager::getHostIP() {
  const auto addresses = hostFacts().addresses;
  return addresses.empty() ? "" : addresses.front();
}

std::string ReportManager::getOSVersion() { return hostFacts().osPrettyName; }

std::string ReportManager::getMemoryInfo() { return FormatMemory(hostFacts().memory); }

std::string ReportManager::getDiskInfo() { return FormatDisk(hostFacts().rootDisk); }

std::string ReportManager::getCPUInfo() { return FormatCPU(hostFacts()); }

Result<PublishedAddress> ParsePublishedAddress(const std::string& output) {
  // Trimming first matters: a trailing newline would otherwise make the last line empty.
  const std::string out = utils::TrimSpace(output);
  const std::string last = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  // The greedy host part runs up to the last colon, so IPv6 addresses split correctly: "[::]:3306"
  // gives "[::]" and "3306".
  static const std::regex addressAndPort(R"(^(.*):(\d+)$)");
  std::smatch m;
  if (!std::regex_match(last, m, addressAndPort)) return failf("unexpected port output: %s", out);
  std::string host = m[1].str();
  // The brackets belong to the address-and-port notation and not to the address: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Published on every address: loopback is one of them, and the one no
  // firewall stands in front of.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return PublishedAddress{host, m[2].str()};
}

Result<PublishedAddress> ReportManager::getMySQLAddress() {
  auto res = capture("docker-compose", {"port", "mysql", "3306"}, true);
  if (!res) return failWrap("failed to get MySQL port", res.error());
  // The run itself can succeed while the command exits with an error, so both are checked, here
  // and in the calls below.
  if (!res->Ok()) return failf("failed to get MySQL port: %s", res->StatusText());
  return ParsePublishedAddress(res->out);
}

Result<std::string> ReportManager::getMySQLPortFromDockerCompose(const report::DBCredentials&) {
  KV_ASSIGN_OR_RETURN(const PublishedAddress address, getMySQLAddress());
  return address.port;
}

Result<MySQLConnection> ReportManager::getMySQLConnection(const report::DBCredentials& creds) {
  if (utils::LookPath("docker-compose").empty()) return fail("docker-compose not found");
  // Asked once, before the attempts: the address is not looked up again between them.
  KV_ASSIGN_OR_RETURN(const PublishedAddress address, getMySQLAddress());
  unsigned int portNumber = 0;
  try {
    // The pattern lets through digits only, but a number too long for unsigned long still throws.
    portNumber = static_cast<unsigned int>(std::stoul(address.port));
  } catch (const std::exception&) {
    return failf("unexpected port output: %s", address.port);
  }

  // Each attempt asks for the container again, so one that was recreated meanwhile is found under
  // its new id. A container that is gone ends the wait at once, while an unhealthy one or a
  // refused connection costs an attempt. With the default pause, fifteen misses take at least 15
  // seconds.
  for (int attempt = 1; attempt <= kMySQLAttempts; ++attempt) {
    auto ps = capture("docker-compose", {"ps", "-q", "mysql"}, true);
    if (!ps || !ps->Ok() || utils::TrimSpace(ps->out).empty()) return fail("mysql container not running");

    auto health = capture("docker", {"inspect", "-f", "{{.State.Health.Status}}", utils::TrimSpace(ps->out)});
    // A failing inspect counts as not healthy yet and is tried again.
    if (health && health->Ok() && utils::TrimSpace(health->out) == "healthy") {
      if (auto conn = connectMySQL(creds, address.host, portNumber); conn) return conn;
    }
    if (!pause()) return fail("report abandoned");
  }
  return failf("failed to connect to MySQL after %d attempts", kMySQLAttempts);
}

Result<std::string> ReportManager::getMySQLServerVersion(const report::DBCredentials& creds) {
  KV_ASSIGN_OR_RETURN(MySQLConnection conn, getMySQLConnection(creds));
  auto version = queryColumn(conn.get(), "SELECT VERSION()", 0);
  // The error text lives in the connection, so it is formatted before conn closes on return.
  if (!version) return failf("failed to read the server version: %s", mysql_error(conn.get()));
  return *version;
}

std::string ReportManager::redDash() const { return out_->Paint(output::Stream::Out, output::Colour::Red, "-"); }

std::string ReportManager::getMySQLVersion(const report::DBCredentials& creds) {
  // Failures of whatever kind collapse into the dash; getMySQLServerVersion gives the cause. The
  // version and the plugin each open a connection of their own.
  return getMySQLServerVersion(creds).value_or(redDash());
}

std::string ReportManager::getMySQLPlugin(const report::DBCredentials& creds) {
  auto conn = getMySQLConnection(creds);
  if (!conn) return redDash();
  // Column 2, counted from zero, is the plugin. When root has an entry for more than one host, the
  // server picks which one is shown, as no order is asked for.
  return queryColumn(conn->get(), "SELECT Host, User, plugin FROM mysql.user WHERE User='root' LIMIT 1", 2)
      .value_or(redDash());
}

Result<MySQLConnection> connectMySQL(const report::DBCredentials& creds, const std::string& host, unsigned int port) {
  initMySQLOnce();
  // The handle is owned from here on, so each early return below closes it, connected or not.
  MySQLConnection db(mysql_init(nullptr), &mysql_close);
  if (!db) return fail("failed to create MySQL client");
  // A connection is opened for one query and closed at once; five seconds
  // bound both the connect and each read or write, so it never outlives them.
  const unsigned int limit = 5;
  // Options take effect at connect time, so they are set between mysql_init and
  // mysql_real_connect.
  mysql_options(db.get(), MYSQL_OPT_CONNECT_TIMEOUT, &limit);
  mysql_options(db.get(), MYSQL_OPT_READ_TIMEOUT, &limit);
  mysql_options(db.get(), MYSQL_OPT_WRITE_TIMEOUT, &limit);
  // A server must never be able to ask us for a local file.
  const unsigned int noLocalInfile = 0;
  mysql_options(db.get(), MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  // A null database name connects without selecting one; the queries made here name their tables
  // in full or need none.
  if (mysql_real_connect(db.get(), host.c_str(), creds.User.c_str(), creds.Password.c_str(),
                         creds.Database.empty() ? nullptr : creds.Database.c_str(), port, nullptr, 0) == nullptr) {
    return failf("failed to connect to MySQL: %s", mysql_error(db.get()));
  }
  if (mysql_ping(db.get()) != 0) return failf("failed to ping MySQL: %s", mysql_error(db.get()));
  return db;
}

}  // namespace kv::core
