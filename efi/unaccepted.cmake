# Accepting memory on the platform comes with the confidential-computing
# guests; until then the unaccepted-memory table links against a stand-in.
target_sources(orvan_efi_exit_host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/accept_memory_stand_in.cpp)
if(TARGET orvan_efi_image)
  target_sources(orvan_efi_image PRIVATE ${CMAKE_CURRENT_LIST_DIR}/accept_memory_stand_in.cpp)
endif()
