#include "internal/core/app_create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "internal/core/app_templates.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/temp.hpp"

namespace kv::core {
namespace {

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p: the missing parents get 0755 and the folder itself `mode`
// (less the umask either way), so an open log folder never opens its parents.
Status makeDirs(const std::string& path, mode_t mode) {
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), next == path.size() ? mode : 0755) == 0) continue;
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(fmt::format("mkdir {}: {}", prefix, errnoText(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

std::string parentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string trimmed(std::string text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!text.empty() && isSpace(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  return text.substr(start);
}

// "exit status N", with the program's own words when it said any.
Error exitError(const utils::ProcessResult& result) {
  const std::string said = trimmed(result.err.empty() ? result.out : result.err);
  return Error(said.empty() ? result.StatusText() : result.StatusText() + ": " + said);
}

// A private temporary file that is removed when the holder goes away.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status create(const std::string& pattern) {
    std::string name = utils::TempRoot() + "/" + pattern + "XXXXXX";
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) return std::unexpected(errnoError("open " + name));
    path_ = name;
    return {};
  }

  Status write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errnoError("write " + path_));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(errnoError("close " + path_));
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

void warnOnTerminal(const std::string& text) {
  output::Output& out = output::Process();
  out.Write(output::Stream::Err, out.Paint(output::Stream::Err, output::Colour::Yellow, "Warning: " + text) + "\n");
}

}  // namespace

AppCreator::AppCreator(std::shared_ptr<logger::Logger> logger, std::map<std::string, std::string> archMapping,
                       const config::Config& config, utils::ProcessRunner& runner)
    : logger_(std::move(logger)), archMapping_(std::move(archMapping)), config_(config), runner_(runner) {}

Status AppCreator::InitApp() {
  if (auto s = checkAndAddCronJob(); !s) return failf("failed to setup cron job: %s", s.error().message());
  KV_TRY(createLogDirs());
  KV_TRY(createDirs());

  KV_ASSIGN_OR_RETURN(const std::string arch, imageArch());
  // Checked before any file is written, and only when the password will be
  // written at all: an existing docker-compose.yml is left as it is.
  if (!pathExists("docker-compose.yml")) {
    if (auto problem = dbPasswordProblem(config_.App.DBPassword); !problem.empty()) {
      return failf("db_password in configs/config.yaml cannot be written into docker-compose.yml: it contains %s",
                   problem);
    }
  }
  KV_ASSIGN_OR_RETURN(const auto files, AppTextFiles(arch, config_.App.DBPassword, config_.RegistryAddress()));

  for (const auto& file : files) KV_TRY(writeFileIfMissing(file.path, file.text));
  KV_TRY(copyTLSFileIfMissing("docker/nginx/ssl/private.pem", "tls_key_file", config_.App.TLSKeyFile));
  KV_TRY(copyTLSFileIfMissing("docker/nginx/ssl/public.pem", "tls_cert_file", config_.App.TLSCertFile));

  // The script just written (or kept) is the one made executable; the cron
  // line names it by its production path, which this matches when the tool
  // runs in its home folder.
  if (::chmod(std::string(kLogrotateScript).c_str(), 0755) != 0) {
    const Error cause = errnoError(fmt::format("chmod {}", kLogrotateScript));
    return failf("failed to chmod logrotate app logs %s: %s", "logrotate_app.sh", cause.message());
  }

  logger_->Info("Application initialization completed successfully");
  return {};
}

Status AppCreator::createLogDirs() {
  for (const std::string dir : {"docker/nginx/logs", "docker/app/logs"}) {
    if (auto s = makeDirs(dir, 0777); !s) {
      return failf("failed to create logs directory %s: %s", dir, s.error().message());
    }
    // Containers write here under their own users, whatever our umask is.
    if (::chmod(dir.c_str(), 0777) != 0) {
      return failf("failed to chmod logs directory %s: %s", dir, errnoError("chmod " + dir).message());
    }
    logger_->Info(fmt::format("Created logs directory with 777 permission: {}", dir));
  }
  return {};
}

Status AppCreator::createDirs() {
  for (const std::string dir : {"docker/mysql", "docker/nginx/conf.d", "docker/nginx/ssl", "scripts"}) {
    if (auto s = makeDirs(dir, 0755); !s) {
      return failf("failed to create directory %s: %s", dir, s.error().message());
    }
    logger_->Info(fmt::format("Created directory: {}", dir));
  }
  return {};
}

Result<std::string> AppCreator::imageArch() const {
  std::string arch = config::kArchFolder;
  if (auto it = archMapping_.find(arch); it != archMapping_.end()) arch = it->second;
  if (arch != "amd64" && arch != "arm64") return failf("unsupported architecture: %s", arch);
  return arch;
}

