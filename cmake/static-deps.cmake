# Libraries for the static build: one self-contained executable that needs
# nothing on the host beyond the Linux kernel.
#
# curl, libarchive, yaml-cpp and MariaDB Connector/C come from
# scripts/build-static-deps.sh (built from Debian sources into
# KV_DEPS_PREFIX); OpenSSL, Nettle, zlib, liblzma, libzstd, c-ares and GoogleTest from Debian's
# static archives of the target architecture; CLI11, nlohmann/json and {fmt}
# are used header-only.
set(KV_DEPS_PREFIX "/var/cache/korvanta-deps/${CMAKE_SYSTEM_PROCESSOR}"
    CACHE PATH "Prefix of the libraries built by scripts/build-static-deps.sh")
foreach(lib libcurl.a libarchive.a libyaml-cpp.a mariadb/libmariadbclient.a)
  if(NOT EXISTS ${KV_DEPS_PREFIX}/lib/${lib})
    message(FATAL_ERROR "${KV_DEPS_PREFIX}/lib/${lib} is missing: run "
      "`bash scripts/build-static-deps.sh ${CMAKE_SYSTEM_PROCESSOR}` (make deps does)")
  endif()
endforeach()

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_library(KV_CARES_LIBRARY NAMES libcares.a REQUIRED)
find_library(KV_NETTLE_LIBRARY NAMES libnettle.a REQUIRED)
find_library(KV_ZSTD_LIBRARY NAMES libzstd.a REQUIRED)
find_library(KV_LZMA_LIBRARY NAMES liblzma.a REQUIRED)
add_library(Zstd::Zstd STATIC IMPORTED)
set_target_properties(Zstd::Zstd PROPERTIES IMPORTED_LOCATION ${KV_ZSTD_LIBRARY})
add_library(Nettle::Nettle STATIC IMPORTED)
set_target_properties(Nettle::Nettle PROPERTIES IMPORTED_LOCATION ${KV_NETTLE_LIBRARY})

# Every program of the tree, the tests included, is linked the same way, so
# the executable the tests run is the one that ships.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# kv_static_lib(TARGET ARCHIVE INCLUDE_DIR DEPS...)
function(kv_static_lib target archive include)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${KV_DEPS_PREFIX}/lib/${archive}
    INTERFACE_INCLUDE_DIRECTORIES ${KV_DEPS_PREFIX}/${include}
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

kv_static_lib(yaml-cpp libyaml-cpp.a include)
kv_static_lib(LibArchive::LibArchive libarchive.a include ZLIB::ZLIB Zstd::Zstd ${KV_LZMA_LIBRARY} Threads::Threads)
kv_static_lib(CURL::libcurl libcurl.a include
  ${KV_CARES_LIBRARY} OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
kv_static_lib(MariaDB::client mariadb/libmariadbclient.a include/mariadb
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} m)

# yaml-cpp has no run-time version call; its package file knows.
file(STRINGS ${KV_DEPS_PREFIX}/lib/cmake/yaml-cpp/yaml-cpp-config-version.cmake _kv_yaml_line
  REGEX "^set\\(PACKAGE_VERSION \"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" KV_YAML_CPP_VERSION "${_kv_yaml_line}")
