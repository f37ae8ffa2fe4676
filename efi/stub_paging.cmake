# The paging-depth switch copies the start-up's mode-switch code and reads the
# shared page-table masks.
if(TARGET orvan_efi_host)
  target_link_libraries(orvan_efi_host PUBLIC orvan_startup_host orvan_coco_host)
endif()
