// The docker-compose project kept in the working directory: build, start,
// stop, list, pass-through, and the scaffold's two rewrites of its file.
// Every run names the project's files as the project reader found them.
#include <dirent.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/core/compose.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/signals.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
namespace {

constexpr const char* kComposeProgram = "docker-compose";
constexpr const char* kAppDir = "./app";

constexpr std::string_view kPasswordAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kPasswordLength = 16;

Error processError(const Result<utils::ProcessResult>& result) {
  return result ? Error(result->StatusText()) : result.error();
}

// 16 characters, each uniform over the 62 of the alphabet: bytes from the
// kernel's secure source, those at or above 248 (= 4 * 62) thrown away so
// that the remainder carries no bias.
Result<std::string> generatePassword() {
  static_assert(kPasswordAlphabet.size() == 62);
  constexpr unsigned kLimit = 256 - 256 % kPasswordAlphabet.size();
  std::string password;
  password.reserve(kPasswordLength);
  unsigned char buf[32];
  while (password.size() < kPasswordLength) {
    const ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("getrandom"));
    }
    for (ssize_t i = 0; i < n && password.size() < kPasswordLength; ++i) {
      if (buf[i] < kLimit) password += kPasswordAlphabet[buf[i] % kPasswordAlphabet.size()];
    }
  }
  ::explicit_bzero(buf, sizeof buf);
  return password;
}

// Gives every line that is blanks followed by `key` the text `value` after
// the key, in place of whatever followed it. Lines keep their indentation.
std::string rewriteLines(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool lastLine = end == std::string_view::npos;
    if (lastLine) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    const size_t indent = line.find_first_not_of(" \t\r\f");
    if (indent != std::string_view::npos && line.substr(indent).starts_with(key)) {
      out.append(line.substr(0, indent + key.size()));
      out.append(value);
    } else {
      out.append(line);
    }
    if (!lastLine) out += '\n';
    pos = end + 1;
  }
  return out;
}

// Why a directory name cannot stand as the plain YAML value of the
// PROJECT_NAME item, or "" when it can.
std::string projectNameProblem(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const char next = i + 1 < name.size() ? name[i + 1] : '\0';
    if (c < 0x20 || c == 0x7f) return "a control character";
    if (c == '$') return "a dollar sign";
    if (c == ':' && (next == ' ' || next == '\t' || next == '\0')) return "a colon followed by a blank";
    if ((c == ' ' || c == '\t') && next == '#') return "a blank followed by '#'";
  }
  return "";
}

// The first directory of ./app in byte order of the names; symbolic links
// are not followed.
Result<std::optional<std::string>> firstSubdirectory() {
  DIR* dir = ::opendir(kAppDir);
  if (!dir) return std::unexpected(errnoError(fmt::format("open {}", kAppDir)));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(Error(fmt::format("readdir {}: {}", kAppDir, errnoText(err))));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st;
    const std::string path = fmt::format("{}/{}", kAppDir, name);
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return name;
  }
  return std::nullopt;
}

// How a child waited for on a thread of its own ended, so that the caller
// could stop waiting when the tool was interrupted.
struct BackgroundRun {
  Result<utils::ProcessResult> result = fail("not finished");
  int interruptedBy = 0;  // the signal that ended the wait, or 0
};

// Starts cmd and waits for its end or for an interrupt. An interrupted child
// is ended with SIGTERM and reaped before this returns: no thread and no
// child outlives the call.
BackgroundRun runInterruptibly(utils::ProcessRunner& runner, const utils::Command& cmd) {
  BackgroundRun run;
  const unsigned long since = utils::InterruptCount();
  auto started = runner.Start(cmd);
  if (!started) {
    run.result = std::unexpected(started.error());
    return run;
  }
  std::unique_ptr<utils::Child> child = std::move(*started);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    run.result = child->Wait();
    done.store(true, std::memory_order_release);
  });
  run.interruptedBy = utils::WaitUntilDoneOrInterrupted([&] { return done.load(std::memory_order_acquire); }, since);
  if (run.interruptedBy != 0 && !done.load(std::memory_order_acquire)) child->Kill(SIGTERM);
  waiter.join();
  return run;
}

}  // namespace

