# Helpers that give every subsystem the same shape: static libraries of its sources, and
# test executables of its tests. A library is a folder's .cpp files, or the sources its
# call names: some take several folders (`collection_pipeline` five), and some folders
# are cut into several libraries (`common`, `config/common_provider`); the comment
# beside such a call says what its library holds and why. scripts/check-layers.sh
# holds the direction of their includes.

# quenlo_library(<name> [SOURCES <files>...] [DEPS <targets>...])
# Without SOURCES the .cpp files of the calling folder are taken.
function(quenlo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quenlo_test(<name> [SOURCES <files>...] [DEPS <targets>...] [LONG <gtest filter>])
# Without SOURCES the .cpp files of the calling folder are taken. Each test case
# runs in a process of its own under CTest, so process-wide singletons start fresh.
# The cases LONG matches are long ones, labelled "long" in place of their executable
# (`ctest -L long`; the discovery cannot give a case two labels): they run only in the
# long run (QUENLO_CI_LONG=1) and skip with the reason otherwise.
function(quenlo_test name)
  cmake_parse_arguments(ARG "" "LONG" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  quenlo_test_executable(${name} "${ARG_SOURCES}" "${ARG_DEPS}" GTest::gtest_main "${ARG_LONG}")
endfunction()

# quenlo_isolated_test(<name> [SOURCES <files>...] [DEPS <targets>...] [HOSTS <names>...]
#                      [LONG <gtest filter>])
# A test executable whose own main first enters an isolated network
# (test/support/IsolatedNetwork.h): HOSTS resolve to 127.0.0.1, the isolated tests' CA
# is trusted, and servers may listen on any port of 127.0.0.1. Needs root; elsewhere
# every case is skipped with the reason. LONG as for quenlo_test.
function(quenlo_isolated_test name)
  cmake_parse_arguments(ARG "" "LONG" "SOURCES;DEPS;HOSTS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  list(APPEND ARG_SOURCES ${PROJECT_SOURCE_DIR}/test/support/IsolatedTestMain.cpp)
  quenlo_test_executable(${name} "${ARG_SOURCES}" "${ARG_DEPS}" "" "${ARG_LONG}")
  list(JOIN ARG_HOSTS "," hosts)
  target_compile_definitions(${name} PRIVATE QUENLO_ISOLATED_HOSTS="${hosts}")
endfunction()

# The common part of both kinds of test executable; `main` is the library that brings
# the main function, if any; an argument after it is the filter of the long cases.
function(quenlo_test_executable name sources deps main)
  set(long "${ARGV4}")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${deps} test_support GTest::gtest GTest::gmock ${main})
  # Without batches, the test framework and the standard headers most tests include are
  # parsed once per executable: parsing them was most of a test file's compile time.
  if(NOT QUENLO_UNITY_BUILD)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <string> <vector> <memory> <map> <optional>
                              <functional> <atomic> <mutex> <thread> <chrono> <filesystem>)
  endif()
  # In optimised builds the test files themselves compile at -O1, in about 60 % of the
  # time -O2 takes; the code under test (the libraries, the support, the agent) keeps
  # the build's flags.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  # Tests find fixtures and built artefacts through these two paths.
  target_compile_definitions(${name} PRIVATE
    QUENLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUENLO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Each case is labelled with its executable, so CI can run the cases of chosen
  # executables only (the ThreadSanitizer stage builds just those).
  if(long)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${long}" TEST_LIST ${name}_TESTS
                         PROPERTIES LABELS ${name})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${long}" TEST_LIST ${name}_LONG_TESTS
                         PROPERTIES LABELS long)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_LIST ${name}_TESTS PROPERTIES LABELS ${name})
  endif()
endfunction()

