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

# Against the bundle's engine and real registries, inside the sandbox.
kv_add_sandbox_test(kv_images_sandbox_test
  SOURCES tests/core/images_sandbox_test.cpp LIBS kv_images kv_test_support)
