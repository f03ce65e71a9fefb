# The test sandbox and the helpers that start real servers inside it.
#
# kv_add_sandbox_test(NAME SOURCES ... LIBS ...): a GoogleTest binary run as
# `bash tests/sandbox/run.sh <binary>` (private namespaces, copy-on-write
# root, systemctl and package-manager stand-ins), label `sandbox`, with
# KV_SOURCE_DIR, KV_BUILD_DIR and KV_BUNDLE_DIR in its environment.

function(kv_add_sandbox_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kv_options ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND bash ${CMAKE_SOURCE_DIR}/tests/sandbox/run.sh $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS sandbox
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    ENVIRONMENT "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KV_BUILD_DIR=${CMAKE_BINARY_DIR};KV_BUNDLE_DIR=${KV_BUNDLE_DIR}")
endfunction()

# Real dockerd, registry and MariaDB for tests; free of GoogleTest.
add_library(kv_test_support STATIC tests/support/servers.cpp tests/support/scripted_http.cpp)
target_link_libraries(kv_test_support PUBLIC kv_base kv_options CURL::libcurl nlohmann_json::nlohmann_json)

# The harness proves itself: engine, registry, push and a compose project
# inside the sandbox...
kv_add_sandbox_test(sandbox_smoke_test
  SOURCES tests/sandbox/sandbox_smoke_test.cpp
  LIBS kv_test_support)
# ...and, run from the host, that such a run leaves the host as it was.
add_test(NAME sandbox_host_untouched_test
  COMMAND sandbox_smoke_test --gtest_filter=SandboxHost.*)
set_tests_properties(sandbox_host_untouched_test PROPERTIES LABELS sandbox
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  ENVIRONMENT "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KV_BUILD_DIR=${CMAKE_BINARY_DIR};KV_BUNDLE_DIR=${KV_BUNDLE_DIR};KV_SMOKE_BINARY=$<TARGET_FILE:sandbox_smoke_test>")

# Both static executables on a bare root folder, chrooted (the aarch64 one
# under qemu-user): version, help, first run and an HTTPS download.
if(KV_STATIC AND NOT CMAKE_CROSSCOMPILING)
  set(KV_ARM64_BUILD_DIR ${CMAKE_SOURCE_DIR}/build-arm64 CACHE PATH "The aarch64 build folder (make arm64)")
  add_test(NAME bare_root_sandbox_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/sandbox/run.sh bash ${CMAKE_SOURCE_DIR}/tests/sandbox/bare_root_test.sh)
  set_tests_properties(bare_root_sandbox_test PROPERTIES LABELS sandbox
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    ENVIRONMENT "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KV_BUILD_DIR=${CMAKE_BINARY_DIR};KV_ARM64_BUILD_DIR=${KV_ARM64_BUILD_DIR};KV_SANDBOX_BINDS=${KV_ARM64_BUILD_DIR}")
endif()
