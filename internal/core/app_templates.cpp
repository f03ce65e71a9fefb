/*
 * Builds, in memory, the files of a new application tree from raw-string templates.
 * dbPasswordProblem comes first: AppTextFiles pastes the password in as given, so the caller must
 * have had it accepted. Three templates hold placeholders and go through fmt; the others are
 * copied as they stand. The texts depend on each other: the nginx servers on the upstream, the
 * upstream on a compose service and port, the compose mounts on paths in the file list, the log
 * script on the folder mounted for logs. A name or path changed in one has to change in the
 * others.
 */
#include "internal/core/app_templates.hpp"

#include <fmt/format.h>

namespace kv::core {
namespace {

// Every text except my.cnf, .npmrc and .env starts with an empty line, and
// only docker-compose.yml ends with a newline: the raw strings below open
// with that empty line and close right after their last character.

constexpr std::string_view kDefault80 = R"txt(
server {
    listen 80;
    server_name _;

    access_log /etc/nginx/logs/default_80_access.log main;
    error_log /etc/nginx/logs/default_80_error.log warn;

    location / {
        proxy_pass http://node_app;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
    }
})txt";

// TLS 1.0 and 1.1 are deprecated (RFC 8996); only 1.2 and 1.3 are offered.
constexpr std::string_view kDefault443 = R"txt(
server {
    listen 443 ssl;
    server_name _;

    ssl_certificate /etc/nginx/ssl/public.pem;
    ssl_certificate_key /etc/nginx/ssl/private.pem;
    ssl_session_timeout 5m;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256:HIGH:!aNULL:!MD5:!RC4:!DHE;
    ssl_prefer_server_ciphers on;
    client_max_body_size 1024m;

    access_log /etc/nginx/logs/default_443_access.log main;
    error_log /etc/nginx/logs/default_443_error.log warn;

    location / {
        proxy_pass http://node_app;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
    }
})txt";

// node_app is the name both server blocks give to proxy_pass; app is the service name in
// docker-compose.yml, which the compose network resolves. 8000 is the port inside the container,
// not the one published on the host.
constexpr std::string_view kUpstream = R"txt(
upstream node_app {
    server app:8000;
})txt";

// default_authentication_plugin belongs to the MySQL 8.0 series, as does the image in the compose
// file. Later series dropped it, and mysqld does not start on an option it does not know, so a new
// image tag means looking at this text too.
constexpr std::string_view kMyCnf = R"txt([client]
default-character-set=utf8mb4

[mysqld]
character-set-server=utf8mb4
collation-server=utf8mb4_unicode_ci
default_authentication_plugin=mysql_native_password)txt";

constexpr std::string_view kDockerignore = R"txt(
.idea
.venv
.vscode
.changeset
.husky
*.tar
**/dist
**/conf
**/public
**/LOCAL.README.MD
**/README.*
**/*.db
**/.turbo
**/node_modules
**/.trubo
**/Dockerfile
**/oDcokerfile
**/.DS_Store
.git
**/tsconfig.tsbuildinfo
**/docker-compose.yml
**/.env.local
Dockerfile)txt";

// The image build does not use this file: the Dockerfile copies only the PROJECT_NAME folder and
// .env from the context and sets its own registry. Compose mounts it beside the built application,
// and Docker would create a folder in place of a missing mount source.
constexpr std::string_view kNpmrc = "registry=https://registry.npmjs.org/";

// Used three times: copied into the image by the Dockerfile, mounted over that copy by compose,
// and loaded through env_file. A name also set under environment in the compose file takes its
// value from there. PORT repeats the 8000 of the upstream, the port mapping and the health check.
constexpr std::string_view kEnv = R"txt(PORT=8000
APPID=
APPKEY=
CAS_SERVICE=
CAS_VALIDATE=
THIRD_APPKEY=
THIRD_APPSECRET=
THIRD_URL=
LOCAL_URL=
SSO_APP_ID=)txt";

