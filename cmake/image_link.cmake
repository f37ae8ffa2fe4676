# The final image: the real-mode part and the protected-mode image are linked
# separately, then orvan_assembler lays both out in one file with the headers
# that firmware and loaders read. The result is build/orvan.img (the same
# file is a PE32+ EFI application, a boot-protocol image and a BIOS image).
#
# What the entries provide:
# - efi/entry.S (library orvan_efi_image): the global symbols
#   `efi_firmware_entry` (PE AddressOfEntryPoint), `efi_compat_entry_32`
#   (named by the .compat record), `efi_handover_32` (header's
#   efi_handover_entry_offset) and `efi_handover_64`; at efi_handover_32 +
#   0x200 there must be a jump (E9 rel32 or EB rel8) to efi_handover_64.
#   Any .text.* section names will do.
# - startup/entry.S (library orvan_startup_image): `boot_entry_32` as the
#   first bytes of section .head.entry32 (at image offset 0, at most 0x200
#   bytes) and `boot_entry_64` first in section .head.entry64 (image offset
#   0x200). More code goes in ordinary .text.* sections. It also holds
#   `entry_stack` (16 KiB in .bss.entry_stack).
# - realmode/entry.S (library orvan_realmode_image, built with
#   orvan_realmode_flags): `setup_entry` first in section
#   .setup.entry (file offset 0x26C); code in .text.*, data in
#   .data.*/.rodata.*; image/setup_tail.S ends the data with the version text
#   and `image_end_signature`.
# The protected-mode link is position-independent at address 0: a symbol's
# value is its image offset. Nothing may need a run-time relocation (no
# absolute addresses in data, no 32-bit absolute references to symbols in
# .code32 either: use differences from a label). The link fails otherwise.
# Symbols the image layout defines for code: image_bss, image_bss_end,
# page_table_area (0x20000 bytes), page_table_area_end, paging_switch_page,
# image_memory_end, image_data_start/image_data_end, compressed_payload,
# compressed_payload_end. Zero-initialised data comes in a fixed order, by
# section name (a global variable's own with -fdata-sections): entry_stack
# first, then early_nmi_count, the heap bounds,
# active_boot_block (or any object in .bss.shared*), boot_block_scratch,
# decompressor_heap, everything else, and last, page-aligned, whatever is in
# section .bss_last.* (for mixed_mode_identity_tables: its section must be
# ".bss_last.mixed_mode_identity_tables", "aw", @nobits; a ".bss.*" name
# would be taken by the general pattern first).
if(ORVAN_FUZZ)
  return()
endif()

# ---- Real-mode part --------------------------------------------------------
add_executable(orvan_setup)
target_link_libraries(orvan_setup PRIVATE orvan_setup_parts orvan_realmode_image)
target_link_options(orvan_setup PRIVATE
  -m16 -nostdlib -static -no-pie -Wl,-T,${ORVAN_ROOT}/image/setup.ld
  -Wl,--gc-sections -Wl,--build-id=none -Wl,-z,noexecstack)
# Linked by the C++ driver: with C++ objects in the setup, the C driver would
# make CMake add the host's C++ run-time libraries, which do not exist for
# 32-bit code (and -nostdlib means none is wanted).
set_target_properties(orvan_setup PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX
  LINK_DEPENDS "${ORVAN_ROOT}/image/setup.ld;${ORVAN_ROOT}/realmode/setup_limits.ld")

# ---- Protected-mode image --------------------------------------------------
# Entries and layout objects that nothing in the image refers to: roots for
# --gc-sections.
set(image_entry_symbols boot_entry_32 boot_entry_64 efi_firmware_entry
    efi_compat_entry_32 efi_handover_32 efi_handover_64 image_info
    entry_stack mixed_mode_identity_tables)
set(image_undefined_options "")
foreach(symbol ${image_entry_symbols})
  list(APPEND image_undefined_options -Wl,--undefined=${symbol})
endforeach()

# The subsystems' libraries call each other in every direction, so they are
# searched as one group until nothing more is missing.
add_executable(orvan_image)
target_link_libraries(orvan_image PRIVATE orvan_image_flags orvan_image_parts
  "$<LINK_GROUP:RESCAN,orvan_startup_image,orvan_extraction_image,orvan_coco_image,orvan_efi_image,orvan_efi_lib_image,orvan_unpack_image,orvan_runtime_image,orvan_records_image,zstd_image>")
target_link_options(orvan_image PRIVATE
  -nostdlib -static-pie -Wl,-T,${ORVAN_ROOT}/image/image.ld -Wl,--gc-sections
  -Wl,-z,max-page-size=0x1000 -Wl,--build-id=none -Wl,-z,noexecstack
  -Wl,--no-undefined -Wl,--orphan-handling=error ${image_undefined_options})
set_target_properties(orvan_image PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX
  LINK_DEPENDS ${ORVAN_ROOT}/image/image.ld)

# The image file: both parts laid out with the headers that firmware and
# loaders read, and the measured constants of the payload the image carries.
set(ORVAN_IMAGE_FILE ${CMAKE_BINARY_DIR}/orvan.img)
add_custom_command(OUTPUT ${ORVAN_IMAGE_FILE}
  COMMAND orvan_assembler $<TARGET_FILE:orvan_setup> $<TARGET_FILE:orvan_image>
          ${ORVAN_PAYLOAD_DIR}/payload.constants ${ORVAN_IMAGE_FILE}
  DEPENDS orvan_assembler orvan_setup orvan_image ${ORVAN_PAYLOAD_DIR}/payload.constants
  COMMENT "Assembling ${ORVAN_IMAGE_FILE}"
  VERBATIM)
add_custom_target(orvan_image_file ALL DEPENDS ${ORVAN_IMAGE_FILE})
