# Filling the local registry: online (pull from a remote registry) and
# offline (load archives from disk), both through the docker client.
add_library(kv_images STATIC
  internal/core/docker_cli.cpp
  internal/core/images_online.cpp
  internal/core/images_offline.cpp
)
target_link_libraries(kv_images PUBLIC kv_base)

kv_add_test(kv_images_online_test unit SOURCES tests/core/images_online_test.cpp LIBS kv_images)
kv_add_test(kv_images_offline_test unit SOURCES tests/core/images_offline_test.cpp LIBS kv_images)

# Against the bundle's engine and registries, inside the sandbox.
if(COMMAND kv_add_sandbox_test)
  kv_add_sandbox_test(kv_images_sandbox_test SOURCES tests/core/images_sandbox_test.cpp LIBS kv_images)
else()
  # Until the sandbox area defines its helper: the same wrapper, by hand.
  add_executable(kv_images_sandbox_test tests/core/images_sandbox_test.cpp)
  target_link_libraries(kv_images_sandbox_test PRIVATE kv_options kv_images GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME kv_images_sandbox_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/sandbox/run.sh $<TARGET_FILE:kv_images_sandbox_test>)
  set_tests_properties(kv_images_sandbox_test PROPERTIES LABELS sandbox
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    ENVIRONMENT "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KV_BUILD_DIR=${CMAKE_BINARY_DIR}")
endif()
