/*
 * Tests how a Docker Compose project folder is read: which files are picked and merged, how
 * variables are filled in, and which services are databases with what login. The main test walks a
 * table: each Shape is written to a temporary folder, loaded with Project::Load and compared, with
 * describe() turning a database into one string. Refusals have their own table, matched by part of
 * the message. Interpolate, ParseDotEnv and EngineOfImage are also tested directly. Variables come
 * from maps wrapped by environOf, not from the environment of the test process.
 */
#include "internal/core/project.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/core/project_env.hpp"
#include "internal/pkg/utils/temp.hpp"
#include "tests/support/files.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::WriteAll;

using Files = std::map<std::string, std::string>;

// An unset name gives nullopt and a name set to nothing gives an empty string. Interpolate depends
// on the difference: ${EMPTY-d} yields "" while ${UNSET-${SET}} takes its default. The map is
// moved into the lambda, so the lookup stays valid after this call.
EnvLookup environOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// "service engine user:password/database", or "service engine ! problem".
std::string describe(const DatabaseService& d) {
  // Without a login only the problem text can be shown; returning here keeps the lines below from
  // dereferencing an empty login.
  if (!d.login) return fmt::format("{} {} ! {}", d.service, EngineName(d.engine), d.problem);
  // An empty password reads "(empty)" only where the service allows one. Otherwise nothing stands
  // after the colon, so the two cases cannot be mistaken for each other in the table.
  return fmt::format("{} {} {}:{}/{}", d.service, EngineName(d.engine), d.login->user,
                     d.login->emptyAllowed && d.login->password.empty() ? "(empty)" : d.login->password,
                     d.login->database);
}

// The fields with defaults come last, so most cases leave them out. Designated initializers must
// follow the declaration order, so moving a field here means moving it in the table too.
struct Shape {
  std::string name;
  Files files;
  // A MySQL or MariaDB service that names no database ends in a bare slash, as in
  // "root:from-env/". PostgreSQL falls back to the user name instead: POSTGRES_USER owner without
  // POSTGRES_DB gives "owner:prod/owner".
  std::vector<std::string> databases;  // describe() of each
  // Order counts, because a later file overrides an earlier one: prod.yml after base.yml changes
  // the password to prod and keeps the user from base.yml, although one file writes the
  // environment as a list and the other as a mapping.
  std::vector<std::string> fileNames;  // the -f files, by name, in order
  std::vector<std::string> services;
  std::map<std::string, std::string> environ = {};
  ProjectOptions options = {};
  std::vector<std::string> absent = {};
  // True expects exactly one warning, as when two default file names are found; false expects
  // none.
  bool warns = false;
};

