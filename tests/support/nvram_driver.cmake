# nvram_add_driver_test(<name> SOURCES ... LIBS ... [LOADED_LIBS ...]
#                       [PREFIX p] [DEFINITIONS ...]): the machine-level
# cases in SOURCES built twice. <name> runs them against nvram_smm linked
# in (LIBS plus nvram_linked_driver), test names prefixed p when given;
# <name>_loaded, when the images are built, against images/nvram_smm.efi
# loaded from its file (nvram_loaded_driver.cpp, LIBS plus LOADED_LIBS; the
# driver's code is not linked for it), label "loaded", names prefixed
# "loaded/". LIBS hold what the cases need beside the driver; DEFINITIONS
# are compiled into both.
set(NVRAM_DRIVER_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})

function(nvram_add_driver_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;LOADED_LIBS;DEFINITIONS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  target_link_libraries(${name} PRIVATE nvram_linked_driver ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_PREFIX}"
                       PROPERTIES ENVIRONMENT "NVRAM_TEST_DATA=${PROJECT_SOURCE_DIR}/tests")
  if(NOT (TARGET platform_pe AND FIRMWARE_IMAGES_ENABLED))
    return()
  endif()
  get_property(image GLOBAL PROPERTY FIRMWARE_IMAGE_nvram_smm_FILE)
  string(REGEX REPLACE "\\.efi$" ".map" image_map ${image})
  string(REGEX REPLACE "\\.efi$" ".lldmap" image_lldmap ${image})
  add_executable(${name}_loaded ${T_SOURCES} ${NVRAM_DRIVER_SUPPORT_DIR}/nvram_loaded_driver.cpp)
  target_include_directories(${name}_loaded PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name}_loaded PRIVATE ${T_DEFINITIONS} SMM_FRAME_NS=nvram
                             NVRAM_SMM_IMAGE="${image}" NVRAM_SMM_IMAGE_MAP="${image_map}"
                             NVRAM_SMM_IMAGE_LLDMAP="${image_lldmap}")
  target_link_libraries(${name}_loaded PRIVATE ${T_LIBS} ${T_LOADED_LIBS} platform_pe
                        GTest::gtest GTest::gmock GTest::gtest_main)
  add_dependencies(${name}_loaded nvram_smm_image)
  gtest_discover_tests(${name}_loaded DISCOVERY_MODE PRE_TEST TEST_PREFIX "loaded/${T_PREFIX}"
                       PROPERTIES LABELS loaded ENVIRONMENT "NVRAM_TEST_DATA=${PROJECT_SOURCE_DIR}/tests")
endfunction()
