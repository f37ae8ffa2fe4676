# The stub accepts memory on the platform through the confidential-computing
# guest support.
target_link_libraries(orvan_efi_exit_host PUBLIC orvan_coco_host)
