# The EFI stub's library: messages, formatting, the command line from the
# load options and the stub's own options.
# In the image the runtime routines come from the final link's library group;
# naming the runtime here as well would tie this library into a cycle with it.
set(efi_lib_dir ${CMAKE_CURRENT_LIST_DIR})
orvan_dual_library(orvan_efi_lib
  SOURCES
    ${efi_lib_dir}/format.cpp
    ${efi_lib_dir}/log.cpp
    ${efi_lib_dir}/load_options_cmdline.cpp
    ${efi_lib_dir}/options.cpp
    ${efi_lib_dir}/tpm_measure.cpp
    ${efi_lib_dir}/efifb_options.cpp
  IMAGE_LIBS efi_firmware_image
  HOST_LIBS efi_firmware_host orvan_runtime_host)
