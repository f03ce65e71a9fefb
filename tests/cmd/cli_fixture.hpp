// The executable as an operator runs it: each test in an empty working
// folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/utils/process.hpp"
#include "tests/support/own_program.hpp"

namespace kv::testing {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in the buffer it is given, so the name needs a writable
    // string of its own.
    std::string tmpl = (fs::temp_directory_path() / "kv-cli-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const char* build = std::getenv("KV_BUILD_DIR");
    exe_ = (fs::path(build ? build : ".") / "korvanta").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    // The tool starts in dir_, so a relative path such as configs/config.yaml lands in this test's
    // folder. The two streams are captured apart, so a test can tell output from errors.
    auto r = utils::DefaultRunner().Run(OwnProgram({.program = exe_,
                                                    .args = std::move(args),
                                                    .stdoutMode = utils::Output::Capture,
                                                    .stderrMode = utils::Output::Capture,
                                                    .workDir = dir_.string(),
                                                    .extraEnv = std::move(env)}));
    EXPECT_TRUE(r);
    return {r->exitCode, r->out, r->err};
  }
  void writeConfig(const std::string& text) {
    fs::create_directories(dir_ / "configs");
    // The stream is a temporary that closes at the end of the statement, so the text is complete
    // before a later run reads it.
    std::ofstream(dir_ / "configs" / "config.yaml") << text;
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // PATH with a docker-compose first that writes its arguments, one a line,
  // to dir_/argv and does nothing else.
  std::pair<std::string, std::string> recordingCompose() {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // printf repeats its format for each argument, so an argument with a space in it still takes
    // one line. The > empties argv first, so the file holds the last call alone.
    std::ofstream(bin / "docker-compose") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" << (dir_ / "argv").string() << "'\n";
    fs::permissions(bin / "docker-compose", fs::perms(0755));
    const char* path = std::getenv("PATH");
    // The first match on PATH wins, so the recorder hides an installed docker-compose while other
    // programs are still found.
    return {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")};
  }

  fs::path dir_;
  std::string exe_;
};

}  // namespace kv::testing
