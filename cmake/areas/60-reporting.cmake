# Reporting and display: the progress display of the flows, the installation
# checks and inventory, the status report and the OS package dependencies.

# The display only formats: it needs the inventory records, not their code.
add_library(kv_display STATIC internal/pkg/display/progress.cpp)
target_link_libraries(kv_display PUBLIC kv_options)

kv_add_test(kv_display_test unit SOURCES tests/pkg/display/progress_test.cpp LIBS kv_display)
