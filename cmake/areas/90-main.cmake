# The service manager and the executable, built as build/korvanta.
add_library(kv_service STATIC internal/service/manager.cpp internal/service/manager_parts.cpp internal/service/preflight.cpp internal/service/plan.cpp internal/service/cleanup.cpp internal/service/kept_volumes.cpp
  internal/service/status_json.cpp internal/service/footprint.cpp internal/service/recorder.cpp
  internal/service/ownership.cpp internal/service/uninstall.cpp internal/service/install_flow.cpp
  internal/service/backup_status.cpp internal/service/releases.cpp internal/service/bundle_check.cpp
  internal/service/platform_upgrade.cpp internal/service/platform_steps.cpp internal/service/audit_head.cpp)
target_include_directories(kv_service PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(kv_service PUBLIC kv_installers kv_compose kv_app kv_backup kv_release kv_images kv_bundle kv_reporting
  kv_report_pkg kv_display kv_downloader kv_base)

add_executable(korvanta cmd/korvanta/main.cpp cmd/korvanta/commands.cpp cmd/korvanta/tree.cpp
  cmd/korvanta/parse.cpp cmd/korvanta/help.cpp cmd/korvanta/completion.cpp cmd/korvanta/manpage.cpp
  cmd/korvanta/terminal.cpp cmd/korvanta/config_commands.cpp cmd/korvanta/leaves.cpp cmd/korvanta/handler.cpp
  cmd/korvanta/banner.cpp cmd/korvanta/version.cpp cmd/korvanta/audit_trail.cpp cmd/korvanta/audit_command.cpp
  cmd/korvanta/backup_commands.cpp cmd/korvanta/release_commands.cpp)
target_link_libraries(korvanta PRIVATE kv_options kv_service kv_base CLI11::CLI11
  CURL::libcurl LibArchive::LibArchive MariaDB::client OpenSSL::Crypto Nettle::Nettle ZLIB::ZLIB)
target_include_directories(korvanta PRIVATE ${CMAKE_BINARY_DIR}/generated)
set_target_properties(korvanta PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

kv_add_test(cli_test unit SOURCES tests/cmd/cli_test.cpp tests/cmd/cli_config_test.cpp LIBS kv_base kv_project)

# The executable that ships needs no shared library and no program
# interpreter: it starts on any distribution's kernel.
if(KV_STATIC)
  add_test(NAME static_executable_test
    COMMAND bash -c "readelf -d \"$1\" | grep -q NEEDED && { echo \"$1 needs shared libraries\"; exit 1; }; readelf -l \"$1\" | grep -q INTERP && { echo \"$1 has a program interpreter\"; exit 1; }; exit 0" _ $<TARGET_FILE:korvanta>)
  set_tests_properties(static_executable_test PROPERTIES LABELS unit)
endif()
add_dependencies(cli_test korvanta)

# The operator's whole session against the real programs, in the sandbox.
kv_add_sandbox_test(session_sandbox_test SOURCES tests/service/session_sandbox_test.cpp tests/service/kernel_only.cpp
  tests/pkg/downloader/servers.cpp LIBS kv_test_support)
add_dependencies(session_sandbox_test korvanta)

# A bundle whose SHA256SUMS or signed manifest does not match installs nothing;
# a signed one installs with its key, and a second install hashes nothing again.
kv_add_sandbox_test(bundle_sums_sandbox_test SOURCES tests/service/bundle_sums_sandbox_test.cpp LIBS kv_test_support
  nlohmann_json::nlohmann_json)
add_dependencies(bundle_sums_sandbox_test korvanta)

# A bundle file renamed over between its verification and its use is refused.
kv_add_sandbox_test(bundle_swap_sandbox_test SOURCES tests/service/bundle_swap_sandbox_test.cpp LIBS kv_test_support
  kv_image_fixtures)
add_dependencies(bundle_swap_sandbox_test korvanta)

# An install or uninstall killed at several points, then run again.
kv_add_sandbox_test(kill_rerun_sandbox_test SOURCES tests/service/kill_rerun_sandbox_test.cpp LIBS kv_test_support)
add_dependencies(kill_rerun_sandbox_test korvanta)

# An operator's own settings through install, the application and uninstall.
kv_add_sandbox_test(configured_sandbox_test SOURCES tests/service/configured_sandbox_test.cpp LIBS kv_test_support)
add_dependencies(configured_sandbox_test korvanta)

# What an interrupt of each command leaves of a running application.
kv_add_sandbox_test(interrupt_sandbox_test SOURCES tests/service/interrupt_sandbox_test.cpp LIBS kv_test_support)
add_dependencies(interrupt_sandbox_test korvanta)

kv_add_test(preflight_test unit SOURCES tests/service/preflight_test.cpp LIBS kv_service kv_image_fixtures)
kv_add_test(cleanup_test unit SOURCES tests/service/cleanup_test.cpp tests/service/kept_volumes_test.cpp tests/service/ownership_test.cpp
  tests/service/audit_head_test.cpp tests/service/backup_before_change_test.cpp LIBS kv_service)

# Hostile registries and archives against the client, the real registry, and
# the executable and bench/load run with their address space capped.
kv_add_test(kv_bounded_inputs_test integration SOURCES tests/pkg/registry/bounded_inputs_test.cpp
  LIBS kv_registry kv_image_fixtures kv_test_support)
add_dependencies(kv_bounded_inputs_test korvanta bench_load)
# The same on a real host's terms: a small registry disk, /etc/hosts and a
# Ctrl-C, inside the sandbox.
kv_add_sandbox_test(kv_bounded_inputs_sandbox_test SOURCES tests/service/bounded_inputs_sandbox_test.cpp
  LIBS kv_service kv_image_fixtures kv_test_support)
add_dependencies(kv_bounded_inputs_sandbox_test korvanta)

# Only what the tool made goes again, the audit log tells every run.
kv_add_sandbox_test(ownership_sandbox_test SOURCES tests/service/ownership_sandbox_test.cpp LIBS kv_test_support)
add_dependencies(ownership_sandbox_test korvanta)

# The install and uninstall flows over a scripted runner and host.
kv_add_test(flow_test unit SOURCES tests/service/flow_test.cpp tests/service/platform_upgrade_test.cpp LIBS kv_service)
kv_add_test(backup_status_test unit SOURCES tests/service/backup_status_test.cpp LIBS kv_service)

# An install over a running platform: engine upgrade, its rollback and a new
# image under a running release's tag.
kv_add_sandbox_test(upgrade_sandbox_test SOURCES tests/service/upgrade_sandbox_test.cpp LIBS kv_test_support
  nlohmann_json::nlohmann_json)
add_dependencies(upgrade_sandbox_test korvanta)

# The scaffold deployed as releases: an application-only change leaves the
# database's container alone, through a good deploy and a failed one.
kv_add_sandbox_test(scaffold_release_sandbox_test SOURCES tests/service/scaffold_release_sandbox_test.cpp
  LIBS kv_test_support nlohmann_json::nlohmann_json)
add_dependencies(scaffold_release_sandbox_test korvanta)

# A project's named volume through uninstall, kept and then removed.
kv_add_sandbox_test(volumes_sandbox_test SOURCES tests/service/volumes_sandbox_test.cpp LIBS kv_test_support
  nlohmann_json::nlohmann_json)
add_dependencies(volumes_sandbox_test korvanta)
