# The 16-bit setup. The portable parts also build for the host, where the
# tests run them against a fake machine and a fake BIOS. The serial set-up
# is the decompressor's own source, compiled for 16 bits.
set(realmode_parts
  ${ORVAN_ROOT}/extract/serial_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a20.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmdline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/disks_video_stand_in.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protected_mode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup_segment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/string.cpp)

if(NOT ORVAN_FUZZ)
  add_library(orvan_realmode_image STATIC
    ${CMAKE_CURRENT_LIST_DIR}/entry.S
    ${CMAKE_CURRENT_LIST_DIR}/machine.S
    ${CMAKE_CURRENT_LIST_DIR}/compiler_support.cpp
    ${realmode_parts})
  target_link_libraries(orvan_realmode_image PUBLIC orvan_realmode_flags)
  # The archive alone would give the link nothing it must take; the entry
  # pulls in the rest. The setup's zero-initialised data must end below the
  # heap, which the shared linker script does not check.
  target_link_options(orvan_realmode_image INTERFACE
    -Wl,--undefined=setup_entry ${CMAKE_CURRENT_LIST_DIR}/setup_limits.ld)
endif()

add_library(orvan_realmode_host STATIC ${realmode_parts})
target_link_libraries(orvan_realmode_host PUBLIC orvan_host_flags)
