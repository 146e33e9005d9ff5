# The shipping images: every firmware source compiled a second time for the
# firmware target (clang, x86_64-unknown-windows, LLP64) and linked by
# lld-link into a PE32+ EFI runtime-driver image, plus the checks CTest runs
# over them (docs/firmware-images.md).
#
#   add_firmware_image(<name> DRIVER <driver> ENTRY <ns::Function> HEADER <header>
#                      [LIBS <firmware libraries>])
#
# builds images/<name>.efi from the driver's libraries (all those added with
# DRIVER <driver> unless LIBS names them) and the firmware's own memory
# primitives; call it before the directories whose tests use the image. HEADER declares ENTRY; a generated stub gives the image the
# unmangled entry the linker is told about.
#
#   firmware_stack_entries(<driver> <ns::Function>...)
#
# names further functions whose worst stack path is checked (an image's ENTRY
# always is). Both only record; firmware_finalize_checks() does the work once
# every library is known.

find_program(LLD_LINK NAMES lld-link-14 lld-link)
find_program(LLVM_READOBJ NAMES llvm-readobj-14 llvm-readobj)
find_program(LLVM_OBJDUMP NAMES llvm-objdump-14 llvm-objdump)
find_program(LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
find_package(Python3 COMPONENTS Interpreter)

set(FIRMWARE_IMAGES_ENABLED OFF)
if(CLANGXX_WIN AND LLD_LINK AND LLVM_READOBJ AND LLVM_OBJDUMP AND LLVM_DLLTOOL
   AND Python3_Interpreter_FOUND)
  set(FIRMWARE_IMAGES_ENABLED ON)
  execute_process(COMMAND ${CLANGXX_WIN} -print-resource-dir
                  OUTPUT_VARIABLE FIRMWARE_CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# Worst stack path any checked entry may take, in bytes (the reasoning is in
# docs/firmware-images.md).
set(FIRMWARE_STACK_BUDGET 12288)
set(FIRMWARE_SIZE_BASELINE ${PROJECT_SOURCE_DIR}/tests/pe/size_baseline.txt)

# The image build's compile flags. Paths are mapped so that the objects do
# not depend on where the tree or the build directory lies.
set(FIRMWARE_IMAGE_CXX_FLAGS
    --target=x86_64-unknown-windows -std=c++20 -O2
    -ffreestanding -nostdinc -isystem ${FIRMWARE_CLANG_RESOURCE_DIR}/include
    -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics
    -fno-c++-static-destructors -fno-asynchronous-unwind-tables -fno-unwind-tables
    -mno-red-zone -mno-stack-arg-probe -mgeneral-regs-only
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror -Werror=global-constructors -Werror=exit-time-destructors
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -I${PROJECT_SOURCE_DIR}/src)
set(FIRMWARE_IMAGE_LINK_FLAGS
    /subsystem:efi_runtime_driver /entry:_ModuleEntryPoint /nodefaultlib
    /base:0 /filealign:32 /Brepro /opt:ref)

function(add_firmware_image name)
  cmake_parse_arguments(IMG "" "DRIVER;ENTRY;HEADER" "LIBS" ${ARGN})
  if(NOT IMG_DRIVER OR NOT IMG_ENTRY OR NOT IMG_HEADER)
    message(FATAL_ERROR "add_firmware_image(${name}): DRIVER, ENTRY and HEADER are required")
  endif()
  set_property(GLOBAL APPEND PROPERTY FIRMWARE_IMAGES ${name})
  set_property(GLOBAL PROPERTY FIRMWARE_IMAGE_${name}_DRIVER ${IMG_DRIVER})
  set_property(GLOBAL PROPERTY FIRMWARE_IMAGE_${name}_ENTRY ${IMG_ENTRY})
  set_property(GLOBAL PROPERTY FIRMWARE_IMAGE_${name}_HEADER ${IMG_HEADER})
  set_property(GLOBAL PROPERTY FIRMWARE_IMAGE_${name}_LIBS "${IMG_LIBS}")
  set_property(GLOBAL APPEND PROPERTY FIRMWARE_STACK_ENTRIES_${IMG_DRIVER} ${IMG_ENTRY})
  # Known at once, so that tests can name the file (and depend on the
  # <name>_image target) before the build rules exist.
  set_property(GLOBAL PROPERTY FIRMWARE_IMAGE_${name}_FILE ${CMAKE_BINARY_DIR}/images/${name}.efi)
endfunction()

function(firmware_stack_entries driver)
  set_property(GLOBAL APPEND PROPERTY FIRMWARE_STACK_ENTRIES_${driver} ${ARGN})
endfunction()

# One source compiled for the firmware target: the object (with its
# -fstack-usage record) and the optimised IR the stack report reads its call
# graph from. Sets <out_var> to "obj|ll|su".
function(_firmware_compile src obj_base defines includes out_var)
  set(obj ${obj_base}.obj)
  set(ll ${obj_base}.ll)
  set(su ${obj_base}.su)
  set(flags ${FIRMWARE_IMAGE_CXX_FLAGS})
  foreach(d ${defines})
    list(APPEND flags -D${d})
  endforeach()
  foreach(i ${includes})
    list(APPEND flags -I${i})
  endforeach()
  file(RELATIVE_PATH shown ${PROJECT_BINARY_DIR} ${obj})
  add_custom_command(
    OUTPUT ${obj} ${ll}
    BYPRODUCTS ${su}
    COMMAND ${CLANGXX_WIN} ${flags} -fstack-usage -MD -MF ${obj_base}.d -c ${src} -o ${obj}
    COMMAND ${CLANGXX_WIN} ${flags} -S -emit-llvm ${src} -o ${ll}
    DEPENDS ${src}
    DEPFILE ${obj_base}.d
    COMMENT "Firmware object ${shown}"
    VERBATIM)
  set(${out_var} "${obj}|${ll}|${su}" PARENT_SCOPE)
  # The same command line, for the reproducibility check that rebuilds
  # images elsewhere.
  string(JOIN "\",\"" jflags ${flags})
  set_property(GLOBAL PROPERTY FIRMWARE_COMPILE_${obj} "{\"src\":\"${src}\",\"flags\":[\"${jflags}\"]}")
endfunction()

# Object path for a source: its place under src/ (or the build tree's src/
# for generated sources), so equal file names in two layers never collide.
function(_firmware_object_base src dir out_var)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${src})
  if(rel MATCHES "^\\.\\.")
    file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR}/src ${src})
  endif()
  if(rel MATCHES "^\\.\\.")
    get_filename_component(rel ${src} NAME)
  endif()
  string(REGEX REPLACE "\\.[^./]*$" "" rel ${rel})
  set(${out_var} ${dir}/${rel} PARENT_SCOPE)