// {arch} is the image architecture, {registry} the local registry's address.
constexpr std::string_view kDockerfile = R"txt(
FROM {registry}/node-base-{arch}:20-alpine AS prebuilder

ARG PACKAGE_NAME
ARG PROJECT_NAME

WORKDIR /usr/app

RUN pnpm config set registry http://npm.korvanta.example.com:8081/repository/npm-group/

COPY ./${{PROJECT_NAME}}/ .

RUN pnpm install --frozen-lockfile --prefer-offline && \
    turbo run build --filter ${{PACKAGE_NAME}} && \
    pnpm --filter ${{PACKAGE_NAME}} --prod deploy webapp

FROM {registry}/node-{arch}:20-alpine AS prod

ENV NODE_ENV=production

WORKDIR /usr/app

COPY --from=prebuilder /usr/app/webapp/package.json /usr/app/package.json
COPY --from=prebuilder /usr/app/webapp/dist/ /usr/app/dist/
COPY --from=prebuilder /usr/app/webapp/node_modules/ /usr/app/node_modules/
COPY .env /usr/app/dist/.env

# Alpine package mirror, for hosts that cannot reach the default one:
# RUN sed -i 's#https\?://dl-cdn.alpinelinux.org/alpine#https://alpine.mirror.example.com/alpine#g' /etc/apk/repositories

# Oracle Instant Client, for applications that talk to an Oracle database:
# RUN apk add --no-cache libaio libnsl libc6-compat
# COPY ./instantclient_21_13 /opt/oracle/instantclient_21_13
# ENV ORACLE_HOME=/opt/oracle/instantclient_21_13
# ENV LD_LIBRARY_PATH=/opt/oracle/instantclient_21_13
# ENV TNS_ADMIN=/opt/oracle/instantclient_21_13/network/admin

EXPOSE 8000

CMD ["sh", "-c", "node /usr/app/dist/node/index.js | tee -a /usr/app/logs/app.log 2>&1"])txt";

// {arch} is the image architecture, {registry} the local registry's address,
// {password} the database password.
// The PROJECT_NAME, MYSQL_ROOT_PASSWORD and DB_PASSWORD lines are rewritten
// in place by `app build` and `app init`: keep each on a line of its own.
// Configuration is mounted read-only: a release keeps its own copy of what
// is, and brings it back on rollback; logs and data are written in place.
constexpr std::string_view kCompose = R"txt(
services:
  app:
    build:
      context: ./app
      dockerfile: Dockerfile
      args:
        - PACKAGE_NAME=@qorin/openapi
        - PROJECT_NAME=project-demo
    image: {registry}/korvanta-app:latest
    restart: always
    # The shell that runs the application as the container's first process
    # ignores SIGTERM: with an init before it, a stop (a new release, or
    # going back from a failed one) takes moments, not the 10 s time-out.
    init: true
    ports:
      - "8000:8000"
    volumes:
      - ./app/.npmrc:/usr/app/dist/.npmrc:ro
      - ./app/.env:/usr/app/dist/.env:ro
      - ./docker/app/logs:/usr/app/logs
      - /usr/app/node_modules
    env_file:
      - ./app/.env
    environment:
      - NODE_ENV=development
      - DB_HOST=mysql
      - DB_USER=root
      - DB_PASSWORD="{password}"
      - DB_NAME=qorin_account
    logging:
      driver: "json-file"
      options:
        max-size: "100m"
        max-file: "10"
    healthcheck:
      test: ["CMD-SHELL", "nc -z 127.0.0.1 8000 || exit 1"]
      interval: 10s
      timeout: 3s
      retries: 3
      start_period: 30s
    depends_on:
      mysql:
        condition: service_healthy

  nginx:
    image: {registry}/nginx-{arch}:1.26-alpine
    restart: always
    ports:
      - "80:80"
      - "443:443"
    volumes:
      - ./docker/nginx/conf.d:/etc/nginx/conf.d:ro
      - ./docker/nginx/ssl:/etc/nginx/ssl:ro
      - ./docker/nginx/logs:/etc/nginx/logs
    healthcheck:
      test: ["CMD-SHELL", "wget -qO- http://localhost || exit 1"]
      interval: 30s
      timeout: 3s

  mysql:
    image: {registry}/mysql-{arch}:8.0.37
    restart: always
    ports:
      - "127.0.0.1:3306:3306"
    volumes:
      - ./docker/mysql/my.cnf:/etc/mysql/conf.d/my.cnf:ro
      - ./docker/mysql/data:/var/lib/mysql
    environment:
      LANG: C.UTF-8
      LC_ALL: C.UTF-8
      MYSQL_ROOT_PASSWORD: "{password}"
      MYSQL_DATABASE: qorin_account
    healthcheck:
      test: ["CMD", "mysqladmin", "ping", "-h", "localhost"]
      interval: 10s
      timeout: 5s
      retries: 5
)txt";

