# The decompressor's start-up: entries, processor check, interrupt tables,
# boot page tables and the paging-depth switch.
set(startup_dir ${CMAKE_CURRENT_LIST_DIR})

orvan_dual_library(orvan_startup
  SOURCES
    ${startup_dir}/cpu_check.cpp
    ${startup_dir}/ident_map.cpp
    ${startup_dir}/interrupts.cpp
    ${startup_dir}/paging_levels.cpp
    # Plain bytes to the host, which tests the copy and its fix-up.
    ${startup_dir}/paging_switch.S
  IMAGE_SOURCES
    ${startup_dir}/entry.S
    ${startup_dir}/startup_steps.cpp
    ${startup_dir}/cache.S
    ${startup_dir}/trap_stubs.S
  IMAGE_LIBS orvan_runtime_image orvan_records_image
  HOST_LIBS orvan_runtime_host orvan_records_host)

if(TARGET orvan_startup_image)
  find_program(startup_readelf NAMES readelf REQUIRED)
  # The processor check runs before long mode, so the image takes a 32-bit
  # build of it, for the oldest processor that could reach it: it must not
  # itself use what it checks for (CMOV among them). It may hold no relocations: the conversion to the 64-bit
  # object format carries code only, and nothing in it refers elsewhere.
  set(cpu_check_32 ${CMAKE_CURRENT_BINARY_DIR}/cpu_check_32.o)
  add_custom_command(OUTPUT ${cpu_check_32}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -m32 -march=i386 -O2 -ffreestanding -fno-pic
            -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
            -fno-stack-protector -mgeneral-regs-only -ffunction-sections -fno-ident
            # The C headers' fixed-width types, as for the 16-bit setup: the
            # C++ library has no 32-bit headers here.
            -DORVAN_REALMODE=1 -I${ORVAN_ROOT}
            -c ${startup_dir}/cpu_check.cpp -o ${cpu_check_32}.i386
    COMMAND ${CMAKE_COMMAND} -DOBJECT=${cpu_check_32}.i386 -DREADELF=${startup_readelf}
            -P ${startup_dir}/no_relocations.cmake-script
    COMMAND ${CMAKE_OBJCOPY} -I elf32-i386 -O elf64-x86-64 ${cpu_check_32}.i386 ${cpu_check_32}
    DEPENDS ${startup_dir}/cpu_check.cpp ${startup_dir}/cpu_check.hpp ${ORVAN_ROOT}/arch/cpu.hpp
            ${startup_dir}/no_relocations.cmake-script
    COMMENT "Building the 32-bit processor check"
    VERBATIM)
  set_source_files_properties(${cpu_check_32} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  # The 64-bit build of the check stays out of the image.
  get_target_property(startup_image_sources orvan_startup_image SOURCES)
  list(REMOVE_ITEM startup_image_sources ${startup_dir}/cpu_check.cpp)
  set_target_properties(orvan_startup_image PROPERTIES SOURCES "${startup_image_sources}")
  target_sources(orvan_startup_image PRIVATE ${cpu_check_32})
endif()
