# The stub's main road: memory library, exit from boot services, the main
# routine and the steps that later work fills in. The entries and the
# mixed-mode thunk exist only in the image.
set(efi_core_dir ${CMAKE_CURRENT_LIST_DIR})

# The memory map, the exit and the E820 conversion: what reads the
# firmware's memory map, also built for the fuzz build.
set(efi_exit_sources
  ${efi_core_dir}/memory_map.cpp
  ${efi_core_dir}/exit_boot.cpp
  ${efi_core_dir}/pci.cpp
  ${efi_core_dir}/unaccepted_memory.cpp)
add_library(orvan_efi_exit_host STATIC ${efi_exit_sources})
target_link_libraries(orvan_efi_exit_host PUBLIC orvan_host_flags efi_firmware_host orvan_efi_lib_host
  orvan_records_host)

# The fuzz build has no kernel payload, which the main routine needs.
if(ORVAN_FUZZ)
  return()
endif()

orvan_dual_library(orvan_efi
  SOURCES
    ${efi_core_dir}/exit_image.cpp
    ${efi_core_dir}/stub_entry.cpp
    ${efi_core_dir}/apple.cpp
    ${efi_core_dir}/executable_ranges.cpp
    ${efi_core_dir}/graphics.cpp
    ${efi_core_dir}/initrd.cpp
    ${efi_core_dir}/paging_switch.cpp
    ${efi_core_dir}/random_seed.cpp
    ${efi_core_dir}/secure_boot.cpp
    ${efi_core_dir}/sev_snp_boot.cpp
    ${efi_core_dir}/tpm_event_log.cpp
  IMAGE_SOURCES
    ${efi_exit_sources}
    ${efi_core_dir}/entry.S
    ${efi_core_dir}/mixed_mode.S
  IMAGE_LIBS orvan_runtime_image orvan_records_image kernel_payload_constants
  HOST_LIBS orvan_efi_exit_host efi_firmware_host orvan_efi_lib_host orvan_runtime_host orvan_records_host
            kernel_payload_constants)

# The image links orvan_efi_image in one group with the runtime; the EFI
# library and the call convention depend on the runtime too, so their sources
# join this library instead of forming a second, cyclic group.
foreach(part efi_firmware_image orvan_efi_lib_image)
  if(TARGET ${part})
    get_target_property(part_sources ${part} SOURCES)
    target_sources(orvan_efi_image PRIVATE ${part_sources})
  endif()
endforeach()
