# Checks the link of the shipped executable (QUENLO_STATIC_LINK):
#   cmake -DREADELF=<readelf> -DEXE=<quenlo> -DALLOWED=<a,b,...> -DTCMALLOC=<ON|OFF> -P ReleaseLinkCheck.cmake
# It may load only the allowed shared libraries; with tcmalloc the allocator is
# compiled into the executable; C++ exceptions are unwound by the system's libgcc,
# not by a copy that a static archive brought in.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
execute_process(COMMAND ${READELF} -d -W ${EXE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${EXE} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" entries "${dynamic}")
set(needed "")
foreach(entry ${entries})
  string(REGEX REPLACE ".*\\[(.+)\\]" "\\1" library "${entry}")
  list(APPEND needed ${library})
endforeach()
message(STATUS "loads: ${needed}")
if(NOT needed)
  message(FATAL_ERROR "no shared libraries found in ${EXE}: not a dynamic executable?")
endif()
foreach(library ${needed})
  if(NOT library IN_LIST ALLOWED)
    message(SEND_ERROR "${EXE} loads ${library}, which the shipped build links statically")
  endif()
endforeach()

# Symbols bind in the order of the list: the system's unwinder must come before
# libunwind's copy of it.
list(FIND needed libunwind.so.8 unwind_at)
list(FIND needed libgcc_s.so.1 gcc_at)
if(unwind_at GREATER_EQUAL 0 AND (gcc_at LESS 0 OR gcc_at GREATER unwind_at))
  message(SEND_ERROR "${EXE} loads libunwind.so.8 before libgcc_s.so.1")
endif()

execute_process(COMMAND ${READELF} -s -W ${EXE} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -s ${EXE} failed")
endif()
# A defined symbol's section index is a number; an undefined one's is UND. Linkers
# differ in which defined symbols they keep global (mold makes tcmalloc's aliases local).
if(TCMALLOC AND NOT symbols MATCHES "FUNC +[A-Z]+ +DEFAULT +[0-9]+ tc_malloc\n")
  message(SEND_ERROR "${EXE} does not contain tcmalloc")
endif()
if(symbols MATCHES "FUNC +[A-Z]+ +DEFAULT +[0-9]+ _Unwind_RaiseException\n")
  message(SEND_ERROR "${EXE} defines its own _Unwind_RaiseException")
endif()