Status AppCreator::writeFileIfMissing(const std::string& path, const std::string& text) {
  if (pathExists(path)) {
    logger_->Info(fmt::format("File already exists, skipping: {}", path));
    return {};
  }
  if (const std::string dir = parentDir(path); !dir.empty()) {
    if (auto s = makeDirs(dir, 0755); !s) return failf("failed to create directory %s: %s", dir, s.error().message());
  }
  // docker-compose.yml carries the database root password: owner only.
  const unsigned mode = path == "docker-compose.yml" ? 0600 : 0644;
  if (auto s = utils::WriteFileAtomic(path, text, mode); !s) {
    return failf("failed to create file %s: %s", path, s.error().message());
  }
  logger_->Info(fmt::format("Created file: {}", path));
  return {};
}

Status AppCreator::copyTLSFileIfMissing(const std::string& path, const std::string& setting,
                                        const std::string& source) {
  if (pathExists(path)) {
    logger_->Info(fmt::format("File already exists, skipping: {}", path));
    return {};
  }
  // No key or certificate is built in: without the operator's file the
  // HTTPS server cannot start, so say plainly which setting to fill in.
  std::string problem;
  std::string data;
  if (source.empty()) {
    problem = fmt::format("{} is empty in configs/config.yaml", setting);
  } else if (auto read = utils::ReadFile(source); !read) {
    problem = fmt::format("cannot read {} ({}): {}", setting, source, read.error().message());
  } else {
    data = std::move(*read);
  }
  if (!problem.empty()) {
    const std::string text = fmt::format(
        "{}; {} was not written. Set {} in the app section of configs/config.yaml to a readable "
        "PEM file and run app create again.",
        problem, path, setting);
    logger_->Warn(text);
    warnOnTerminal(text);
    return {};
  }
  return writeFileIfMissing(path, data);
}

Status AppCreator::checkAndAddCronJob() {
  KV_ASSIGN_OR_RETURN(const std::string table, readCrontab());
  if (table.find(kLogrotateCronLine) != std::string::npos) {
    logger_->Info("Logrotate cron job already exists");
    return {};
  }
  KV_TRY(installCrontab(table));
  addedCronLine_ = true;
  logger_->Info("Added logrotate cron job successfully");
  return {};
}

Result<std::string> AppCreator::readCrontab() {
  utils::Command cmd{.program = "crontab", .args = {"-l"}};
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Capture;
  auto result = runner_.Run(cmd);
  if (result && result->Ok()) return std::move(result->out);

  const Error cause = result ? exitError(*result) : result.error();
  logger_->Info("checkAndAddCronJob", {{"error", cause.message()}});
  // Only crontab's own "no crontab for <user>" means an empty table. Any
  // other failure leaves the table unknown, and writing one line over it
  // would throw the operator's jobs away.
  if (result && result->exitCode == 1 && result->err.find("no crontab for ") != std::string::npos) return "";
  return failf("failed to check crontab: %s", cause.message());
}

Status AppCreator::installCrontab(const std::string& current) {
  std::string table = current;
  // A last line without its newline would otherwise run into ours.
  if (!table.empty() && table.back() != '\n') table += '\n';
  return writeCrontab(table + fmt::format("{}\n", kLogrotateCronLine));
}

Status AppCreator::RemoveCronJob() {
  KV_ASSIGN_OR_RETURN(const std::string table, readCrontab());
  std::string kept;
  bool found = false;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    if (line == kLogrotateCronLine) {
      found = true;
      continue;
    }
    kept += line + "\n";
  }
  if (!found) return {};
  if (kept.empty()) {
    // The table was ours alone: the user is left with none, as before.
    utils::Command remove{.program = "crontab", .args = {"-r"}};
    remove.stdoutMode = utils::Output::Capture;
    remove.stderrMode = utils::Output::Capture;
    KV_TRY_WRAP(utils::RunChecked(runner_, remove), "failed to remove the log rotation line");
    return {};
  }
  KV_TRY_WRAP(writeCrontab(kept), "failed to remove the log rotation line");
  logger_->Info("Removed the log rotation line from the crontab");
  return {};
}

Status AppCreator::writeCrontab(const std::string& table) {
  TempFile tmp;
  if (auto s = tmp.create("crontab-"); !s) return failf("failed to create temporary file: %s", s.error().message());
  if (auto s = tmp.write(table); !s) return failf("failed to write new cron job: %s", s.error().message());
  if (auto s = tmp.close(); !s) return failf("failed to write new cron job: %s", s.error().message());

  utils::Command cmd{.program = "crontab", .args = {tmp.path()}};
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Capture;
  auto result = runner_.Run(cmd);
  if (!result) return failf("failed to install new crontab: %s", result.error().message());
  if (!result->Ok()) return failf("failed to install new crontab: %s", exitError(*result).message());
  return {};
}

}  // namespace kv::core
