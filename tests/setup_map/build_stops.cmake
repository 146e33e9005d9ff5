# A refused definition must stop the real build, not only make the generator
# exit with 1. Configures the project in a scratch directory over a copy of
# the shipped definitions with one fault put in, builds the driver and
# expects the build to fail at that definition with its file, line and
# reason, and no table left behind. Then the definition is mended and the
# same build must pass, so the failure was the definition's.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DMAKE_PROGRAM=...
#         -DCXX=... -DCC=... -P build_stops.cmake

foreach(var SOURCE_DIR WORK_DIR GENERATOR MAKE_PROGRAM CXX CC)
  if(NOT ${var})
    message(FATAL_ERROR "build_stops: ${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/defs)
file(GLOB defs ${SOURCE_DIR}/src/setup_map/defs/*.def)
file(COPY ${defs} DESTINATION ${WORK_DIR}/defs)

# The fault: the byte before WatchDogTimerOs is left out, a gap of one byte.
set(def ${WORK_DIR}/defs/me_setup.def)
file(READ ${def} good)
string(REGEX REPLACE "\n32[ \t]+1[ \t]+Unknown_32[^\n]*" "" bad "${good}")
if(bad STREQUAL good)
  message(FATAL_ERROR "build_stops: me_setup.def has no 'Unknown_32' line to take out")
endif()
file(WRITE ${def} "${bad}")
string(FIND "${bad}" "WatchDogTimerOs" at)
string(SUBSTRING "${bad}" 0 ${at} before)
string(REGEX MATCHALL "\n" newlines "${before}")
list(LENGTH newlines line)
math(EXPR line "${line} + 1")

set(build ${WORK_DIR}/build)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
          -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
          -DCMAKE_C_COMPILER=${CC} -DNVRAM_BENCH=OFF -DSETUP_MAP_DEFS_DIR=${WORK_DIR}/defs
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build_stops: configure failed:\n${out}")
endif()

set(table ${build}/src/setup_map/setup_fields_2.cpp)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target setup_map
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "build_stops: the build went on past a refused definition:\n${out}")
endif()
set(want "me_setup.def:${line}: error: gap: 'WatchDogTimerOs' is at offset 33")
string(FIND "${out}" "${want}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "build_stops: the failing build does not say '${want}':\n${out}")
endif()
if(EXISTS ${table})
  message(FATAL_ERROR "build_stops: a table was left behind for the refused definition")
endif()

file(WRITE ${def} "${good}")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target setup_map
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT EXISTS ${table})
  message(FATAL_ERROR "build_stops: the mended definition does not build:\n${out}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "build_stops: refused at me_setup.def:${line}, built once mended")
