# Firmware libraries: freestanding C++ built the way the driver images are.
#
#   add_firmware_library(<target> DRIVER <nvram|setup_map> SOURCES ... [DEPS ...])
#
# DRIVER names the image the objects belong to and the namespace its copy of
# the shared frame is compiled into. Every library also feeds two checks run
# by CTest: the relocatable link of each driver (undefined symbols and static
# initialisers) and a compile for the LLP64 firmware target with clang; and
# the image build of FirmwareImage.cmake compiles it again for the images and
# the stack and size reports.

set(FIRMWARE_CXX_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -nostdinc++ -fno-asynchronous-unwind-tables)

find_program(CLANGXX_WIN NAMES clang++-14 clang++)
include(${CMAKE_CURRENT_LIST_DIR}/FirmwareImage.cmake)

function(add_firmware_library target)
  cmake_parse_arguments(FW "" "DRIVER" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(NOT FW_DRIVER)
    message(FATAL_ERROR "add_firmware_library(${target}): DRIVER is required")
  endif()
  add_library(${target} STATIC ${FW_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${FW_INCLUDES})
  target_compile_options(${target} PRIVATE ${FIRMWARE_CXX_FLAGS})
  target_compile_definitions(${target} PUBLIC SMM_FRAME_NS=${FW_DRIVER})
  if(FW_DEPS)
    target_link_libraries(${target} PUBLIC ${FW_DEPS})
  endif()
  # driver_<name> gathers every library of one driver, for host programs.
  if(NOT TARGET driver_${FW_DRIVER})
    add_library(driver_${FW_DRIVER} INTERFACE)
  endif()
  target_link_libraries(driver_${FW_DRIVER} INTERFACE ${target})
  set_property(GLOBAL APPEND PROPERTY FIRMWARE_LIBS_${FW_DRIVER} ${target})
  set_property(GLOBAL APPEND PROPERTY FIRMWARE_DRIVERS ${FW_DRIVER})
  # What the image build compiles again for the firmware target; the layer
  # is the library's folder under src/.
  set(abs_sources "")
  foreach(src ${FW_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND abs_sources ${abs})
  endforeach()
  file(RELATIVE_PATH layer ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY FIRMWARE_LIB_SOURCES_${target} ${abs_sources})
  set_property(GLOBAL PROPERTY FIRMWARE_LIB_INCLUDES_${target} ${FW_INCLUDES})
  set_property(GLOBAL PROPERTY FIRMWARE_LIB_LAYER_${target} ${layer})
  foreach(src ${FW_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY FIRMWARE_WIN_SOURCES
                 "${abs}|${FW_DRIVER}|${FW_INCLUDES}")
  endforeach()
endfunction()

function(firmware_finalize_checks)
  get_property(drivers GLOBAL PROPERTY FIRMWARE_DRIVERS)
  if(drivers)
    list(REMOVE_DUPLICATES drivers)
  endif()
  # Instrumented objects call their runtimes: the check is for plain builds.
  if(NOT NVRAM_SANITIZE AND NOT NVRAM_FUZZ)
    foreach(drv ${drivers})
      get_property(libs GLOBAL PROPERTY FIRMWARE_LIBS_${drv})
      list(REMOVE_DUPLICATES libs)
      set(objs "")
      foreach(lib ${libs})
        list(APPEND objs "$<TARGET_OBJECTS:${lib}>")
      endforeach()
      add_test(NAME firmware_link_${drv}
               COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_firmware_link.sh ${drv}
                       ${CMAKE_CURRENT_BINARY_DIR}/firmware_${drv}.o ${objs}
               COMMAND_EXPAND_LISTS)
    endforeach()
  endif()
  if(CLANGXX_WIN)
    get_property(entries GLOBAL PROPERTY FIRMWARE_WIN_SOURCES)
    set(lines "")
    foreach(e ${entries})
      string(APPEND lines "${e}\n")
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/firmware_sources.txt CONTENT "${lines}")
    add_test(NAME firmware_llp64_compile
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_llp64.sh ${CLANGXX_WIN}
                     ${CMAKE_BINARY_DIR}/firmware_sources.txt ${PROJECT_SOURCE_DIR}/src
                     ${CMAKE_BINARY_DIR})
  endif()
  if(FIRMWARE_IMAGES_ENABLED)
    _firmware_build_images()
  endif()
endfunction()
