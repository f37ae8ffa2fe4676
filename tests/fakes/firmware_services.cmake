# Variables, device paths and test-written protocols for the fake firmware.
# They join the fake itself, so every test's firmware has them; the link
# wraps the fake's constructor and the host 32-bit call path to reach them.
target_sources(fake_firmware PRIVATE ${CMAKE_CURRENT_LIST_DIR}/firmware_services.cpp)
target_link_options(fake_firmware INTERFACE
  "LINKER:--wrap=_ZN4fake8firmwareC1Eb" "LINKER:--wrap=efi_call_firmware32")
