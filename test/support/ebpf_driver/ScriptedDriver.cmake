# The scripted eBPF driver: a library named as the agent expects the driver library
# ("libnetwork_observer.so"), built for tests only, into the directory of the
# executables that load it. It is never installed beside the shipped agent.
include_guard(GLOBAL)

# quenlo_scripted_ebpf_driver(<target> <output directory> [WITHOUT_CONN_ROLE])
# WITHOUT_CONN_ROLE leaves out the entry point "ebpf_update_conn_role".
function(quenlo_scripted_ebpf_driver target dir)
  cmake_parse_arguments(ARG "WITHOUT_CONN_ROLE" "" "" ${ARGN})
  add_library(${target} SHARED ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ScriptedDriver.cpp)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME network_observer LIBRARY_OUTPUT_DIRECTORY ${dir}
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  # The standard library and JsonCpp only: nothing of the agent. It exports the nine
  # entry points and the control symbol, nothing else.
  target_link_libraries(${target} PRIVATE PkgConfig::JSONCPP Threads::Threads)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ScriptedDriver.map")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ScriptedDriver.map)
  if(ARG_WITHOUT_CONN_ROLE)
    target_compile_definitions(${target} PRIVATE QUENLO_SCRIPTED_DRIVER_WITHOUT_CONN_ROLE)
  endif()
endfunction()
