/*
 * Writes small YAML files into a temporary folder, loads them and checks the resulting record or
 * the exact refusal. Loading goes through stages that the tests tell apart by the start of the
 * message: reading the file, decoding its values, and validating them once defaults are filled in.
 * The generated default file is held against the same record, so the written defaults and the
 * built-in ones cannot drift apart. Tables of cases share one fixture, whose write replaces the
 * previous file, so no case sees the settings of another.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace kv::config;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-config-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes to the same name each time and returns the path, so a call can be passed straight to
  // Load. The temporary stream is closed before the return, so Load finds the whole text.
  std::string write(const std::string& yaml) {
    std::string p = (dir_ / "config.yaml").string();
    std::ofstream(p) << yaml;
    return p;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path dir_;
};

}  // namespace

TEST_F(ConfigTest, GeneratedFileHoldsTheDefaultKeysInOrderAndLoadsAsDefaults) {
  fs::path p = dir_ / "configs" / "config.yaml";
  // The configs folder does not exist yet, so this also shows that the parent folder is created.
  ASSERT_TRUE(GenerateDefaultConfig(p.string()));
  const std::string written = read(p);
  std::string keys, comments;
  std::istringstream lines(written);
  // Splits the file in two: lines whose first character after the spaces is # go to comments, the
  // rest to keys. The test for npos comes first because a line of nothing but spaces has no such
  // character to index.
  for (std::string line; std::getline(lines, line);) {
    (line.find_first_not_of(' ') != std::string::npos && line[line.find_first_not_of(' ')] == '#' ? comments : keys) +=
        line + "\n";
  }
  // The sections, and the keys within each one, stand in alphabetical order with an indent of four
  // spaces. A new default that is written to the file has to be added here in its place.
  EXPECT_EQ(keys,
            "docker:\n"
            "    bin_root: /usr/local/bin\n"
            "    config_path: /etc/docker\n"
            "    data_root: /data/docker\n"
            "    insecure_registry: 127.0.0.1:5000\n"
            "    registry_mirror: https://mirror.registry.example.com\n"
            "    systemd_service: docker\n"
            "    version: 28.0.0\n"
            "download:\n"
            "    base_url: https://mirror.korvanta.example.com/pellomar/x86_64\n"
            "    images:\n"
            "        - node-base#20-alpine\n"
            "        - nginx#1.26-alpine\n"
            "        - mysql#8.0.37\n"
            "        - node#20-alpine\n"
            "    images_path: images\n"
            "log:\n"
            "    format: text\n"
            "    level: info\n"
            "    output: both\n"
            "registry:\n"
            "    bin_path: /usr/local/bin\n"
            "    config_path: /etc/docker/registry\n"
            "    data_path: /data/docker-registry\n"
            "    port: 5000\n"
            "    systemd_service: registry\n"
            "system:\n"
            "    optional_deps:\n"
            "        - vim\n"
            "    required_deps:\n"
            "        - tar\n"
            "        - unzip\n"
            "        - git\n"
            "        - wget\n"
            "        - curl\n");
  // A note above each section, and the keys an online install needs, ready
  // to be uncommented.
  EXPECT_EQ(std::count(comments.begin(), comments.end(), '\n'), 5 + 2 + 2 + 4) << comments;
  // The full stop and line feed before the name show that a note, ending as a sentence, stands
  // directly above each section.
  for (const char* section : {"docker:", "download:", "log:", "registry:", "system:"})
    EXPECT_NE(written.find(std::string(".\n") + section + "\n"), std::string::npos) << section << "\n" << written;
  // Removes the comment signs as an operator would. The first pair turns four spaces, # and five
  // spaces into eight spaces, the depth of an entry under checksums. No replacement contains a #,
  // so searching on from the same position cannot match again and the inner loop ends.
  std::string uncommented = written;
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"    #     ", "        "},
                                                        {"    # checksums:", "    checksums:"},
                                                        {"    # download_url:", "    download_url:"}}) {
    for (auto at = uncommented.find(from); at != std::string::npos; at = uncommented.find(from, at))
      uncommented.replace(at, from.size(), to);
  }
  // Loading the result proves that the commented lines are valid settings at the right depth. It
  // is written to config.yaml directly in dir_, so the generated file in configs stays untouched
  // for the checks further down.
  auto online = Load(write(uncommented));
  ASSERT_TRUE(online) << online.error().message() << "\n" << uncommented;
  EXPECT_EQ(online->Download.Checksums.size(), 4u);
  // The archive name carries the default docker.version, 28.0.0, so raising that default means
  // changing the commented checksums with it.
  EXPECT_EQ(online->Download.Checksums.count(std::string(kArchFolder) + "/docker-28.0.0.tgz"), 1u);
  EXPECT_EQ(online->Registry.DownloadURL, kDefaultDownloadURL);

  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may read or
  // write the file, while the folder around it stays open for listing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // passwords live here
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto c = Load(p.string());
  ASSERT_TRUE(c) << c.error().message();
  // None of the values from here to KeepMin is in the generated file, apart from the comment that
  // offers download_url, so they show what Load fills in for absent keys.
  EXPECT_EQ(c->Registry.Version, "2.8.3");
  EXPECT_EQ(c->Registry.ServicePath, "/etc/systemd/system/registry.service");
  EXPECT_EQ(c->Registry.DownloadURL, kDefaultDownloadURL);
  EXPECT_EQ(c->Backup.Path, "backups");
  EXPECT_EQ(c->Backup.RetentionDays, 7);
  EXPECT_EQ(c->Backup.KeepMin, 3);
  EXPECT_EQ(c->GetImages().size(), 4u);
  // The comparison of whole records catches a default that differs between the generator and
  // setDefaultConfig, even in a field that has no check of its own above.
  Config defaults;
  setDefaultConfig(defaults);
  EXPECT_TRUE(*c == defaults);
  // The written log section keeps the logger as it always was.
  EXPECT_EQ(c->LoggerSettings(), kv::logger::Settings{});
}

TEST_F(ConfigTest, ValidationAndDecodingCases) {
  struct Case {
    const char* name;
    const char* yaml;
    // Compared as a prefix, so a message may go on to name the key and its value;
    // EachRefusedValueNamesItsKey checks those endings. In the YAML texts "\\n" reaches the parser
    // as the escape \n, which YAML turns into a real line feed, and the message prints it escaped
    // again. The large numbers are chosen for their size: 4294967296 is 2 to the 32nd and becomes
    // 0 in 32 bits, and 999999 days are about 8.6e19 nanoseconds, more than a signed 64-bit count
    // holds.
    const char* wantError;  // nullptr: loads
  } cases[] = {
      {"port too high", "registry:\n  port: 70000\n",
       "config validation failed: invalid registry configuration: invalid registry port"},
      {"port negative", "registry:\n  port: -1\n",
       "config validation failed: invalid registry configuration: invalid registry port"},
      {"port letters", "registry:\n  port: abc\n", "failed to unmarshal config: "},
      {"retention negative", "backup:\n  retention_days: -1\n",
       "config validation failed: invalid backup configuration: backup retention days must be non-negative"},
      {"keep_min negative", "backup:\n  keep_min: -2\n",
       "config validation failed: invalid backup configuration: backup keep_min must be non-negative"},
      {"one release kept", "app:\n  keep_releases: 1\n",
       "config validation failed: invalid app configuration: app keep_releases must be at least 2: the current release "
       "and the one before it"},
      {"no health time", "app:\n  health_timeout: -5\n",
       "config validation failed: invalid app configuration: app health_timeout must be at least 1 second"},
      // Numbers that would wrap once used as a time or a narrower count.
      {"retention for ever", "backup:\n  retention_days: 999999\n",
       "config validation failed: invalid backup configuration: backup.retention_days: 999999 is not between 0 and "
       "36500"},
      {"keep_min past any folder", "backup:\n  keep_min: 9223372036854775807\n",
       "config validation failed: invalid backup configuration: backup.keep_min: 9223372036854775807 is not between 0 "
       "and 100000"},
      {"releases past 32 bits", "app:\n  keep_releases: 4294967296\n",
       "config validation failed: invalid app configuration: app.keep_releases: 4294967296 is not between 2 and 1000"},
      {"a gate of years", "app:\n  health_timeout: 100000000\n",
       "config validation failed: invalid app configuration: app.health_timeout: 100000000 is not between 1 and "
       "86400"},
      // A path that reaches a root unit's command line cannot add a line to it.
      {"a line feed in a unit's path", "registry:\n  config_path: \"/etc/reg\\nExecStartPre=/bin/sh\"\n",
       "config validation failed: invalid registry configuration: registry.config_path: "
       "\"/etc/reg\\nExecStartPre=/bin/sh\" holds a control character"},
      {"a quote in a unit's path", "docker:\n  bin_root: \"/opt/a\\\"b\"\n",
       "config validation failed: invalid docker configuration: docker.bin_root: \"/opt/a\\\"b\" holds a quote or a "
       "backslash"},
      {"a tab in the backup folder", "backup:\n  path: \"/srv/b\\tx\"\n",
       "config validation failed: invalid backup configuration: backup.path: \"/srv/b\\tx\" holds a control "
       "character"},
      {"health URL not HTTP", "app:\n  health_url: ftp://127.0.0.1/health\n",
       "config validation failed: invalid app configuration: app health_url must be an http:// or https:// URL"},
      {"empty required deps", "system:\n  required_deps: []\n",
       "config validation failed: invalid system configuration: at least one required dependency must be specified"},
      {"relative data root", "docker:\n  data_root: relative/dir\n",
       "config validation failed: invalid docker configuration: docker data root must be an absolute path"},
      {"relative bin root", "docker:\n  bin_root: bin\n",
       "config validation failed: invalid docker configuration: docker binary root must be an absolute path"},
      {"relative registry data", "registry:\n  data_path: data\n",
       "config validation failed: invalid registry configuration: registry data path must be an absolute path"},
      {"relative registry bin", "registry:\n  bin_path: bin\n",
       "config validation failed: invalid registry configuration: registry binary path must be an absolute path"},
      {"relative registry config", "registry:\n  config_path: etc\n",
       "config validation failed: invalid registry configuration: registry config path must be an absolute path"},
      {"relative service path", "registry:\n  service_path: unit\n",
       "config validation failed: invalid registry configuration: registry service path must be an absolute path"},
      {"upper-case level", "log:\n  level: INFO\n",
       "config validation failed: invalid log configuration: invalid log level"},
      {"yaml format", "log:\n  format: yaml\n",
       "config validation failed: invalid log configuration: invalid log format"},
      {"not yaml", "docker: [unclosed\n", "failed to read config file: "},
      {"known output", "log:\n  output: file\n", nullptr},
  };
  // Each text sets a single value and leaves the rest to the defaults, so a refusal can only come
  // from that value.
  for (const auto& c : cases) {
    auto got = Load(write(c.yaml));
    if (c.wantError == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.wantError, 0), 0u) << c.name << ": " << got.error().message();
  }
}

TEST_F(ConfigTest, DefaultsAndLenientValues) {
  // Section and key names match in any letter case, and a quoted number is still read as a number.
  // A single string given for a list is split at the commas, so a,b becomes two entries. Unknown
  // keys are passed over.
  auto c =
      Load(write("Registry:\n"
                 "  Port: \"6000\"\n"
                 "backup:\n"
                 "  retention_days: 0\n"
                 "system:\n"
                 "  required_deps: a,b\n"
                 "  optional_deps: ~\n"
                 "download:\n"
                 "  images: []\n"
                 "  checksums:\n"
                 "    x86_64/docker-compose: ABCDEF\n"
                 "docker:\n"
                 "  data_root: \"\"\n"
                 "  unknown_key: ignored\n"
                 "app:\n"
                 "  db_password: s3cret\n"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Registry.Port, 6000);
  // A retention of 0 counts as not set and gives the default of 7. A registry port of 0 is treated
  // differently: it is refused, as a later test shows.
  EXPECT_EQ(c->Backup.RetentionDays, 7);
  EXPECT_EQ(c->GetRequiredDeps(), (std::vector<std::string>{"a", "b"}));
  // A null value counts as absent, so the default list returns.
  EXPECT_EQ(c->GetOptionalDeps(), (std::vector<std::string>{"vim"}));
  // An empty list is a choice of its own and stays empty, so an operator can ask for no images at
  // all. For required_deps the same choice is refused by validation.
  EXPECT_TRUE(c->GetImages().empty());
  EXPECT_EQ(c->Download.Checksums.at("x86_64/docker-compose"), "ABCDEF");
  // An empty string falls back to the default path and does not fail as a relative one.
  EXPECT_EQ(c->Docker.DataRoot, "/data/docker");
  EXPECT_EQ(c->App.DBPassword, "s3cret");

  auto nullPort = Load(write("registry:\n  port: ~\n"));
  ASSERT_TRUE(nullPort);
  EXPECT_EQ(nullPort->Registry.Port, 5000);
  auto missing = Load(write("{}\n"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->GetRequiredDeps().size(), 5u);
  EXPECT_EQ(missing->GetImages().size(), 4u);
}

// Load neither creates a missing file nor falls back to the defaults; the caller has to generate
// one first.
TEST_F(ConfigTest, MissingFileFailsToRead) {
  auto got = Load((dir_ / "absent.yaml").string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("failed to read config file: ", 0), 0u);
}

TEST_F(ConfigTest, HostileFilesFailWithAClearErrorAndBoundedWork) {
  const fs::path folder = dir_ / "folder.yaml";
  fs::create_directory(folder);
  const fs::path fifo = dir_ / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: a blocking read would hang
  const fs::path big = dir_ / "big.yaml";
  {
    std::ofstream out(big);
    out << "registry:\n  port: 5000\n";
    out << "# " << std::string((1 << 20) + 1, 'x') << "\n";
  }
  // Nine levels of nine aliases: a billion leaves once expanded.
  std::string bomb = "a: &a [\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\"]\n";
  // Each level refers nine times to the one before it: b is &b [*a,*a,...] and so on up to j.
  // Expanded, j would hold 9 to the 10th, about 3.5 billion strings, yet the file has only a few
  // hundred bytes and passes the size limit. It must therefore be refused for using aliases,
  // before anything expands them.
  for (char level = 'b'; level <= 'j'; ++level) {
    std::string prev(1, static_cast<char>(level - 1));
    bomb += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ",*" : "*") + prev;
    bomb += "]\n";
  }
  const fs::path aliases = dir_ / "aliases.yaml";
  std::ofstream(aliases) << bomb;

  struct Case {
    fs::path path;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {folder, folder.string() + " is not a regular file"},
           {fifo, fifo.string() + " is not a regular file"},
           {big, big.string() + " is larger than 1048576 bytes"},
           {aliases, "aliases (*name) are not allowed in the configuration"},
       }) {
    auto got = Load(c.path.string());
    ASSERT_FALSE(got) << c.path;
    // All four count as failures to read, so they stop before any value is decoded. The second
    // check then looks for the particular reason.
    EXPECT_EQ(got.error().message().rfind("failed to read config file: ", 0), 0u) << got.error().message();
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
}

TEST_F(ConfigTest, ValidateFillsDefaultsFirst) {
  Config c;
  // Validate fills an empty record with defaults and then checks it, so a record built in code
  // needs no file. validateConfig, used below, checks the record as it stands and puts nothing
  // back.
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.GetDockerVersion(), "28.0.0");
  EXPECT_EQ(c.GetRegistryPort(), 5000);
  EXPECT_EQ(c.GetBackupPath(), "backups");
  EXPECT_EQ(c.GetLogLevel(), "info");
  c.Docker.SystemdService.clear();  // only defaults fill it, so only a record can hold it empty
  auto empty = validateConfig(c);
  ASSERT_FALSE(empty);
  // Called directly, validateConfig reports without the "config validation failed: " that the
  // errors of Load begin with.
  EXPECT_EQ(empty.error().message(),
            "invalid docker configuration: docker.systemd_service is empty: it must name a systemd unit");
  // The unit name is put back so that the empty list is the only thing left to refuse. A list set
  // to empty is not the same as one that was not set, which Validate would have filled.
  c.Docker.SystemdService = "docker";
  c.System.RequiredDeps = std::vector<std::string>{};
  EXPECT_FALSE(validateConfig(c));
}

TEST_F(ConfigTest, EachRefusedValueNamesItsKey) {
  // The two prefixes tell the stages apart: a value of the wrong shape, such as a number where a
  // section belongs, fails in decoding, while a well-formed value outside its rules fails in
  // validation.
  const std::string validation = "config validation failed: ";
  const std::string decoding = "failed to unmarshal config: ";
  struct Case {
    const char* yaml;
    // The whole message is compared, so the key, the value as written and the rule have to be
    // there. Paths are judged by their parts: //sys/registry.service and /./dev count as under
    // /sys and /dev, but /process is not under /proc, and docker..old is not a ".." part. Ports 1
    // and 65535 are the accepted ends of the range, and a section with nothing in it loads as if
    // it were absent.
    std::string want;  // the whole message; empty: loads
  } cases[] = {
      {"registry: 5\n", decoding + "'registry' expected a map of settings, not a plain value"},
      {"docker: \"x\"\n", decoding + "'docker' expected a map of settings, not a plain value"},
      {"log: [1]\n", decoding + "'log' expected a map of settings, not a list"},
      {"registry:\n  port: 0\n",
       validation +
           "invalid registry configuration: invalid registry port: registry.port: 0 is not between 1 and 65535"},
      {"registry:\n  port: \"0\"\n",
       validation +
           "invalid registry configuration: invalid registry port: registry.port: 0 is not between 1 and 65535"},
      {"registry:\n  port: 70000\n", validation +
                                         "invalid registry configuration: invalid registry port: registry.port: 70000 "
                                         "is not between 1 and 65535"},
      {"registry:\n  port: abc\n", decoding + "cannot parse 'registry.port' as int: invalid syntax \"abc\""},
      {"docker:\n  data_root: relative/dir\n",
       validation + "invalid docker configuration: docker data root must be an absolute path: docker.data_root: "
                    "\"relative/dir\" is relative"},
      {"docker:\n  config_path: etc/docker\n",
       validation + "invalid docker configuration: docker config path must be an absolute path: docker.config_path: "
                    "\"etc/docker\" is relative"},
      {"registry:\n  data_path: /data/../etc\n",
       validation + "invalid registry configuration: registry.data_path: \"/data/../etc\" has a \"..\" component"},
      {"backup:\n  path: ../backups\n",
       validation + "invalid backup configuration: backup.path: \"../backups\" has a \"..\" component"},
      {"docker:\n  data_root: /proc/docker\n",
       validation + "invalid docker configuration: docker.data_root: \"/proc/docker\" is under /proc"},
      {"registry:\n  service_path: //sys/registry.service\n",
       validation + "invalid registry configuration: registry.service_path: \"//sys/registry.service\" is under /sys"},
      {"docker:\n  bin_root: /./dev\n",
       validation + "invalid docker configuration: docker.bin_root: \"/./dev\" is under /dev"},
      {"log:\n  level: loud\n", validation + "invalid log configuration: invalid log level: log.level: \"loud\" is not "
                                             "one of debug, info, warn, error, fatal"},
      {"log:\n  format: xml\n",
       validation +
           "invalid log configuration: invalid log format: log.format: \"xml\" is not one of json, text, plain"},
      {"log:\n  output: printer\n", validation + "invalid log configuration: invalid log output: log.output: "
                                                 "\"printer\" is not one of file, console, both"},
      {"docker:\n  systemd_service: a/b\n",
       validation +
           "invalid docker configuration: docker.systemd_service: \"a/b\" is not a unit name: it holds a \"/\""},
      {"registry:\n  systemd_service: \"my registry\"\n",
       validation + "invalid registry configuration: registry.systemd_service: \"my registry\" is not a unit name: it "
                    "holds white space"},
      // Close to a refusal, and fine.
      {"log:\nextra: 5\n", ""},
      {"registry:\n  port: 1\n", ""},
      {"registry:\n  port: 65535\n", ""},
      {"docker:\n  data_root: /data/docker..old\n  config_path: /process/docker\n", ""},
      {"backup:\n  path: archive/backups\n", ""},
      {"docker:\n  systemd_service: docker.service\n", ""},
  };
  for (const auto& c : cases) {
    auto got = Load(write(c.yaml));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.yaml << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.yaml;
    // Equality also fails when a second problem is added to the message or its wording changes, so
    // a new text has to be entered in the table.
    EXPECT_EQ(got.error().message(), c.want) << c.yaml;
  }
}

TEST_F(ConfigTest, WithoutALogSectionAndWithDockerAtDefaultsTheRecordIsTheDefaults) {
  // The file spells out the docker section with its default values and leaves everything else
  // away. Written or absent, a default has to give the same record, so nothing may remember which
  // keys were in the file.
  auto c =
      Load(write("docker:\n"
                 "  version: 28.0.0\n"
                 "  registry_mirror: https://mirror.registry.example.com\n"
                 "  insecure_registry: 127.0.0.1:5000\n"
                 "  data_root: /data/docker\n"
                 "  bin_root: /usr/local/bin\n"
                 "  config_path: /etc/docker\n"
                 "  systemd_service: docker\n"));
  ASSERT_TRUE(c) << c.error().message();
  Config defaults;
  setDefaultConfig(defaults);
  EXPECT_TRUE(*c == defaults);
  EXPECT_EQ(c->Log.Level, "info");
  EXPECT_EQ(c->Log.Format, "text");
  EXPECT_EQ(c->Log.Output, "both");
  // Settings built with no arguments are the logger's own defaults, so these have to agree with
  // info, text and both.
  EXPECT_EQ(c->LoggerSettings(), kv::logger::Settings{});
}

TEST_F(ConfigTest, LogSectionBecomesTheLoggerSettings) {
  using kv::logger::Format;
  using kv::logger::Level;
  using kv::logger::Output;
  struct Case {
    const char* yaml;
    // The names in the file become enum values here. plain and text both give Format::Text, and a
    // key left out keeps its default, so level: info alone gives text on both outputs. The last
    // case shows that the letter case of key names does not matter; values are stricter, and INFO
    // is refused as a level.
    kv::logger::Settings want;
  } cases[] = {
      {"log:\n  level: debug\n  format: json\n  output: file\n", {Level::Debug, Format::JSON, Output::File}},
      {"log:\n  level: warn\n  format: plain\n  output: console\n", {Level::Warn, Format::Text, Output::Console}},
      {"log:\n  level: info\n", {Level::Info, Format::Text, Output::Both}},
      {"LOG:\n  Level: error\n  Format: text\n", {Level::Error, Format::Text, Output::Both}},
  };
  for (const auto& c : cases) {
    auto got = Load(write(c.yaml));
    ASSERT_TRUE(got) << c.yaml << got.error().message();
    EXPECT_TRUE(got->LoggerSettings() == c.want) << c.yaml;
  }
}