// The Deployment's selector must match the labels of its pod template, or the API server refuses
// it. Only {arch} and {registry} are placeholders: for amd64 the image name ends in
// node-amd64:20-alpine. A literal brace added here has to be doubled.
constexpr std::string_view kK8sDeploy = R"txt(
apiVersion: v1
kind: Service
metadata:
  name: vantorel-headless
  labels:
    app: vantorel
spec:
  ports:
    - port: 80
      protocol: TCP
      name: http
  selector:
    app: vantorel
  clusterIP: None
---
apiVersion: v1
kind: Service
metadata:
  name: vantorel
  labels:
    app: vantorel
spec:
  ports:
    - port: 80
      protocol: TCP
      name: http
  selector:
    app: vantorel
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: vantorel
spec:
  replicas: 1
  selector:
    matchLabels:
      app: vantorel
  template:
    metadata:
      labels:
        app: vantorel
    spec:
      containers:
        - name: vantorel
          image: {registry}/node-{arch}:20-alpine
          ports:
            - containerPort: 8000)txt";

// Cron runs it through /bin/bash, so the leading empty line does no harm.
constexpr std::string_view kLogrotate = R"txt(
#!/bin/bash
# Rotates the application's log once it grows past MAX_SIZE_MB; run daily by cron.

LOG_DIR="/data/korvanta/docker/app/logs"
LOG_FILE="$LOG_DIR/app.log"
BACKUP_DIR="$LOG_DIR/archive"
MAX_SIZE_MB=100
MAX_DAYS=30
COMPRESS_DAYS=1
CONTAINER_NAME="korvanta-app-1"

if ! mkdir -p "$BACKUP_DIR"; then
    echo "Error: Cannot create backup directory"
    exit 1
fi
chmod 755 "$LOG_DIR" "$BACKUP_DIR"

if [ ! -f "$LOG_FILE" ]; then
    echo "Warning: Log file $LOG_FILE does not exist"
    exit 0
fi

# du counts a started mebibyte as a whole one.
CURRENT_SIZE_MB=$(du -m "$LOG_FILE" | cut -f1)

if [ "$CURRENT_SIZE_MB" -gt "$MAX_SIZE_MB" ]; then
    DATE=$(date +%Y-%m-%d-%H%M%S)
    ARCHIVE="$BACKUP_DIR/app.log.$DATE"

    if ! cp "$LOG_FILE" "$ARCHIVE"; then
        echo "Error: Cannot copy log file"
        exit 1
    fi
    chmod 644 "$ARCHIVE"

    # Truncate in place: the container keeps writing to the same file.
    if ! truncate -s 0 "$LOG_FILE"; then
        echo "Error: Cannot clear original log file"
        exit 1
    fi

    if ! find "$BACKUP_DIR" -type f -name "app.log.*" ! -name "*.gz" -mtime +$COMPRESS_DAYS -exec gzip {} +; then
        echo "Warning: Error compressing old logs"
    fi

    if ! find "$BACKUP_DIR" -type f -name "app.log.*.gz" -mtime +$MAX_DAYS -delete; then
        echo "Warning: Error deleting old logs"
    fi

    echo "Log rotation completed at $(date)"
    echo "Current log size: $(du -h "$LOG_FILE" | cut -f1)"
    echo "Archived files: $(find "$BACKUP_DIR" -type f -name "app.log.*" | wc -l)"
    echo "Archive size: $(du -sh "$BACKUP_DIR" | cut -f1)"