Status ComposeManager::BuildApp(const std::vector<std::string>& services) {
  logger_->Info("Building application...");
  KV_ASSIGN_OR_RETURN(const Project project, loadProject());
  utils::Command cmd{.program = kComposeProgram, .args = project.ComposeArgs()};
  cmd.args.insert(cmd.args.end(), {"build", "--no-cache"});
  cmd.args.insert(cmd.args.end(), services.begin(), services.end());

  const BackgroundRun run = runInterruptibly(runner_, cmd);
  if (run.interruptedBy != 0) {
    output::Process().Write(output::Stream::Out, "\nReceived interrupt signal. Stopping build process...\n");
    return failf("build interrupted by signal %d", run.interruptedBy);
  }
  if (!run.result || !run.result->Ok()) {
    logger_->Error(fmt::format("Build failed: {}", processError(run.result).message()));
    return failWrap("failed to build application", processError(run.result));
  }
  logger_->Info("Application built successfully");
  return {};
}

Status ComposeManager::RunApp(const std::vector<std::string>& services) {
  logger_->Info("Starting application...");
  KV_ASSIGN_OR_RETURN(const Project project, loadProject());
  KV_TRY_WRAP(runCompose(project, {"up", "-d"}, services), "failed to start application");
  logger_->Info("Application started successfully");
  return {};
}

Status ComposeManager::StopApp(const std::vector<std::string>& services) {
  KV_ASSIGN_OR_RETURN(const Project project, loadProject());
  logger_->Info("Stopping application...");
  if (services.empty()) {
    KV_TRY_WRAP(runCompose(project, {"down"}, {}), "failed to stop application");
  } else {
    // `down` takes no service names in docker-compose 1.x (it prints its help
    // and leaves everything running); `stop` then `rm` does the same for the
    // named services in every generation.
    KV_TRY_WRAP(runCompose(project, {"stop"}, services), "failed to stop application");
    KV_TRY_WRAP(runCompose(project, {"rm", "-f"}, services), "failed to stop application");
  }
  logger_->Info("Application stopped successfully");
  return {};
}

Status ComposeManager::StopAppIfAny() {
  // On a bare host (an uninstall, a Ctrl-C before anything ran) there is no
  // program or no project, and so nothing of it to stop.
  if (utils::LookPath(kComposeProgram).empty()) {
    logger_->Info("docker-compose not found, skipping application stop");
    return {};
  }
  if (auto project = loadProject(); !project) {
    logger_->Info("No application project to stop: " + project.error().message());
    return {};
  }
  return StopApp({});
}

Status ComposeManager::StopAppUntilGone(const std::vector<std::string>& services) {
  constexpr int kAttempts = 5;
  Status stopped;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    stopped = StopApp(services);
    if (utils::LookPath(kComposeProgram).empty()) return stopped;
    auto project = loadProject();
    if (!project) return stopped;
    std::vector<std::string> ps = project->ComposeArgs();
    ps.insert(ps.end(), {"ps", "-a", "-q"});
    ps.insert(ps.end(), services.begin(), services.end());
    auto left = runner_.Run({.program = kComposeProgram,
                             .args = ps,
                             .stdoutMode = utils::Output::Capture,
                             .stderrMode = utils::Output::Discard});
    if (left && left->Ok() && utils::TrimSpace(left->out).empty()) return stopped;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!stopped) return stopped;
  return failf("containers of the application were still there after %d attempts to stop it", kAttempts);
}

Status ComposeManager::ShowAppStatus(const std::vector<std::string>& services) {
  logger_->Info("Checking application status...");
  KV_ASSIGN_OR_RETURN(const Project project, loadProject());
  KV_TRY_WRAP(runCompose(project, {"ps"}, services), "failed to show application status");
  return {};
}

Status ComposeManager::ExecuteComposeCmd(const std::vector<std::string>& args) {
  if (args.empty()) return fail("no command specified");

  std::vector<std::string> argv = args;
  if (args[0] == "exec") {
    // Without a terminal of its own docker-compose exec would ask for one;
    // only an interactive or terminal option given first keeps it.
    const bool interactive = args.size() > 2 && (args[1] == "-it" || args[1] == "-i" || args[1] == "-t");
    // A caller's own -T stays single: docker-compose takes "exec -T -T ..."
    // as a command that does nothing and still succeeds.
    const bool alreadyPlain = args.size() > 1 && args[1] == "-T";
    if (!interactive && !alreadyPlain) {
      argv = {"exec", "-T"};
      argv.insert(argv.end(), args.begin() + 1, args.end());
    }
  }
  logger_->Info(fmt::format("Executing docker-compose {}", fmt::join(argv, " ")));
  // On the project when there is one; without one the words go as they are
  // (`compose version`, `compose --help`), and docker-compose says the rest.
  std::vector<std::string> full;
  if (auto project = loadProject()) full = project->ComposeArgs();
  full.insert(full.end(), argv.begin(), argv.end());

  utils::Command cmd{.program = kComposeProgram, .args = full};
  cmd.stdinMode = utils::Input::Terminal;
  if (args[0] == "logs" && args.size() >= 2 && args[1] == "-f") return followCompose(cmd);

  auto result = runner_.Run(cmd);
  if (!result || !result->Ok()) return failWrap("failed to execute docker-compose command", processError(result));
  return {};
}