# quenlo_emulated_subset(<test executable> [<suite>...])
# The cases of the executable in the suites named (every case if none is named) carry
# the label "arm64_small" beside their executable's: the run under emulation on a machine
# of few cores takes only those (the tests of the agent binary, and those of code whose
# results depend on byte order, alignment, the signedness of char or memory order).
# Target arm64_small_tests builds their executables. With QUENLO_EMULATED_SUBSET the
# executable of named suites keeps only its files that define one of them or no case at
# all (shared fixtures and helpers): the rest would be compiled and linked for nothing.
function(quenlo_emulated_subset name)
  get_target_property(binary_dir ${name} BINARY_DIR)
  get_target_property(source_dir ${name} SOURCE_DIR)
  if(ARGN)
    list(JOIN ARGN "|" suites)
    set(regex "^(${suites})\\.")
  else()
    set(regex ".")
  endif()
  # Run by CTest after the discovery, which leaves the names in <name>_TESTS.
  set(script ${binary_dir}/${name}_arm64_small.cmake)
  file(WRITE ${script} "foreach(test IN LISTS ${name}_TESTS)
  if(test MATCHES [==[${regex}]==])
    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${name};arm64_small\")
  endif()
endforeach()
")
  set_property(DIRECTORY ${source_dir} APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  if(NOT TARGET arm64_small_tests)
    add_custom_target(arm64_small_tests)
  endif()
  add_dependencies(arm64_small_tests ${name})
  if(ARGN)
    get_target_property(sources ${name} SOURCES)
    set(kept "")
    foreach(source ${sources})
      file(STRINGS ${source} cases REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
      file(STRINGS ${source} ours REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\((${suites}) *,")
      if(NOT cases OR ours)
        list(APPEND kept ${source})
      endif()
    endforeach()
    # Every build lists them: the subset compiles them in unity batches of their own, so
    # CI compiles each on its own on every machine (quenlo_write_emulated_subset).
    set_property(GLOBAL APPEND PROPERTY QUENLO_EMULATED_SUBSET_SOURCES ${kept})
    if(QUENLO_EMULATED_SUBSET)
      set_property(TARGET ${name} PROPERTY SOURCES ${kept})
    endif()
  endif()
endfunction()

# Writes <build>/emulated-subset-sources.txt: the source files, relative to the tree, that
# the executables of named suites keep with QUENLO_EMULATED_SUBSET, one a line.
function(quenlo_write_emulated_subset)
  get_property(sources GLOBAL PROPERTY QUENLO_EMULATED_SUBSET_SOURCES)
  list(TRANSFORM sources REPLACE "^${PROJECT_SOURCE_DIR}/" "")
  list(REMOVE_DUPLICATES sources)
  list(JOIN sources "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/emulated-subset-sources.txt "${text}\n")
endfunction()

# quenlo_bench(<name> SOURCES <files>... [DEPS <targets>...])
function(quenlo_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Shared benchmark support is included as "bench/support/...".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  # A benchmark may count allocations by replacing operator new: it takes the shared
  # tcmalloc, whose archive defines that operator too (see Dependencies.cmake).
  set_target_properties(${name} PROPERTIES QUENLO_SHARED_ALLOCATOR ON)
endfunction()

# quenlo_fuzz(<name> SOURCES <files>... [DEPS <targets>...])
# A libFuzzer target (QUENLO_FUZZ builds only); run it with a corpus directory and
# -max_total_time=<seconds>.
function(quenlo_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# Adds every direct sub-folder of the calling folder that has a CMakeLists.txt.
function(quenlo_add_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# quenlo_proto_library(<name> [DIRS <sub-folders>...] [SOURCES <files>...] [DEPS <targets>...])
# Compiles the .proto files of the calling folder, with that folder as the import
# root (imports name bare files), together with the folder's .cpp files. Generated
# headers land in the build tree under the folder's path ("protobuf/zaq/x.pb.h").
# With DIRS the schemas of those sub-folders are compiled instead, each sub-folder
# its own import root ("protobuf/config_server/v1/x.pb.h").
function(quenlo_proto_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;SOURCES;DEPS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  set(all_protos)
  foreach(dir ${ARG_DIRS})
    file(GLOB protos_${dir} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.proto)
    list(APPEND all_protos ${protos_${dir}})
  endforeach()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  # The schemas are not sources of the target: protobuf_generate would take every one
  # of them for each folder.
  quenlo_library(${name} SOURCES ${ARG_SOURCES} DEPS protobuf::libprotobuf ${ARG_DEPS})
  # Generated units define the same file-local tables.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  foreach(dir ${ARG_DIRS})
    get_filename_component(src_dir ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ABSOLUTE)
    get_filename_component(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${dir} ABSOLUTE)
    file(MAKE_DIRECTORY ${out_dir})
    protobuf_generate(TARGET ${name} LANGUAGE cpp APPEND_PATH PROTOS ${protos_${dir}}
      IMPORT_DIRS ${src_dir} PROTOC_OUT_DIR ${out_dir})
    # Generated units include their imports by bare name.
    target_include_directories(${name} PUBLIC ${out_dir})
  endforeach()
  # Every schema registers itself with the runtime at start, also where no code of
  # the program names its classes: keep each generated unit in the final link.
  foreach(proto ${all_protos})
    get_filename_component(base ${proto} NAME)
    string(REPLACE "_" "_5f" id ${base})
    string(REPLACE "." "_2e" id ${id})
    target_link_options(${name} INTERFACE "LINKER:--undefined=descriptor_table_${id}")
  endforeach()
endfunction()
