// Running the built tool as an operator does, from a working folder with the
// offline bundle beside it, for the tests that drive whole sessions inside
// the test sandbox.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/utils/process.hpp"
#include "tests/support/servers.hpp"

namespace kv::testsupport::session {

namespace fs = std::filesystem;
using kv::utils::Output;

struct Outcome {
  int status = -1;
  int signal = 0;
  std::string output;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The last full screen the progress display drew.
inline std::string lastScreen(const std::string& output) {
  auto pos = output.rfind("\x1b[H\x1b[J");
  return pos == std::string::npos ? output : output.substr(pos);
}

inline int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

inline Outcome run(const std::string& program, std::vector<std::string> args, const std::string& workDir = "") {
  auto r = kv::utils::DefaultRunner().Run({.program = program,
                                           .args = std::move(args),
                                           .stdoutMode = Output::Capture,
                                           .stderrMode = Output::Merge,
                                           .workDir = workDir});
  if (!r) return {-1, 0, r.error().message()};
  return {r->exitCode, r->termSignal, r->out};
}

// A working folder beside the tool, with the bundle's files linked in; `omit`
// leaves some out, and `emptyImages` gives an images folder with nothing in it.
class WorkDir {
 public:
  explicit WorkDir(const std::string& name, std::vector<std::string> omit = {}, bool emptyImages = false)
      : path_("/tmp/" + name) {
    fs::remove_all(path_);
    fs::create_directories(path_ / "x86_64");
    fs::copy_file(fs::path(kv::testsupport::BuildDir()) / "korvanta", path_ / "korvanta");
    linkBundle(omit, emptyImages);
  }

  void linkBundle(const std::vector<std::string>& omit, bool emptyImages) {
    for (const char* f : {"docker-28.0.0.tgz", "docker-compose", "registry", "jq", "images"}) {
      fs::path target = path_ / "x86_64" / f;
      fs::remove_all(target);
      if (std::find(omit.begin(), omit.end(), f) != omit.end()) continue;
      if (emptyImages && std::string(f) == "images") {
        fs::create_directory(target);
        continue;
      }
      fs::create_symlink(fs::path(kv::testsupport::BundleArchDir()) / f, target);
    }
  }

  // Started and left running, its output discarded, for a test that signals
  // or kills it at a point of its choosing.
  kv::Result<std::unique_ptr<kv::utils::Child>> start(std::vector<std::string> args) const {
    return kv::utils::DefaultRunner().Start({.program = (path_ / "korvanta").string(),
                                             .args = std::move(args),
                                             .stdoutMode = Output::Discard,
                                             .stderrMode = Output::Discard,
                                             .workDir = path_.string()});
  }

  // With the full-screen display the tests read, although the output is a pipe.
  Outcome korvanta(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--progress", "screen"});
    return run((path_ / "korvanta").string(), args, path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline const char* const kInstalledFiles[] = {
    "/usr/local/bin/docker",
    "/usr/local/bin/dockerd",
    "/usr/local/bin/docker-compose",
    "/usr/local/bin/registry",
    "/usr/local/bin/jq",
    "/etc/docker/daemon.json",
    "/etc/systemd/system/docker.service",
    "/etc/systemd/system/registry.service",
    "/etc/docker/registry/config.yml",
};

// The run's standard output, which must be one JSON document that the named
// schema in docs/ accepts; the exit status must be wantStatus.
inline nlohmann::json jsonOf(WorkDir& work, const std::vector<std::string>& args, int wantStatus, const char* schema) {
  auto r = kv::utils::DefaultRunner().Run({.program = (work.path() / "korvanta").string(),
                                           .args = args,
                                           .stdoutMode = Output::Capture,
                                           .stderrMode = Output::Discard,
                                           .workDir = work.path().string()});
  EXPECT_TRUE(r);
  if (!r) return nlohmann::json();
  EXPECT_EQ(r->exitCode, wantStatus) << r->out;
  std::ofstream(work.path() / "out.json") << r->out;
  Outcome valid =
      run("python3", {(fs::path(SourceDir()) / "tests/support/validate_json.py").string(),
                      (work.path() / "out.json").string(), (fs::path(SourceDir()) / "docs" / schema).string()});
  EXPECT_EQ(valid.status, 0) << valid.output << r->out;
  return nlohmann::json::parse(r->out, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kv::testsupport::session
