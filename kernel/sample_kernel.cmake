# The sample kernel proper that the boot tests carry, and the payload built
# from it (or from the kernel a user names with ORVAN_KERNEL_ELF).
if(ORVAN_FUZZ)
  return()
endif()

set(SAMPLE_KERNEL_DIR ${CMAKE_CURRENT_LIST_DIR})

# A kernel of its own. Its C++ code is position-independent, so it runs the
# same at the physical and at the virtual address, and a relocation the image
# got wrong shows up in the report instead of as a crash; the fields that the
# relocation pass must adjust are the probes of reloc_probe.S and the entry's
# pointers.
add_library(sample_kernel_flags INTERFACE)
target_compile_options(sample_kernel_flags INTERFACE
  -ffreestanding -fpie -mno-red-zone -mgeneral-regs-only
  -mno-mmx -mno-sse -mno-sse2 -fno-stack-protector -fno-common -fvisibility=hidden
  -fno-asynchronous-unwind-tables -fno-unwind-tables -O2
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_include_directories(sample_kernel_flags INTERFACE ${ORVAN_ROOT})

add_library(sample_kernel_objects OBJECT
  ${SAMPLE_KERNEL_DIR}/entry.S
  ${SAMPLE_KERNEL_DIR}/cpu.S
  ${SAMPLE_KERNEL_DIR}/reloc_probe.S
  ${SAMPLE_KERNEL_DIR}/early_paging.cpp
  ${SAMPLE_KERNEL_DIR}/report.cpp
  ${SAMPLE_KERNEL_DIR}/string.cpp)
target_link_libraries(sample_kernel_objects PUBLIC sample_kernel_flags)

set(SAMPLE_KERNEL_LINK_OPTIONS
  -nostdlib -static -no-pie -Wl,--emit-relocs -Wl,--build-id=none
  -Wl,-z,max-page-size=0x200000 -Wl,-z,noexecstack -Wl,-T,${SAMPLE_KERNEL_DIR}/kernel.ld)

# sample_kernel_link(NAME [extra link options]): one link of the kernel.
function(sample_kernel_link name)
  add_executable(${name} $<TARGET_OBJECTS:sample_kernel_objects>)
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX
    LINK_DEPENDS ${SAMPLE_KERNEL_DIR}/kernel.ld)
  # Extra options first: a --defsym must come before the script that tests it.
  target_link_options(${name} PRIVATE ${ARGN} ${SAMPLE_KERNEL_LINK_OPTIONS})
endfunction()

sample_kernel_link(sample_kernel)
# Only for the relocation test: the same objects 2 MiB higher.
sample_kernel_link(sample_kernel_shifted -Wl,--defsym=KERNEL_LINK_SHIFT=0x200000)

set(ORVAN_KERNEL_ELF "" CACHE FILEPATH
  "Kernel proper ELF (linked with --emit-relocs) to carry instead of the sample kernel")
set(ORVAN_KERNEL_RELOCATIONS "" CACHE FILEPATH
  "Ready relocation table for ORVAN_KERNEL_ELF (when it has no relocation sections)")

set(KERNEL_PAYLOAD_DIR ${CMAKE_BINARY_DIR}/kernel)
set(KERNEL_PAYLOAD_FILES
  ${KERNEL_PAYLOAD_DIR}/payload.bin
  ${KERNEL_PAYLOAD_DIR}/unpacked.bin
  ${KERNEL_PAYLOAD_DIR}/payload.constants
  ${KERNEL_PAYLOAD_DIR}/payload_constants.hpp)

if(ORVAN_KERNEL_ELF)
  set(kernel_elf ${ORVAN_KERNEL_ELF})
  set(kernel_depends ${ORVAN_KERNEL_ELF})
else()
  set(kernel_elf $<TARGET_FILE:sample_kernel>)
  set(kernel_depends sample_kernel)
endif()
set(relocation_args "")
if(ORVAN_KERNEL_RELOCATIONS)
  set(relocation_args --relocations ${ORVAN_KERNEL_RELOCATIONS})
  list(APPEND kernel_depends ${ORVAN_KERNEL_RELOCATIONS})
endif()

add_custom_command(OUTPUT ${KERNEL_PAYLOAD_FILES}
  COMMAND payload_builder ${relocation_args} ${kernel_elf} ${KERNEL_PAYLOAD_DIR}
  DEPENDS payload_builder ${kernel_depends}
  COMMENT "Packing the kernel proper into the payload"
  VERBATIM)
add_custom_target(sample_kernel_payload ALL DEPENDS ${KERNEL_PAYLOAD_FILES})

# Image code that needs the measured constants includes
# "payload_constants.hpp" through this target.
add_library(kernel_payload_constants INTERFACE)
target_include_directories(kernel_payload_constants INTERFACE ${KERNEL_PAYLOAD_DIR})
add_dependencies(kernel_payload_constants sample_kernel_payload)
