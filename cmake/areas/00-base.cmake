# The spine every other area links: errors, process runner and host helpers,
# signals, logger, configuration and the host identifier.
add_library(kv_base STATIC
  internal/pkg/errors/errors.cpp
  internal/pkg/utils/process.cpp internal/pkg/utils/files.cpp
  internal/pkg/utils/package.cpp
  internal/pkg/utils/signals.cpp
  internal/pkg/utils/trust.cpp
  internal/pkg/utils/host_lock.cpp
  internal/pkg/utils/mounts.cpp
  internal/pkg/utils/children.cpp
  internal/pkg/utils/interrupt_exit.cpp
  internal/pkg/utils/temp.cpp
  internal/pkg/utils/port_holder.cpp
  internal/pkg/utils/digest.cpp
  internal/pkg/utils/redact.cpp
  internal/pkg/utils/user.cpp
  internal/pkg/output/output.cpp
  internal/pkg/utils/utc_time.cpp
  internal/pkg/record/record.cpp
  internal/pkg/audit/audit.cpp
  internal/pkg/audit/audit_lines.cpp
  internal/pkg/utils/yaml.cpp
  internal/pkg/logger/logger.cpp
  internal/pkg/logger/encoder.cpp
  internal/pkg/logger/rotating_writer.cpp
  internal/config/config.cpp
  internal/config/config_decode.cpp
  internal/config/config_comments.cpp
  internal/config/config_checks.cpp
  internal/config/config_folders.cpp
  internal/pkg/copyright/hardware.cpp
  internal/pkg/copyright/identifier.cpp
)
target_link_libraries(kv_base PUBLIC kv_options yaml-cpp nlohmann_json::nlohmann_json
  Nettle::Nettle ZLIB::ZLIB)

kv_add_test(utils_test unit SOURCES tests/pkg/utils/process_files_test.cpp tests/pkg/utils/trust_test.cpp
  tests/pkg/utils/host_lock_test.cpp tests/pkg/utils/interrupt_cleanup_test.cpp tests/pkg/utils/yaml_test.cpp
  tests/pkg/utils/utc_time_test.cpp tests/pkg/utils/digest_test.cpp tests/pkg/utils/redact_test.cpp
  tests/pkg/errors/errors_test.cpp
  LIBS kv_base)
# Streaming gzip on several cores, for backups of any size within a fixed memory.
add_library(kv_gzip STATIC internal/pkg/gzip/writer.cpp internal/pkg/gzip/reader.cpp)
target_link_libraries(kv_gzip PUBLIC kv_base ZLIB::ZLIB)
kv_add_test(gzip_test unit SOURCES tests/pkg/gzip/gzip_test.cpp LIBS kv_gzip)
# The writer and reader against gzip itself, for bench/gzip.sh.
add_executable(bench_gzip bench/gzip.cpp)
target_link_libraries(bench_gzip PRIVATE kv_options kv_gzip)
set_target_properties(bench_gzip PROPERTIES OUTPUT_NAME gzip RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

kv_add_test(logger_test unit SOURCES tests/pkg/logger/logger_test.cpp LIBS kv_base)
kv_add_test(output_test unit SOURCES tests/pkg/output/output_test.cpp LIBS kv_base)
kv_add_test(config_test unit SOURCES tests/config/config_test.cpp LIBS kv_base)
kv_add_test(identifier_test unit SOURCES tests/pkg/copyright/identifier_test.cpp LIBS kv_base)
kv_add_test(record_test unit SOURCES tests/pkg/record/record_test.cpp LIBS kv_base)
kv_add_test(audit_test unit SOURCES tests/pkg/audit/audit_test.cpp LIBS kv_base)
kv_add_test(config_folders_test unit SOURCES tests/config/config_folders_test.cpp LIBS kv_base)