Status ComposeManager::followCompose(const utils::Command& cmd) {
  const BackgroundRun run = runInterruptibly(runner_, cmd);
  // A followed log never ends by itself: an interrupt is its normal end.
  if (run.interruptedBy != 0) return {};
  const auto& result = run.result;
  // 130: docker-compose ended by the terminal's Ctrl-C, which is how a
  // followed log is meant to stop.
  if (result && (result->Ok() || (result->termSignal == 0 && result->exitCode == 130))) return {};
  return failWrap("failed to execute docker-compose command", processError(result));
}

Status ComposeManager::UpdateProjectName() {
  KV_ASSIGN_OR_RETURN(const Project project, loadProject());
  const std::string file = project.Files().front();
  auto text = utils::ReadFile(file);
  if (!text) return failWrap("failed to read " + file, text.error());
  // Only the scaffold names its project in its file; a project of the
  // operator's own is built as it is.
  if (text->find("- PROJECT_NAME=") == std::string::npos) return {};
  struct stat st;
  if (::stat(kAppDir, &st) != 0 && errno == ENOENT) return fail("app directory does not exist");
  auto subdir = firstSubdirectory();
  if (!subdir) return failWrap("failed to read app directory", subdir.error());
  if (!*subdir) return fail("no subdirectory found in app directory");
  const std::string& name = **subdir;
  if (auto problem = projectNameProblem(name); !problem.empty()) {
    return failf("project directory name in app/ cannot be written into %s: it contains %s",
                 std::filesystem::path(file).filename().string(), problem);
  }
  KV_TRY_WRAP(writeComposeFile(file, rewriteLines(*text, "- PROJECT_NAME=", name)), "failed to update " + file);
  logger_->Info(fmt::format("Updated PROJECT_NAME to: {}", name));
  return {};
}

Status ComposeManager::UpdateMySQLPassword() {
  KV_ASSIGN_OR_RETURN(const Project project, loadProject());
  const std::string file = project.Files().front();
  auto text = utils::ReadFile(file);
  if (!text) return failWrap("failed to read " + file, text.error());
  if (text->find("MYSQL_ROOT_PASSWORD:") == std::string::npos) {
    return failf("%s has no MYSQL_ROOT_PASSWORD line of the scaffold's to write a new password into", file);
  }
  auto password = generatePassword();
  if (!password) return failWrap("failed to generate password", password.error());

  std::string updated = rewriteLines(*text, "MYSQL_ROOT_PASSWORD:", fmt::format(" \"{}\"", *password));
  updated = rewriteLines(updated, "- DB_PASSWORD=", fmt::format("\"{}\"", *password));
  const Status written = writeComposeFile(file, updated);
  ::explicit_bzero(password->data(), password->size());
  ::explicit_bzero(updated.data(), updated.size());
  ::explicit_bzero(text->data(), text->size());
  KV_TRY_WRAP(written, "failed to update " + file);
  logger_->Info("Generated a new DB_PASSWORD and wrote it to " + file);
  return {};
}

Result<Project> ComposeManager::loadProject() {
  auto project = Project::Load({.files = config_.App.ComposeFiles, .databases = config_.App.Databases});
  if (project) {
    for (const auto& warning : project->Warnings()) logger_->Warn(warning);
  }
  return project;
}

Status ComposeManager::runCompose(const Project& project, const std::vector<std::string>& args,
                                  const std::vector<std::string>& services) {
  std::vector<std::string> argv = project.ComposeArgs();
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), services.begin(), services.end());
  utils::Command cmd{.program = kComposeProgram, .args = std::move(argv)};
  auto result = runner_.Run(cmd);
  if (!result || !result->Ok()) return std::unexpected(processError(result));
  return {};
}

Status ComposeManager::writeComposeFile(const std::string& file, const std::string& text) {
  // Through a temporary file and a rename: a crash leaves the old file or the
  // new one, never a half-written project. A symbolic link is kept and the
  // file it names is the one replaced.
  std::string target = file;
  if (char* resolved = ::realpath(file.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  // It carries the database root password: owner only, whatever mode an
  // older version left it with.
  return utils::WriteFileAtomic(target, text, 0600);
}

}  // namespace kv::core
