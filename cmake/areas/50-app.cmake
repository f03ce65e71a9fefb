# The application's compose project as docker-compose reads it: every
# command that needs the project reads it here.
add_library(kv_project STATIC
  internal/core/project.cpp
  internal/core/project_env.cpp
  internal/core/project_login.cpp
)
target_link_libraries(kv_project PUBLIC kv_base yaml-cpp)
target_link_libraries(kv_compose PUBLIC kv_project)

# The application: scaffolding of its tree (app_create, app_templates) and
# the SQL reload (kv_app); its compose operations join kv_compose.
add_library(kv_app STATIC
  internal/core/app_create.cpp
  internal/core/app_templates.cpp
  internal/core/sql_reload.cpp
)
target_link_libraries(kv_app PUBLIC kv_project kv_base PRIVATE yaml-cpp MariaDB::client)

# Backups of the application's databases.
add_library(kv_backup STATIC
  internal/core/backup.cpp
  internal/core/backup_catalogue.cpp
  internal/core/backup_restore.cpp
  internal/core/backup_restore_mark.cpp
  internal/core/backup_schedule.cpp
  internal/core/database_client.cpp
  internal/core/dump_tally.cpp
  internal/core/mysql_client.cpp
  internal/core/pg_dump_tally.cpp
  internal/core/postgres_client.cpp
)
target_link_libraries(kv_backup PUBLIC kv_project kv_app kv_gzip kv_release kv_base nlohmann_json::nlohmann_json)

# Releases of the application: pinned compose files, the health gate, deploy
# and rollback.
add_library(kv_release STATIC
  internal/core/release.cpp
  internal/core/release_compose.cpp
  internal/core/release_deploy.cpp
  internal/core/release_files.cpp
  internal/core/release_gate.cpp
  internal/core/release_pause.cpp
  internal/core/release_store.cpp
)
target_link_libraries(kv_release PUBLIC kv_project kv_registry kv_base yaml-cpp nlohmann_json::nlohmann_json)

target_sources(kv_compose PRIVATE ${CMAKE_SOURCE_DIR}/internal/core/compose_app.cpp)

kv_add_test(kv_app_create_test unit SOURCES tests/core/app_create_test.cpp LIBS kv_app yaml-cpp)
kv_add_test(kv_sql_reload_test unit SOURCES tests/core/sql_reload_test.cpp LIBS kv_app MariaDB::client)
kv_add_test(kv_backup_test unit SOURCES tests/core/backup_test.cpp tests/core/dump_tally_test.cpp
  tests/core/backup_services_test.cpp tests/core/pg_dump_tally_test.cpp LIBS kv_backup)
kv_add_test(kv_release_test unit SOURCES tests/core/release_test.cpp LIBS kv_release yaml-cpp)
kv_add_test(kv_project_test unit SOURCES tests/core/project_test.cpp LIBS kv_project)
kv_add_test(kv_compose_app_test unit SOURCES tests/core/compose_app_test.cpp LIBS kv_compose)

# Against real MariaDB, crontab, nginx, docker-compose and dockerd, inside the
# sandbox (fixed port 3306, the crontab spool, /data, /run/docker.sock).
if(COMMAND kv_add_sandbox_test AND TARGET kv_test_support)
  kv_add_sandbox_test(kv_sql_reload_sandbox_test
    SOURCES tests/core/sql_reload_sandbox_test.cpp LIBS kv_app kv_test_support)
  kv_add_sandbox_test(kv_app_create_sandbox_test
    SOURCES tests/core/app_create_sandbox_test.cpp LIBS kv_app kv_compose kv_test_support)
  kv_add_sandbox_test(kv_backup_sandbox_test
    SOURCES tests/core/backup_sandbox_test.cpp LIBS kv_base kv_test_support)
  if(TARGET korvanta)
    add_dependencies(kv_backup_sandbox_test korvanta)
  endif()
  kv_add_sandbox_test(kv_backup_engines_sandbox_test
    SOURCES tests/core/backup_engines_sandbox_test.cpp LIBS kv_base kv_test_support)
  if(TARGET korvanta)
    add_dependencies(kv_backup_engines_sandbox_test korvanta)
  endif()
  kv_add_sandbox_test(kv_release_sandbox_test
    SOURCES tests/core/release_sandbox_test.cpp LIBS kv_base kv_test_support)
  if(TARGET korvanta)
    add_dependencies(kv_release_sandbox_test korvanta)
  endif()
  kv_add_sandbox_test(kv_compose_app_sandbox_test
    SOURCES tests/core/compose_app_sandbox_test.cpp LIBS kv_compose kv_test_support)
  # It also checks the exit status of the command itself.
  if(TARGET korvanta)
    add_dependencies(kv_compose_app_sandbox_test korvanta)
  endif()
endif()

# The build's architecture reaches bundle folder, mirror path and image names.
kv_add_test(architecture_test unit SOURCES tests/core/architecture_test.cpp
  LIBS kv_installers kv_images kv_app)
