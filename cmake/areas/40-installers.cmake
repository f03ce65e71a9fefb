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
