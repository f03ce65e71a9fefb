# The platform installers: the Docker engine, the image registry, jq, the
# /etc/profile block and Git removal (kv_installers), and docker-compose
# (kv_compose, whose application half is added by its own area).
add_library(kv_installers STATIC
  internal/core/docker.cpp
  internal/core/registry.cpp
  internal/core/jq.cpp
  internal/core/env.cpp
  internal/core/git.cpp
)
target_link_libraries(kv_installers PUBLIC kv_base kv_downloader PRIVATE LibArchive::LibArchive yaml-cpp)

add_library(kv_compose STATIC internal/core/compose.cpp)
target_link_libraries(kv_compose PUBLIC kv_base kv_downloader PRIVATE kv_installers)

# One binary for every installer test. Suites named *Sandbox* install for
# real into /usr/local/bin, /etc and /data and bind port 5000, so they only
# run inside the sandbox harness; the rest are unit tests.
set(KV_INSTALLER_TEST_SOURCES
  tests/core/docker_test.cpp
  tests/core/registry_test.cpp
  tests/core/compose_install_test.cpp
  tests/core/jq_test.cpp
  tests/core/env_test.cpp
  tests/core/git_test.cpp
)
kv_add_test(installers_unit_test unit
  SOURCES ${KV_INSTALLER_TEST_SOURCES}
  LIBS kv_installers kv_compose LibArchive::LibArchive OpenSSL::Crypto)
set_property(TEST installers_unit_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-*Sandbox*")
