# The firmware-call convention, shared by every part of the stub.
orvan_dual_library(efi_firmware SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_call.cpp)
