# The chunked, resumable downloader with its progress view, its tests and the
# download benchmark tool.
add_library(kv_downloader STATIC
  internal/pkg/downloader/downloader.cpp
  internal/pkg/downloader/http.cpp
  internal/pkg/downloader/join.cpp
  internal/pkg/downloader/planning.cpp
  internal/pkg/downloader/record.cpp
  internal/pkg/downloader/transfer.cpp
  internal/pkg/downloader/view.cpp
  internal/pkg/downloader/workdir.cpp
)
target_link_libraries(kv_downloader PUBLIC kv_options kv_base CURL::libcurl
  nlohmann_json::nlohmann_json)

kv_add_test(downloader_unit_test unit
  SOURCES tests/pkg/downloader/view_test.cpp tests/pkg/downloader/record_test.cpp
  LIBS kv_downloader)

add_executable(bench_fetch bench/fetch.cpp)
target_link_libraries(bench_fetch PRIVATE kv_options kv_downloader)
set_target_properties(bench_fetch PROPERTIES OUTPUT_NAME fetch
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

# Loopback servers (nginx, a misbehaving test server) and a killed bench/fetch.
kv_add_test(downloader_integration_test integration
  SOURCES tests/pkg/downloader/downloader_test.cpp tests/pkg/downloader/resume_test.cpp
    tests/pkg/downloader/servers.cpp
  LIBS kv_downloader)
add_dependencies(downloader_integration_test bench_fetch)
