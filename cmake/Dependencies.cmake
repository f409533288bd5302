# Every third-party library comes from the system (Debian's -dev packages, see
# scripts/install-deps.sh) and is exposed as an imported target.
#
# QUENLO_STATIC_LINK (the shipped build) links each library from its static archive
# where Debian ships one; see the end of this file for what stays dynamic and why.
if(QUENLO_STATIC_LINK)
  set(Boost_USE_STATIC_LIBS ON)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS regex filesystem thread system)
find_package(RapidJSON REQUIRED)

if(CMAKE_CROSSCOMPILING)
  # The host's protoc generates code for the target's runtime library: the two must
  # be one release.
  execute_process(COMMAND ${Protobuf_PROTOC_EXECUTABLE} --version OUTPUT_VARIABLE protoc_version)
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" protoc_version "${protoc_version}")
  if(NOT protoc_version VERSION_EQUAL Protobuf_VERSION)
    message(FATAL_ERROR "protoc ${protoc_version} does not match the target's Protocol Buffers ${Protobuf_VERSION}")
  endif()
endif()

pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET spdlog)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(GFLAGS REQUIRED IMPORTED_TARGET gflags)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(UNWIND REQUIRED IMPORTED_TARGET libunwind)
pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)
find_library(LEVELDB_LIBRARY leveldb REQUIRED)
# The exactly-once checkpoint database; link this target rather than the file.
add_library(quenlo::leveldb INTERFACE IMPORTED)
target_link_libraries(quenlo::leveldb INTERFACE ${LEVELDB_LIBRARY})

add_library(quenlo::spdlog INTERFACE IMPORTED)
# Debian's spdlog is built against the system fmt.
target_compile_definitions(quenlo::spdlog INTERFACE SPDLOG_FMT_EXTERNAL SPDLOG_COMPILED_LIB)
target_link_libraries(quenlo::spdlog INTERFACE PkgConfig::SPDLOG PkgConfig::FMT)

if(NOT QUENLO_STATIC_LINK)
  return()
endif()

# Libraries that stay dynamic in the shipped build: the system's run-time libraries;
# libcurl with its TLS stack (OpenSSL), whose archive needs libraries Debian ships
# no archives of (nghttp2, libidn2, librtmp, libssh2, libpsl, GSSAPI, LDAP, brotli);
# and JsonCpp, of which Debian ships the shared library only. The release link test
# (test/ferrow) holds the executable to this list.
set(QUENLO_DYNAMIC_LIBRARIES
  ld-linux-x86-64.so.2 ld-linux-aarch64.so.1 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1
  libcurl.so.4 libssl.so.3 libcrypto.so.3 libjsoncpp.so.25)

