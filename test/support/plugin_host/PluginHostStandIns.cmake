# The plug-in host stand-ins, for tests and benchmarks only: an adapter ("libpalvask.so")
# and a host ("libpalvorn.so") per variant directory under
# <build>/test/plugin_host/<variant>/, all sharing the journal library. Variants:
#   full          both complete
#   adapter_v1    adapter without the V2 registration
#   adapter_none  adapter without either registration
#   host_no_<S>   host without the symbol S (InitPluginBaseV2 too; host_no_init lacks
#                 both initialisations)
# Every includer sees the directory; the targets are defined once.
set(QUENLO_PLUGIN_HOST_STANDIN_DIR ${PROJECT_BINARY_DIR}/test/plugin_host)
include_guard(GLOBAL)
set(QUENLO_PLUGIN_HOST_SYMBOLS LoadGlobalConfig LoadPipeline UnloadPipeline StopAllPipelines Stop
    StopBuiltInModules Start GetContainerMeta ProcessLog ProcessLogGroup GetGoMetrics)

add_library(plugin_host_journal SHARED ${CMAKE_CURRENT_LIST_DIR}/StandInJournal.cpp)
target_include_directories(plugin_host_journal PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
set_target_properties(plugin_host_journal PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QUENLO_PLUGIN_HOST_STANDIN_DIR})

function(quenlo_plugin_host_standin target source output dir)
  add_library(${target} MODULE ${source})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output}
                        LIBRARY_OUTPUT_DIRECTORY ${QUENLO_PLUGIN_HOST_STANDIN_DIR}/${dir}
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PRIVATE plugin_host_journal Threads::Threads)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  add_dependencies(plugin_host_standins ${target})
endfunction()

add_custom_target(plugin_host_standins)
set(adapter ${CMAKE_CURRENT_LIST_DIR}/StandInAdapter.cpp)
set(host ${CMAKE_CURRENT_LIST_DIR}/StandInHost.cpp)
set(variants full adapter_v1 adapter_none host_no_InitPluginBaseV2 host_no_init)
foreach(symbol ${QUENLO_PLUGIN_HOST_SYMBOLS})
  list(APPEND variants host_no_${symbol})
endforeach()
foreach(variant ${variants})
  set(adapterDefs "")
  set(hostDefs "")
  if(variant STREQUAL "adapter_v1")
    set(adapterDefs STANDIN_WITHOUT_V2)
  elseif(variant STREQUAL "adapter_none")
    set(adapterDefs STANDIN_WITHOUT_REGISTER)
  elseif(variant STREQUAL "host_no_init")
    set(hostDefs STANDIN_OMIT_InitPluginBaseV2 STANDIN_OMIT_InitPluginBase)
  elseif(variant MATCHES "^host_no_(.+)$")
    set(hostDefs STANDIN_OMIT_${CMAKE_MATCH_1})
  endif()
  quenlo_plugin_host_standin(palvask_${variant} ${adapter} palvask ${variant} ${adapterDefs})
  quenlo_plugin_host_standin(palvorn_${variant} ${host} palvorn ${variant} ${hostDefs})
endforeach()