fi)txt";

}  // namespace

// Scans byte by byte and returns the first reason found. In "ab: c" the colon at index 2 has a
// blank after it and is refused, while "ab:c" passes. An empty password passes too, since the loop
// never runs.
std::string dbPasswordProblem(std::string_view password) {
  for (size_t i = 0; i < password.size(); ++i) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative without this cast and count
    // as control characters.
    const unsigned char c = static_cast<unsigned char>(password[i]);
    if (c < 0x20 || c == 0x7f) return "a control character";
    // In the double-quoted MYSQL_ROOT_PASSWORD scalar a quote would end the value early and a
    // backslash would start an escape sequence.
    if (c == '"' || c == '\\') return "a double quote or a backslash";
    // docker-compose would substitute a variable for it.
    if (c == '$') return "a dollar sign";
    // In the DB_PASSWORD list item the quotes are plain text, so YAML would
    // read ": " as a key and " #" as the start of a comment.
    const char next = i + 1 < password.size() ? password[i + 1] : '\0';
    // At the last byte next is NUL, so a password ending in a colon passes: in the file a closing
    // quote follows it, not a blank.
    if (c == ':' && (next == ' ' || next == '\t')) return "a colon followed by a blank";
    // "a #b" is refused at index 1 and "a#b" is not, because YAML starts a comment only at a #
    // that follows a blank.
    if ((c == ' ' || c == '\t') && next == '#') return "a blank followed by '#'";
  }
  return "";
}

// Nothing is written to disk here. fmt inserts arguments as data, so braces in the password reach
// docker-compose.yml unchanged.
Result<std::vector<AppFile>> AppTextFiles(std::string_view arch, std::string_view dbPassword,
                                          std::string_view registry) {
  // The value becomes part of image names, so the match is exact: a folder name such as "x86_64"
  // has to be mapped to "amd64" beforehand.
  if (arch != "amd64" && arch != "arm64") return failf("unsupported architecture: %s", std::string(arch));

  // fmt sees the template only at run time, so a stray brace or an unknown placeholder throws
  // fmt::format_error instead of failing to compile. Doubled braces come out single:
  // ${{PROJECT_NAME}} becomes ${PROJECT_NAME}.
  const auto perArch = [&](std::string_view text) {
    return fmt::format(fmt::runtime(text), fmt::arg("arch", arch), fmt::arg("registry", registry));
  };
  // The nginx texts and the shell script contain braces of their own and must not go through fmt.
  // The script's path has to agree with kLogrotateScript and the cron line, the paths under
  // docker/ and app/ with the mounts and build context in docker-compose.yml.
  std::vector<AppFile> files = {
      {"scripts/logrotate_app.sh", std::string(kLogrotate)},
      {"docker/nginx/conf.d/default_80.conf", std::string(kDefault80)},
      {"docker/nginx/conf.d/default_443.conf", std::string(kDefault443)},
      {"docker/nginx/conf.d/upstream.conf", std::string(kUpstream)},
      {"docker/mysql/my.cnf", std::string(kMyCnf)},
      {"app/.dockerignore", std::string(kDockerignore)},
      {"app/.npmrc", std::string(kNpmrc)},
      {"app/.env", std::string(kEnv)},
      {"app/Dockerfile", perArch(kDockerfile)},
      {"docker-compose.yml", fmt::format(fmt::runtime(kCompose), fmt::arg("arch", arch),
                                         fmt::arg("password", dbPassword), fmt::arg("registry", registry))},
      {"k8s-deploy.yml", perArch(kK8sDeploy)},
  };
  return files;
}

}  // namespace kv::core
