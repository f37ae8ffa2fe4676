# TDX port I/O and memory acceptance join the coco library. Acceptance reads
# the table that the EFI stub's code defines and formats its fatal message
# with the stub's formatter, and the stub accepts memory through it, so the
# host libraries name each other (static libraries may).
target_link_libraries(orvan_coco_host PUBLIC orvan_arch_host orvan_fake_tdx orvan_runtime_host
  orvan_records_host orvan_startup_c_host orvan_efi_lib_host orvan_efi_exit_host)
