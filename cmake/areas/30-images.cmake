# The registry HTTP API client and image archives read in place.
add_library(kv_registry STATIC
  internal/pkg/registry/http.cpp
  internal/pkg/registry/auth.cpp
  internal/pkg/registry/manifest.cpp
  internal/pkg/registry/client.cpp
  internal/pkg/registry/archive.cpp
  internal/pkg/registry/archive_image.cpp
  internal/pkg/registry/archive_pick.cpp
  internal/pkg/registry/push.cpp
  internal/pkg/registry/copy.cpp
  internal/pkg/registry/save.cpp
)
target_link_libraries(kv_registry PUBLIC kv_base PRIVATE CURL::libcurl LibArchive::LibArchive Zstd::Zstd
  nlohmann_json::nlohmann_json OpenSSL::Crypto ZLIB::ZLIB)

# Filling the local registry: online (copied from a remote registry) and
# offline (archives from disk), both over the registry API.
add_library(kv_images STATIC
  internal/core/images_online.cpp
  internal/core/images_offline.cpp
)
target_link_libraries(kv_images PUBLIC kv_base kv_registry)

kv_add_test(kv_images_online_test unit SOURCES tests/core/images_online_test.cpp LIBS kv_images)

# Against the bundle's engine and real registries, inside the sandbox.
kv_add_sandbox_test(kv_images_sandbox_test
  SOURCES tests/core/images_sandbox_test.cpp LIBS kv_images kv_image_fixtures kv_test_support)

# The client and both components against real registries on loopback.
add_library(kv_image_fixtures STATIC tests/support/image_fixtures.cpp)
target_link_libraries(kv_image_fixtures PUBLIC kv_registry kv_options
  PRIVATE LibArchive::LibArchive nlohmann_json::nlohmann_json ZLIB::ZLIB)
kv_add_test(kv_registry_unit_test unit SOURCES tests/pkg/registry/registry_unit_test.cpp LIBS kv_registry kv_test_support)
kv_add_test(kv_images_registry_test integration
  SOURCES tests/core/images_registry_test.cpp tests/support/registry_token.cpp tests/pkg/downloader/servers.cpp
  LIBS kv_images kv_image_fixtures kv_test_support OpenSSL::Crypto)

# The offline bundle made on a connected machine: programs from the mirror,
# images from the remote registry.
add_library(kv_bundle STATIC internal/core/bundle.cpp internal/core/bundle_manifest.cpp
  internal/core/bundle_verify.cpp)
target_include_directories(kv_bundle PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(kv_bundle PUBLIC kv_images kv_installers kv_downloader kv_signing kv_base
  PRIVATE nlohmann_json::nlohmann_json)

# Ed25519 keys and signatures in the formats openssl reads and writes.
add_library(kv_signing STATIC internal/pkg/signing/ed25519.cpp)
target_link_libraries(kv_signing PUBLIC kv_base PRIVATE OpenSSL::Crypto)

# The manifest, keys and verification on small bundles in temporary
# folders, with the openssl program on the other side.
kv_add_test(kv_bundle_trust_test unit SOURCES tests/core/bundle_trust_test.cpp tests/pkg/signing/ed25519_test.cpp
  LIBS kv_bundle kv_image_fixtures kv_test_support)
kv_add_test(kv_bundle_test integration
  SOURCES tests/core/bundle_test.cpp tests/pkg/downloader/servers.cpp
  LIBS kv_bundle kv_image_fixtures kv_test_support)

# The direct load on its own, for bench/images.sh.
add_executable(bench_load bench/load.cpp)
target_link_libraries(bench_load PRIVATE kv_options kv_images)
set_target_properties(bench_load PROPERTIES OUTPUT_NAME load RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

# Archives made by umoci, skopeo and podman, loaded into a real registry;
# in the sandbox, as those tools keep a cache in /var/lib/containers.
kv_add_sandbox_test(kv_images_tools_test SOURCES tests/core/images_tools_test.cpp
  LIBS kv_images kv_image_fixtures kv_test_support)