endfunction()

function(_firmware_build_images)
  set(fwdir ${CMAKE_BINARY_DIR}/firmware)
  get_property(drivers GLOBAL PROPERTY FIRMWARE_DRIVERS)
  if(drivers)
    list(REMOVE_DUPLICATES drivers)
  endif()

  # The memory primitives: one object, linked into every image.
  _firmware_compile(${PROJECT_SOURCE_DIR}/src/fwlib/mem.cpp ${fwdir}/fwlib/mem "" "" mem_entry)
  string(REPLACE "|" ";" mem_parts "${mem_entry}")
  list(GET mem_parts 0 mem_obj)
  list(GET mem_parts 1 mem_ll)

  foreach(drv ${drivers})
    get_property(libs GLOBAL PROPERTY FIRMWARE_LIBS_${drv})
    list(REMOVE_DUPLICATES libs)
    set(lines "${mem_entry}|fwlib|fwlib\n")
    set(outputs ${mem_obj} ${mem_ll})
    foreach(lib ${libs})
      get_property(srcs GLOBAL PROPERTY FIRMWARE_LIB_SOURCES_${lib})
      get_property(incs GLOBAL PROPERTY FIRMWARE_LIB_INCLUDES_${lib})
      get_property(layer GLOBAL PROPERTY FIRMWARE_LIB_LAYER_${lib})
      set(lib_objs "")
      foreach(src ${srcs})
        _firmware_object_base(${src} ${fwdir}/${drv} base)
        _firmware_compile(${src} ${base} "SMM_FRAME_NS=${drv}" "${incs}" entry)
        string(APPEND lines "${entry}|${layer}|${lib}\n")
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 0 o)
        list(GET parts 1 l)
        list(APPEND outputs ${o} ${l})
        list(APPEND lib_objs ${o})
      endforeach()
      set_property(GLOBAL PROPERTY FIRMWARE_LIB_OBJECTS_${lib} ${lib_objs})
    endforeach()
    file(WRITE ${fwdir}/${drv}/objects.txt "${lines}")
    add_custom_target(firmware_objects_${drv} ALL DEPENDS ${outputs})
    # Generated sources come from rules of the libraries' directories.
    add_dependencies(firmware_objects_${drv} ${libs})

    get_property(entries GLOBAL PROPERTY FIRMWARE_STACK_ENTRIES_${drv})
    if(entries)
      add_test(NAME firmware_stack_${drv}
               COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/stack_report.py
                       --objects ${fwdir}/${drv}/objects.txt --budget ${FIRMWARE_STACK_BUDGET}
                       --bounds ${PROJECT_SOURCE_DIR}/cmake/stack_bounds.txt --entries ${entries})
      set_tests_properties(firmware_stack_${drv} PROPERTIES LABELS firmware)
    endif()
  endforeach()

  set(size_args "")
  get_property(images GLOBAL PROPERTY FIRMWARE_IMAGES)
  set(image_targets "")
  foreach(name ${images})
    get_property(drv GLOBAL PROPERTY FIRMWARE_IMAGE_${name}_DRIVER)
    get_property(entry GLOBAL PROPERTY FIRMWARE_IMAGE_${name}_ENTRY)
    get_property(header GLOBAL PROPERTY FIRMWARE_IMAGE_${name}_HEADER)
    get_property(libs GLOBAL PROPERTY FIRMWARE_IMAGE_${name}_LIBS)
    if(NOT libs)
      get_property(libs GLOBAL PROPERTY FIRMWARE_LIBS_${drv})
      list(REMOVE_DUPLICATES libs)
    endif()
    set(imgdir ${fwdir}/image_${name})
    set(stub ${imgdir}/image_entry.cpp)
    file(WRITE ${stub}.in
         "// Generated by cmake/FirmwareImage.cmake: the unmangled image entry.\n"
         "#include \"${header}\"\n\n"
         "extern \"C\" uefi::Status EFIAPI _ModuleEntryPoint(uefi::Handle image_handle,\n"
         "                                                  uefi::SystemTable* system_table) {\n"
         "  return ${entry}(image_handle, system_table);\n"
         "}\n")
    configure_file(${stub}.in ${stub} COPYONLY)
    _firmware_compile(${stub} ${imgdir}/image_entry "SMM_FRAME_NS=${drv}" "" stub_entry)
    string(REPLACE "|" ";" parts "${stub_entry}")
    list(GET parts 0 stub_obj)
    set(objs ${stub_obj})
    foreach(lib ${libs})
      get_property(lib_objs GLOBAL PROPERTY FIRMWARE_LIB_OBJECTS_${lib})
      list(APPEND objs ${lib_objs})
    endforeach()
    list(APPEND objs ${mem_obj})

    set(efi ${CMAKE_BINARY_DIR}/images/${name}.efi)
    add_custom_command(
      OUTPUT ${efi} ${CMAKE_BINARY_DIR}/images/${name}.map ${CMAKE_BINARY_DIR}/images/${name}.lldmap
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/images
      COMMAND ${LLD_LINK} ${FIRMWARE_IMAGE_LINK_FLAGS} /out:${efi}
              /map:${CMAKE_BINARY_DIR}/images/${name}.map
              /lldmap:${CMAKE_BINARY_DIR}/images/${name}.lldmap ${objs}
      DEPENDS ${objs}
      COMMENT "Linking firmware image images/${name}.efi"
      VERBATIM)
    add_custom_target(${name}_image ALL DEPENDS ${efi})
    list(APPEND image_targets ${name}_image)

    # The recipe the reproducibility check rebuilds from.
    set(compiles "")
    foreach(o ${objs})
      get_property(c GLOBAL PROPERTY FIRMWARE_COMPILE_${o})
      list(APPEND compiles "${c}")
    endforeach()
    string(JOIN ",\n  " jcompiles ${compiles})
    string(JOIN "\",\"" jlink ${FIRMWARE_IMAGE_LINK_FLAGS})
    file(WRITE ${imgdir}/recipe.json
         "{\"cxx\":\"${CLANGXX_WIN}\",\"linker\":\"${LLD_LINK}\",\"link_flags\":[\"${jlink}\"],\n"
         "\"source_dir\":\"${PROJECT_SOURCE_DIR}\",\"build_dir\":\"${PROJECT_BINARY_DIR}\",\n"
         "\"compiles\":[\n  ${jcompiles}\n]}\n")

    add_test(NAME firmware_image_check_${name}
             COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/image_check.py
                     --readobj ${LLVM_READOBJ} --objdump ${LLVM_OBJDUMP}
                     --object-list ${fwdir}/${drv}/objects.txt --object ${stub_obj} ${efi})
    add_test(NAME firmware_image_repro_${name}
             COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/image_repro.py
                     --recipe ${imgdir}/recipe.json --work ${imgdir}/repro --image ${efi})
    set_tests_properties(firmware_image_check_${name} firmware_image_repro_${name}
                         PROPERTIES LABELS firmware)
    list(APPEND size_args --image ${name}=${efi})
  endforeach()

  # The image check must refuse a bad object of each kind it looks for.
  string(JOIN "\",\"" jflags ${FIRMWARE_IMAGE_CXX_FLAGS})
  string(JOIN "\",\"" jlink ${FIRMWARE_IMAGE_LINK_FLAGS})
  file(WRITE ${fwdir}/probes/toolchain.json
       "{\"cxx\":\"${CLANGXX_WIN}\",\"linker\":\"${LLD_LINK}\",\"dlltool\":\"${LLVM_DLLTOOL}\",\n"
       "\"readobj\":\"${LLVM_READOBJ}\",\"objdump\":\"${LLVM_OBJDUMP}\",\n"
       "\"cxx_flags\":[\"${jflags}\"],\"link_flags\":[\"${jlink}\"],\"mem\":\"${mem_obj}\"}\n")
  add_test(NAME firmware_image_check_refuses_probes
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/image_probes.py
                   --toolchain ${fwdir}/probes/toolchain.json
                   --probes ${PROJECT_SOURCE_DIR}/tests/pe/probes --work ${fwdir}/probes
                   --check ${PROJECT_SOURCE_DIR}/scripts/image_check.py
                   --stack-report ${PROJECT_SOURCE_DIR}/scripts/stack_report.py)
  set_tests_properties(firmware_image_check_refuses_probes PROPERTIES LABELS firmware)

  foreach(drv ${drivers})
    list(APPEND size_args --objects ${drv}=${fwdir}/${drv}/objects.txt)
  endforeach()
  set(size_cmd ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/size_report.py
      --readobj ${LLVM_READOBJ} --baseline ${FIRMWARE_SIZE_BASELINE} ${size_args})
  add_test(NAME firmware_size_report COMMAND ${size_cmd})
  # The report must fail on a figure moved past its tolerance, added or gone.
  add_test(NAME firmware_size_report_refuses_drift
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/pe/size_report_test.py
                   --work ${fwdir}/size_report_test --
                   ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/size_report.py
                   --readobj ${LLVM_READOBJ} ${size_args})
  set_tests_properties(firmware_size_report firmware_size_report_refuses_drift PROPERTIES LABELS firmware)
  # cmake --build <dir> --target firmware_size_baseline: rewrites the
  # committed baseline from this build, for a change that means to move it.
  add_custom_target(firmware_size_baseline COMMAND ${size_cmd} --update VERBATIM)
  foreach(drv ${drivers})
    add_dependencies(firmware_size_baseline firmware_objects_${drv})
  endforeach()
  if(image_targets)
    add_dependencies(firmware_size_baseline ${image_targets})
  endif()
endfunction()
