# Reporting and display: the progress display of the flows, the installation
# checks and inventory, the status report and the OS package dependencies.

# Host facts from the kernel's files and calls, for the report.
add_library(kv_hostinfo STATIC internal/pkg/hostinfo/proc.cpp internal/pkg/hostinfo/host.cpp)
target_link_libraries(kv_hostinfo PUBLIC kv_options kv_base)

# The display only formats: it needs the inventory records, not their code.
add_library(kv_display STATIC internal/pkg/display/progress.cpp internal/pkg/display/progress_blocks.cpp)
target_link_libraries(kv_display PUBLIC kv_options kv_base)

add_library(kv_report_pkg STATIC
  internal/pkg/report/http.cpp
  internal/pkg/report/inventory.cpp)
target_link_libraries(kv_report_pkg PUBLIC kv_options kv_base
  PRIVATE kv_registry nlohmann_json::nlohmann_json yaml-cpp)

# The status report (core/report) and the dependency manager (core/deps).
add_library(kv_reporting STATIC
  internal/core/report.cpp
  internal/core/report_project.cpp
  internal/core/validate.cpp
  internal/core/deps.cpp)
target_link_libraries(kv_reporting PUBLIC kv_options kv_base kv_hostinfo kv_report_pkg kv_display kv_project
  PRIVATE MariaDB::client)

# --- tests -------------------------------------------------------------------

kv_add_test(kv_hostinfo_test unit SOURCES tests/pkg/hostinfo/hostinfo_test.cpp LIBS kv_hostinfo)
kv_add_test(kv_display_test unit SOURCES tests/pkg/display/progress_test.cpp LIBS kv_display)
kv_add_test(kv_report_versions_test unit SOURCES tests/pkg/report/versions_test.cpp LIBS kv_report_pkg)
kv_add_test(kv_report_http_test unit SOURCES tests/pkg/report/http_test.cpp LIBS kv_report_pkg)
kv_add_test(kv_report_test unit SOURCES tests/core/report_test.cpp LIBS kv_reporting kv_test_support)

kv_add_test(kv_report_paging_test integration
  SOURCES tests/pkg/report/paging_test.cpp LIBS kv_report_pkg)
kv_add_test(kv_report_mysql_test integration
  SOURCES tests/pkg/report/mysql_test.cpp LIBS kv_reporting kv_test_support)

# Fills a registry over its HTTP API, for the sandbox tests below.
add_library(kv_report_test_support STATIC tests/pkg/report/registry_push.cpp)
target_link_libraries(kv_report_test_support PUBLIC kv_options kv_base
  PRIVATE CURL::libcurl OpenSSL::Crypto)

# Fixed paths, port 5000, the engine and the package-manager stand-ins.
kv_add_sandbox_test(kv_report_registry_sandbox_test
  SOURCES tests/pkg/report/registry_sandbox_test.cpp
  LIBS kv_reporting kv_report_test_support kv_test_support)
kv_add_sandbox_test(kv_report_db_sandbox_test
  SOURCES tests/pkg/report/report_db_sandbox_test.cpp
  LIBS kv_reporting kv_report_test_support kv_test_support)
kv_add_sandbox_test(kv_deps_sandbox_test SOURCES tests/core/deps_test.cpp LIBS kv_reporting)
kv_add_test(kv_report_project_test unit SOURCES tests/core/report_project_test.cpp LIBS kv_reporting)