# quenlo_static_archives(<target> <pkg-config prefix> [<extra targets>...])
# Points an imported target of pkg_check_modules at the static archives of its
# module's static link list (pkg-config --static); a library without an archive
# stays dynamic. Each archive is an imported library of its own that needs the ones
# after it, so that the link line keeps them in that order. Extra targets are what
# the first archive needs that its package file does not name.
function(quenlo_static_archives target prefix)
  set(items "")
  foreach(name ${${prefix}_STATIC_LIBRARIES})
    if(name MATCHES "^(pthread|dl|m|rt|c)$")
      list(APPEND items Threads::Threads ${CMAKE_DL_LIBS})
      continue()
    endif()
    if(NOT TARGET quenlo::archive::${name})
      find_library(QUENLO_ARCHIVE_${name} NAMES lib${name}.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
      if(NOT QUENLO_ARCHIVE_${name})
        message(STATUS "no static archive of ${name}: linked dynamically")
        list(APPEND items ${name})
        continue()
      endif()
      add_library(quenlo::archive::${name} STATIC IMPORTED)
      set_target_properties(quenlo::archive::${name} PROPERTIES IMPORTED_LOCATION ${QUENLO_ARCHIVE_${name}})
    endif()
    list(APPEND items quenlo::archive::${name})
  endforeach()
  if("-pthread" IN_LIST ${prefix}_STATIC_LDFLAGS_OTHER)
    list(APPEND items Threads::Threads)
  endif()
  list(REMOVE_DUPLICATES items)
  set(previous "")
  foreach(item ${items})
    if(previous MATCHES "^quenlo::archive::")
      set_property(TARGET ${previous} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${item})
    endif()
    set(previous ${item})
  endforeach()
  list(GET items 0 first)
  if(ARGN AND first MATCHES "^quenlo::archive::")
    set_property(TARGET ${first} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${items}")
endfunction()

quenlo_static_archives(PkgConfig::GFLAGS GFLAGS)
quenlo_static_archives(PkgConfig::YAMLCPP YAMLCPP)
quenlo_static_archives(PkgConfig::RE2 RE2)
quenlo_static_archives(PkgConfig::ZSTD ZSTD)
quenlo_static_archives(PkgConfig::LZ4 LZ4)
quenlo_static_archives(PkgConfig::ZLIB ZLIB)
quenlo_static_archives(PkgConfig::MINIZIP MINIZIP)
quenlo_static_archives(PkgConfig::XXHASH XXHASH)
quenlo_static_archives(PkgConfig::UUID UUID)
# Debian's x86_64 archive of libunwind is not position-independent, so it cannot go
# into the (position-independent) executable: where a trial link fails it stays dynamic.
include(CheckCXXSourceCompiles)
get_target_property(unwind_shared PkgConfig::UNWIND INTERFACE_LINK_LIBRARIES)
quenlo_static_archives(PkgConfig::UNWIND UNWIND)
set(CMAKE_REQUIRED_LIBRARIES ${QUENLO_ARCHIVE_unwind} ${QUENLO_ARCHIVE_lzma})
set(CMAKE_REQUIRED_FLAGS "-fPIE")
set(CMAKE_REQUIRED_LINK_OPTIONS "-pie")
check_cxx_source_compiles([[
#define UNW_LOCAL_ONLY
#include <libunwind.h>
int main() {
    unw_context_t context;
    unw_cursor_t cursor;
    unw_getcontext(&context);
    unw_init_local(&cursor, &context);
    return unw_step(&cursor);
}]] QUENLO_UNWIND_ARCHIVE_LINKS)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT QUENLO_UNWIND_ARCHIVE_LINKS)
  message(STATUS "libunwind's archive is not position-independent: linked dynamically")
  set_target_properties(PkgConfig::UNWIND PROPERTIES INTERFACE_LINK_LIBRARIES "${unwind_shared}")
  list(APPEND QUENLO_DYNAMIC_LIBRARIES libunwind.so.8)
endif()
# tcmalloc walks stacks with libunwind on some machines; its package file omits it.
# Its archive defines operator new in the same unit as malloc, so an executable that
# replaces operator new itself (the benchmarks' counting allocator; property
# QUENLO_SHARED_ALLOCATOR) takes the shared library instead.
get_target_property(tcmalloc_shared PkgConfig::TCMALLOC INTERFACE_LINK_LIBRARIES)
quenlo_static_archives(PkgConfig::TCMALLOC TCMALLOC PkgConfig::UNWIND)
get_target_property(tcmalloc_static PkgConfig::TCMALLOC INTERFACE_LINK_LIBRARIES)
set(shared_allocator "$<BOOL:$<TARGET_PROPERTY:QUENLO_SHARED_ALLOCATOR>>")
set(items "")
foreach(item ${tcmalloc_shared})
  list(APPEND items "$<${shared_allocator}:${item}>")
endforeach()
foreach(item ${tcmalloc_static})
  list(APPEND items "$<$<NOT:${shared_allocator}>:${item}>")
endforeach()
set_target_properties(PkgConfig::TCMALLOC PROPERTIES INTERFACE_LINK_LIBRARIES "${items}")
# The archive of the Protocol Buffers runtime, in a variable of its own (the module's
# cached one keeps the shared library of an earlier configuration); it compresses
# with zlib.
find_library(QUENLO_ARCHIVE_protobuf NAMES libprotobuf.a REQUIRED)
set_target_properties(protobuf::libprotobuf PROPERTIES IMPORTED_LOCATION ${QUENLO_ARCHIVE_protobuf})
get_target_property(configurations protobuf::libprotobuf IMPORTED_CONFIGURATIONS)
foreach(configuration IN LISTS configurations)
  if(NOT configuration)
    continue()
  endif()
  set_target_properties(protobuf::libprotobuf PROPERTIES IMPORTED_LOCATION_${configuration} ${QUENLO_ARCHIVE_protobuf})
endforeach()
set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES PkgConfig::ZLIB Threads::Threads)

# LevelDB compresses with snappy, which its library file does not say.
foreach(name leveldb snappy)
  find_library(QUENLO_ARCHIVE_${name} NAMES lib${name}.a REQUIRED)
  add_library(quenlo::archive::${name} STATIC IMPORTED)
  set_target_properties(quenlo::archive::${name} PROPERTIES IMPORTED_LOCATION ${QUENLO_ARCHIVE_${name}})
endforeach()
set_target_properties(quenlo::archive::leveldb PROPERTIES
  INTERFACE_LINK_LIBRARIES "quenlo::archive::snappy;Threads::Threads")
set_target_properties(quenlo::leveldb PROPERTIES INTERFACE_LINK_LIBRARIES quenlo::archive::leveldb)

# Debian ships spdlog and fmt as shared libraries only, but both also build from
# their headers alone: the shipped build compiles them in.
set_target_properties(PkgConfig::FMT PROPERTIES INTERFACE_LINK_LIBRARIES ""
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
# (Its package file asks for the compiled library in its compile flags.)
set_target_properties(PkgConfig::SPDLOG PROPERTIES INTERFACE_LINK_LIBRARIES Threads::Threads
  INTERFACE_COMPILE_OPTIONS "")
set_target_properties(quenlo::spdlog PROPERTIES INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL)

# libunwind (archive and shared library alike) carries its own copy of the C++
# exception unwinder (_Unwind_*); with the system's libgcc_s read first, exceptions
# take the system's, and only libunwind's stack walker is used.
add_link_options("LINKER:--push-state,--no-as-needed" -lgcc_s "LINKER:--pop-state")
