# A UEFI firmware in both widths for the stub's host tests.
add_library(fake_firmware STATIC ${CMAKE_CURRENT_LIST_DIR}/firmware.cpp)
target_link_libraries(fake_firmware PUBLIC orvan_host_flags efi_firmware_host GTest::gtest)
