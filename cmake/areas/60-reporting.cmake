# Reporting and display: the progress display of the flows, the installation
# checks and inventory, the status report and the OS package dependencies.

# The display only formats: it needs the inventory records, not their code.
add_library(kv_display STATIC internal/pkg/display/progress.cpp)
target_link_libraries(kv_display PUBLIC kv_options)

kv_add_test(kv_display_test unit SOURCES tests/pkg/display/progress_test.cpp LIBS kv_display)

add_library(kv_report_pkg STATIC
  internal/pkg/report/http.cpp
  internal/pkg/report/inventory.cpp
  internal/pkg/report/validate.cpp)
target_link_libraries(kv_report_pkg PUBLIC kv_options kv_base
  PRIVATE CURL::libcurl nlohmann_json::nlohmann_json yaml-cpp)

kv_add_test(kv_report_credentials_test unit
  SOURCES tests/pkg/report/credentials_test.cpp LIBS kv_report_pkg)

add_library(kv_reporting STATIC
  internal/core/report.cpp
  internal/core/deps.cpp)
target_link_libraries(kv_reporting PUBLIC kv_options kv_base kv_report_pkg kv_display
  PRIVATE PkgConfig::MARIADB)

kv_add_test(kv_report_test unit SOURCES tests/core/report_test.cpp LIBS kv_reporting)

# Tests that use fixed paths and port 5000 run inside the sandbox.
function(kv_reporting_sandbox_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kv_options ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND bash ${CMAKE_SOURCE_DIR}/tests/sandbox/run.sh $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS sandbox
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    ENVIRONMENT "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KV_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

add_library(kv_report_test_support STATIC tests/pkg/report/local_registry.cpp)
target_link_libraries(kv_report_test_support PUBLIC kv_options kv_base PRIVATE CURL::libcurl OpenSSL::Crypto)

kv_reporting_sandbox_test(kv_report_registry_sandbox_test
  SOURCES tests/pkg/report/registry_sandbox_test.cpp
  LIBS kv_report_pkg kv_report_test_support)

kv_add_test(kv_report_http_test unit SOURCES tests/pkg/report/http_test.cpp LIBS kv_report_pkg)

kv_reporting_sandbox_test(kv_deps_sandbox_test SOURCES tests/core/deps_test.cpp LIBS kv_reporting)

# The report's database section needs the engine and images of the shared
# test support.
if(TARGET kv_test_support)
  kv_reporting_sandbox_test(kv_report_db_sandbox_test
    SOURCES tests/pkg/report/report_db_sandbox_test.cpp
    LIBS kv_reporting kv_test_support)
endif()
