# The platform installers: the Docker engine, the image registry, jq, the
# /etc/profile block and Git removal (kv_installers), and docker-compose
# (kv_compose, whose application half is added by its own area).
add_library(kv_installers STATIC
  internal/core/docker.cpp
  internal/core/docker_files.cpp
  internal/core/docker_upgrade.cpp
  internal/core/engine_stop.cpp
  internal/core/program.cpp
  internal/core/registry.cpp
  internal/core/jq.cpp
  internal/core/env.cpp
  internal/core/git.cpp
)
target_link_libraries(kv_installers PUBLIC kv_base kv_downloader PRIVATE LibArchive::LibArchive yaml-cpp)

add_library(kv_compose STATIC internal/core/compose.cpp)
target_link_libraries(kv_compose PUBLIC kv_base kv_downloader PRIVATE kv_installers)

# One binary for every installer test. Suites named *Sandbox* install for
# real into /usr/local/bin, /etc and /data and bind port 5000: they refuse to
# run outside the sandbox harness, which installers_sandbox_test runs them in;
# installers_test runs the rest as unit tests.
kv_add_test(installers_test unit
  SOURCES
    tests/core/docker_test.cpp
    tests/core/registry_test.cpp
    tests/core/program_test.cpp
    tests/core/compose_install_test.cpp
    tests/core/jq_test.cpp
    tests/core/env_test.cpp
    tests/core/git_test.cpp
  LIBS kv_installers kv_compose kv_test_support LibArchive::LibArchive OpenSSL::Crypto)
set_property(TEST installers_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-*Sandbox*")

add_test(NAME installers_sandbox_test
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/sandbox/run.sh $<TARGET_FILE:installers_test> --gtest_filter=*Sandbox*)
set_tests_properties(installers_sandbox_test PROPERTIES LABELS sandbox
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  ENVIRONMENT "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KV_BUILD_DIR=${CMAKE_BINARY_DIR};KV_BUNDLE_DIR=${KV_BUNDLE_DIR}")
