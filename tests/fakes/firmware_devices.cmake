# Devices and services for the stub's steps that talk to hardware.
add_library(fake_firmware_devices STATIC ${CMAKE_CURRENT_LIST_DIR}/firmware_devices.cpp)
target_link_libraries(fake_firmware_devices PUBLIC fake_firmware)