const std::vector<Shape>& shapes() {
  // Built on the first call and kept, so the returned reference stays valid. Three passwords show
  // the steps at work. DB_ROOT='s3cr et' put into "${DB_ROOT}$$x" gives s3cr et$x, as $$ stands
  // for one dollar sign. /etc/secrets/root is traced back through the ./secrets:/etc/secrets mount
  // to secrets/root, and both its trailing line feeds are dropped, leaving mariapw. In db.env,
  // "gitea pw # comment" keeps the inner space and loses the comment.
  static const std::vector<Shape> all = {
      {.name = "flask and mariadb: service db, root password a compose secret",
       .files = {{"compose.yaml", R"(services:
  backend:
    build: backend
    depends_on: [db]
  db:
    image: mariadb:10-focal
    command: '--default-authentication-plugin=mysql_native_password'
    environment:
      - MYSQL_DATABASE=example
      - MYSQL_ROOT_PASSWORD_FILE=/run/secrets/db-password
    secrets:
      - db-password
  proxy:
    image: nginx
secrets:
  db-password:
    file: db/password.txt
)"},
                 {"db/password.txt", "it's a \"pass\" with $ and spaces\n"}},
       .databases = {"db mariadb root:it's a \"pass\" with $ and spaces/example"},
       .fileNames = {"compose.yaml"},
       .services = {"backend", "db", "proxy"}},
      {.name = "nextcloud, redis and mariadb: environment as a list, docker.io/library image",
       .files = {{"compose.yml", R"(services:
  redis:
    image: redis:alpine
  db:
    image: docker.io/library/mariadb:10.6
    environment:
      - MYSQL_ROOT_PASSWORD=rootpw
      - MYSQL_PASSWORD=userpw
      - MYSQL_DATABASE=nextcloud
  app:
    image: nextcloud:apache
)"}},
       .databases = {"db mariadb root:rootpw/nextcloud"},
       .fileNames = {"compose.yml"},
       .services = {"redis", "db", "app"}},
      {.name = ".env interpolation, $$ and a default; two file names found",
       .files = {{"compose.yaml", R"(services:
  wordpress:
    image: wordpress:${WP_TAG:-latest}
  mysql:
    image: "mysql:8.0"
    environment:
      MYSQL_ROOT_PASSWORD: "${DB_ROOT}$$x"
      MYSQL_DATABASE: ${DB_NAME-wordpress}
)"},
                 {"docker-compose.yml", "services: {}\n"},
                 {".env", "# the database\nDB_ROOT='s3cr et'\nexport DB_NAME=\"wp\\\"db\"\n"}},
       .databases = {"mysql mysql root:s3cr et$x/wp\"db"},
       .fileNames = {"compose.yaml"},
       .services = {"wordpress", "mysql"},
       .warns = true},
      {.name = "the environment wins over .env",
       .files = {{"docker-compose.yaml", "services:\n  db:\n    image: percona:8\n    environment:\n"
                                         "      MYSQL_ROOT_PASSWORD: ${PW}\n"},
                 {".env", "PW=from-file\n"}},
       .databases = {"db mysql root:from-env/"},
       .fileNames = {"docker-compose.yaml"},
       .services = {"db"},
       .environ = {{"PW", "from-env"}}},
      {.name = "gitea and postgresql: env_file, POSTGRES_USER",
       .files = {{"compose.yaml", R"(services:
  server:
    image: gitea/gitea:1.22
  db:
    image: postgres:14
    env_file: db.env
    environment:
      POSTGRES_DB: gitea
)"},
                 {"db.env", "POSTGRES_USER=gitea\nPOSTGRES_PASSWORD=gitea pw # comment\n"}},
       .databases = {"db postgresql gitea:gitea pw/gitea"},
       .fileNames = {"compose.yaml"},
       .services = {"server", "db"}},
      {.name = "two database services, a redis, and a password file mounted from the project",
       .files = {{"compose.yaml", R"(services:
  cache:
    image: redis
  maria:
    image: registry.example.com:5000/team/mariadb:11
    environment:
      MARIADB_ROOT_PASSWORD_FILE: /etc/secrets/root
    volumes:
      - ./secrets:/etc/secrets:ro
      - maria-data:/var/lib/mysql
  pg:
    image: postgres@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
    environment:
      POSTGRES_PASSWORD: pgpw
volumes:
  maria-data:
  pg-data:
    name: shared-pg
  old:
    external: true
)"},
                 {"secrets/root", "mariapw\n\n"}},
       .databases = {"maria mariadb root:mariapw/", "pg postgresql postgres:pgpw/postgres"},
       .fileNames = {"compose.yaml"},
       .services = {"cache", "maria", "pg"}},
      {.name = "a profile: the database only under it",
       .files = {{"compose.yaml", "services:\n  web:\n    image: nginx\n  db:\n    image: mariadb\n"
                                  "    profiles: [debug]\n    environment:\n      MARIADB_ALLOW_EMPTY_ROOT_PASSWORD: 1\n"}},
       .databases = {},
       .fileNames = {"compose.yaml"},
       .services = {"web"}},
      {.name = "the same profile made active",
       .files = {{"compose.yaml", "services:\n  web:\n    image: nginx\n  db:\n    image: mariadb\n"
                                  "    profiles: [debug]\n    environment:\n      MARIADB_ALLOW_EMPTY_ROOT_PASSWORD: 1\n"},
                 {".env", "COMPOSE_PROFILES=debug,other\n"}},
       .databases = {"db mariadb root:(empty)/"},
       .fileNames = {"compose.yaml"},
       .services = {"web", "db"}},
      {.name = "the scaffold",
       .files = {{"docker-compose.yml", R"(services:
  app:
    build:
      context: ./app
    image: 127.0.0.1:5000/korvanta-app:latest
    environment:
      - DB_HOST=mysql
      - DB_PASSWORD="pw"
  nginx:
    image: 127.0.0.1:5000/nginx-amd64:1.26-alpine
  mysql:
    image: 127.0.0.1:5000/mysql-amd64:8.0.37
    environment:
      LANG: C.UTF-8
      MYSQL_ROOT_PASSWORD: "pw"
      MYSQL_DATABASE: qorin_account
)"}},
       .databases = {"mysql mysql root:pw/qorin_account"},
       .fileNames = {"docker-compose.yml"},
       .services = {"app", "nginx", "mysql"}},
      {.name = "app.compose_file, merged in order; anchors merged; app.databases by name",
       .files = {{"base.yml", R"(x-db: &db
  environment:
    POSTGRES_PASSWORD: base
    POSTGRES_USER: owner
services:
  store:
    <<: *db
    image: corp/warehouse-db:3
  web:
    image: nginx
)"},
                 {"prod.yml", "services:\n  store:\n    environment:\n      - POSTGRES_PASSWORD=prod\n"}},
       .databases = {"store postgresql owner:prod/owner"},
       .fileNames = {"base.yml", "prod.yml"},
       .services = {"store", "web"},
       .options = {.files = {"base.yml", "prod.yml"}, .databases = {{"store", "postgres"}, {"ghost", "mysql"}}},
       .absent = {"ghost"}},
      {.name = "the override file joins the file found; credentials not found are named",
       .files = {{"compose.yaml", "services:\n  db:\n    image: mysql:8\n"},
                 {"compose.override.yaml", "services:\n  db:\n    environment:\n      MYSQL_RANDOM_ROOT_PASSWORD: 1\n"}},
       .databases = {"db mysql ! service db gives the mysql root password in none of MYSQL_ROOT_PASSWORD, "
                     "MYSQL_ROOT_PASSWORD_FILE, MYSQL_ALLOW_EMPTY_PASSWORD"},
       .fileNames = {"compose.yaml", "compose.override.yaml"},
       .services = {"db"}},
      {.name = "a _FILE that is not mounted",
       .files = {{"compose.yaml", "services:\n  db:\n    image: postgres\n    environment:\n"
                                  "      POSTGRES_PASSWORD_FILE: /run/secrets/nowhere\n"}},
       .databases = {"db postgresql ! service db: POSTGRES_PASSWORD_FILE names /run/secrets/nowhere, which is "
                     "neither a secret nor a file mounted from the project"},
       .fileNames = {"compose.yaml"},
       .services = {"db"}},
  };
  return all;
}

TEST(ProjectTest, ReadsTheShapesUsersBring) {
  for (const auto& shape : shapes()) {
    auto dir = utils::TempDir::Create("kv-project");
    ASSERT_TRUE(dir) << shape.name;
    // With no name key in the files, the project is named after its folder. A fixed subfolder
    // gives "shop" each time, while the temporary folder's own name varies.
    const std::string root = dir->path() + "/shop";
    for (const auto& [name, text] : shape.files) WriteAll(root + "/" + name, text);
    ProjectOptions options = shape.options;
    options.dir = root;
    options.environ = environOf(shape.environ);
    auto p = Project::Load(options);
    ASSERT_TRUE(p) << shape.name << ": " << p.error().message();

    std::vector<std::string> databases, fileNames;
    for (const auto& d : p->Databases()) databases.push_back(describe(d));
    // Paths are made relative to the root, since the table cannot know the temporary folder.
    for (const auto& f : p->Files()) fileNames.push_back(fs::path(f).lexically_relative(root).string());
    EXPECT_EQ(databases, shape.databases) << shape.name;
    EXPECT_EQ(fileNames, shape.fileNames) << shape.name;
    EXPECT_EQ(p->ServiceNames(), shape.services) << shape.name;
    EXPECT_EQ(p->AbsentDatabases(), shape.absent) << shape.name;
    EXPECT_EQ(p->Warnings().size(), shape.warns ? 1u : 0u) << shape.name;
    EXPECT_EQ(p->Name(), "shop") << shape.name;
    // The -f pairs must keep the order of Files(), because docker compose merges them in that
    // order. Here the names stay absolute, unlike in fileNames.
    std::vector<std::string> args = {"-p", "shop", "--project-directory", root};
    for (const auto& f : p->Files()) args.insert(args.end(), {"-f", f});
    EXPECT_EQ(p->ComposeArgs(), args) << shape.name;
  }
}

TEST(ProjectTest, NamesVolumesAndKeepsTheUninterpolatedFileForReleases) {
  auto dir = utils::TempDir::Create("kv-project");
  ASSERT_TRUE(dir);
  WriteAll(dir->path() + "/compose.yaml", R"(name: Shop-Front
services:
  db:
    image: "mariadb:${TAG}"
    ports: ["127.0.0.1:3306:3306"]
volumes:
  data:
  named:
    name: kept-name
  outside:
    external: true
)");
  auto p = Project::Load({.dir = dir->path(), .environ = environOf({{"TAG", "11"}})});
  ASSERT_TRUE(p) << p.error().message();
  // The name key wins over the folder name, and its capitals are kept.
  EXPECT_EQ(p->Name(), "Shop-Front");
  std::vector<std::string> volumes;
  for (const auto& v : p->Volumes()) volumes.push_back(v.key + "=" + v.name + (v.external ? " external" : ""));
  // Three rules: a plain volume gets the project name and an underscore in front, one with a name
  // uses it as it stands, and an external one without a name keeps its key unprefixed.
  EXPECT_EQ(volumes, (std::vector<std::string>{"data=Shop-Front_data", "named=kept-name", "outside=outside external"}));
  EXPECT_EQ(p->Service("db")->image, "mariadb:11");
  // Service() above gives the interpolated image, while Merged() must still hold ${TAG}: emitting
  // the filled-in value would fix the release to the tag in force at load time. The quotes are
  // part of the match.
  const std::string pinned = EmitCompose(p->Merged());
  EXPECT_THAT(pinned, HasSubstr("\"mariadb:${TAG}\""));
  EXPECT_THAT(pinned, HasSubstr("\"127.0.0.1:3306:3306\""));
}

TEST(ProjectTest, RefusesWhatDockerComposeWouldNotRunNamingTheFileAndKey) {
  struct Case {
    std::string name;
    Files files;
    std::string error;
    ProjectOptions options = {};
  } cases[] = {
      {"no compose file", {{"README", "x"}}, "looked for compose.yaml, compose.yml, docker-compose.yaml, docker-compose.yml"},
      {"does not parse", {{"compose.yaml", "services:\n  db: [\n"}}, "compose.yaml"},
      {"not a mapping", {{"compose.yaml", "- a\n"}}, "compose.yaml: the file is not a mapping of services"},
      {"no services", {{"compose.yaml", "volumes: {}\n"}}, "compose.yaml: services is missing"},
      {"interpolation without a value",
       {{"compose.yaml", "services:\n  db:\n    image: mariadb\n    environment:\n      MARIADB_ROOT_PASSWORD: ${NOPE}\n"}},
       "compose.yaml: services.db.environment.MARIADB_ROOT_PASSWORD: ${NOPE} has no value"},
      {"a required variable",
       {{"compose.yaml", "services:\n  db:\n    image: ${IMAGE:?set the image}\n"}},
       "compose.yaml: services.db.image: IMAGE is required: set the image"},
      {"a secret file missing",
       {{"compose.yaml", "services:\n  db:\n    image: mariadb\nsecrets:\n  root:\n    file: ./root.txt\n"}},
       "compose.yaml: secrets.root.file:"},
      {"an env_file missing",
       {{"compose.yaml", "services:\n  db:\n    image: mariadb\n    env_file: [db.env]\n"}},
       "compose.yaml: services.db.env_file:"},
      {"app.compose_file names a file that is not there",
       {{"compose.yaml", "services: {}\n"}},
       "app.compose_file names",
       {.files = {"compose.yaml", "prod.yaml"}}},
      {"app.databases names an engine not known",
       {{"compose.yaml", "services:\n  db:\n    image: x\n"}},
       "app.databases: oracle is not",
       {.databases = {{"db", "oracle"}}}},
  };
  for (auto& c : cases) {
    auto dir = utils::TempDir::Create("kv-project");
    ASSERT_TRUE(dir);
    for (const auto& [name, text] : c.files) WriteAll(dir->path() + "/" + name, text);
    c.options.dir = dir->path();
    // An empty lookup, so that a NOPE or IMAGE set on the host cannot make a case load.
    c.options.environ = environOf({});
    auto p = Project::Load(c.options);
    ASSERT_FALSE(p) << c.name;
    EXPECT_THAT(p.error().message(), HasSubstr(c.error)) << c.name;
    // Messages must fit on one line, including the one for a file that does not parse.
    EXPECT_EQ(p.error().message().find('\n'), std::string::npos) << c.name;
  }
}

TEST(ProjectTest, InterpolatesAsDockerComposeDoes) {
  // Gives the three states the operators tell apart: SET has a value, EMPTY is set to nothing, and
  // other names are unset.
  const auto env = environOf({{"SET", "v"}, {"EMPTY", ""}});
  // The colon makes an empty value count as unset: ${EMPTY:-d} gives d but ${EMPTY-d} gives "",
  // and ${EMPTY:+alt} gives "" but ${EMPTY+alt} gives alt. A default may hold another variable. A
  // dollar sign that no name follows, as in a$ or $1, stays as text.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"plain", "plain"},         {"$$SET", "$SET"},         {"$SET/${SET}", "v/v"},
      {"${EMPTY:-d}", "d"},       {"${EMPTY-d}", ""},        {"${UNSET-${SET}}", "v"},
      {"${SET:+alt}", "alt"},     {"${EMPTY:+alt}", ""},     {"${EMPTY+alt}", "alt"},
      {"a$", "a$"},               {"$1", "$1"},              {"${SET:?x}", "v"},
  };
  for (const auto& c : cases) {
    auto got = Interpolate(c.text, env);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // An unset variable without a default is an error, not an empty string. ${EMPTY:?} fails because
  // the colon rejects an empty value, ${SET because the brace is never closed, and ${1x} because a
  // name cannot start with a digit once braces are used.
  for (const char* bad : {"${UNSET}", "$UNSET", "${EMPTY:?}", "${SET", "${1x}"}) {
    EXPECT_FALSE(Interpolate(bad, env)) << bad;
  }
}

TEST(ProjectTest, ReadsDotEnvFiles) {
  // B loses the spaces around it and the note, while E keeps its # because no space comes before
  // it. Single quotes leave $x and the backslash-n as written; double quotes may span lines and
  // turn \" into a quote. BARE has no equals sign and yields no entry.
  auto got = ParseDotEnv(
      "# comment\n\nA=1\nexport B = two words # note\nC='lit $x \\n'\nD=\"multi\nline \\\"q\\\"\"\nBARE\nE=a#b\n", ".env");
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"}, {"B", "two words"}, {"C", "lit $x \\n"}, {"D", "multi\nline \"q\""}, {"E", "a#b"}};
  EXPECT_EQ(*got, want);
  // The line reported is the one where the quote opens.
  auto bad = ParseDotEnv("OK=1\nX=\"open\n", ".env");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr(".env line 2"));
}

TEST(ProjectTest, EnginesByImageWhateverRegistryAndTag) {
  const std::map<std::string, std::string> cases = {
      {"mysql", "mysql"},
      {"mysql:8.0.37", "mysql"},
      {"127.0.0.1:5000/mysql-arm64:8.0.37", "mysql"},
      {"container-registry.oracle.com/mysql/mysql-server:8.0", "mysql"},
      {"percona/percona-server:8.0", "mysql"},
      {"docker.io/library/mariadb:11@sha256:abc", "mariadb"},
      {"bitnami/postgresql:16", "postgresql"},
      {"postgres", "postgresql"},
      {"redis:7", ""},
      {"mysql-router:8", ""},
      {"postgres-exporter", ""},
      {"", ""},
  };
  for (const auto& [image, want] : cases) {
    const auto engine = EngineOfImage(image);
    EXPECT_EQ(engine ? std::string(EngineName(*engine)) : "", want) << image;
  }
}

}  // namespace
}  // namespace kv::core
