// A project's database in a named volume outlives an uninstall: the engine
// goes, the volume's data stays and is named; --remove-volumes takes it, and
// only with --yes when there is no terminal to ask on. On the real engine,
// docker-compose and the bundle's MariaDB image, inside the test sandbox.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/session.hpp"

namespace fs = std::filesystem;
using namespace kv::testsupport::session;

namespace {

// The project is named after its folder, as docker-compose 1.x names it.
const fs::path kVolume = "/data/docker/volumes/kv-volumes_dbdata";

std::string tail(const Outcome& o) { return o.output.substr(o.output.size() > 4000 ? o.output.size() - 4000 : 0); }

class KeptVolumes : public ::testing::Test {
 protected:
  void SetUp() override { KV_REQUIRE_SANDBOX(); }
  void TearDown() override { KV_REQUIRE_SANDBOX(); }
};

// The report once the database answers (its first start initialises the
// data folder, and until then the report fails its check), or after a
// minute and a half.
nlohmann::json reportOnceReachable(WorkDir& work) {
  for (int i = 0; i < 45; ++i) {
    Outcome o = run("sh", {"-c", "./korvanta report --json 2>/dev/null"}, work.path().string());
    const auto doc = nlohmann::json::parse(o.output, nullptr, false);
    if (o.status == 0 && !doc.is_discarded()) break;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return jsonOf(work, {"report", "--json"}, 0, "status.schema.json");
}

TEST_F(KeptVolumes, UninstallKeepsTheProjectsVolumeAndRemovesItOnlyWhenAsked) {
  WorkDir work("kv-volumes");
  Outcome install = work.korvanta({"install", "--offline"});
  ASSERT_EQ(install.status, 0) << tail(install);

  // The operator's own project: compose.yaml, the database under `db`.
  std::ofstream(work.path() / "compose.yaml") << "services:\n"
                                                 "  db:\n"
                                                 "    image: 127.0.0.1:5000/mysql-amd64:8.0.37\n"
                                                 "    environment:\n"
                                                 "      MYSQL_ROOT_PASSWORD: \"Kv-Vol-Pw7\"\n"
                                                 "    volumes:\n"
                                                 "      - dbdata:/var/lib/mysql\n"
                                                 "volumes:\n"
                                                 "  dbdata:\n";
  Outcome up = run("docker-compose", {"up", "-d"}, work.path().string());
  ASSERT_EQ(up.status, 0) << tail(up);
  const nlohmann::json doc = reportOnceReachable(work);
  ASSERT_EQ(doc["databases"].size(), 1u) << doc.dump(2);
  EXPECT_EQ(doc["databases"][0]["service"], "db");
  EXPECT_EQ(doc["databases"][0]["reachable"], true) << doc["databases"].dump(2);
  EXPECT_NE(doc["databases"][0]["version"].get<std::string>().find("MariaDB"), std::string::npos) << doc["databases"];
  EXPECT_EQ(doc["database"]["configured"], true);
  ASSERT_EQ(doc["volumes"].size(), 1u) << doc.dump(2);
  EXPECT_EQ(doc["volumes"][0]["name"], "kv-volumes_dbdata");
  EXPECT_EQ(doc["volumes"][0]["present"], true);
  EXPECT_GT(doc["volumes"][0]["bytes"].get<std::uint64_t>(), 0u);
  Outcome text = work.korvanta({"report"});
  EXPECT_NE(text.output.find("kv-volumes_dbdata:"), std::string::npos) << text.output;
  EXPECT_EQ(text.output.find("Kv-Vol-Pw7"), std::string::npos);
  Outcome marked = run("docker-compose", {"exec", "-T", "db", "sh", "-c", "echo kept > /var/lib/mysql/marker"},
                       work.path().string());
  ASSERT_EQ(marked.status, 0) << tail(marked);

  // Uninstall takes the engine and leaves the volume, naming it.
  Outcome kept = run((work.path() / "korvanta").string(), {"uninstall", "--yes"}, work.path().string());
  EXPECT_EQ(kept.status, 0) << tail(kept);
  EXPECT_NE(kept.output.find("kept volume kv-volumes_dbdata ("), std::string::npos) << tail(kept);
  EXPECT_NE(kept.output.find("rm -rf " + kVolume.string()), std::string::npos) << tail(kept);
  EXPECT_EQ(slurp(kVolume / "_data/marker"), "kept\n");
  EXPECT_TRUE(fs::exists(kVolume / "_data/mysql")) << "the database's own files stay";
  EXPECT_FALSE(fs::exists("/usr/local/bin/dockerd"));
  EXPECT_FALSE(fs::exists("/data/docker/overlay2")) << "the rest of the engine's data goes";

  // Installed again, the engine has the volume as it was.
  install = work.korvanta({"install", "--offline"});
  ASSERT_EQ(install.status, 0) << tail(install);
  Outcome listed = run("docker", {"volume", "ls", "-q"});
  EXPECT_NE(listed.output.find("kv-volumes_dbdata"), std::string::npos) << listed.output;

  // Without a terminal, removing the data needs --yes; refused, nothing goes.
  Outcome refused =
      run((work.path() / "korvanta").string(), {"uninstall", "--remove-volumes"}, work.path().string());
  EXPECT_NE(refused.status, 0) << tail(refused);
  EXPECT_NE(refused.output.find("confirm with --yes"), std::string::npos) << tail(refused);
  EXPECT_TRUE(fs::exists("/usr/local/bin/dockerd"));
  EXPECT_EQ(slurp(kVolume / "_data/marker"), "kept\n");

  Outcome removed =
      run((work.path() / "korvanta").string(), {"uninstall", "--yes", "--remove-volumes"}, work.path().string());
  EXPECT_EQ(removed.status, 0) << tail(removed);
  EXPECT_NE(removed.output.find("removed volume kv-volumes_dbdata ("), std::string::npos) << tail(removed);
  EXPECT_FALSE(fs::exists(kVolume));
  EXPECT_FALSE(fs::exists("/data/docker"));
}

}  // namespace
