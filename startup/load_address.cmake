# The load-address choice and the early ACPI and EFI table lookups.
set(load_address_dir ${CMAKE_CURRENT_LIST_DIR})
orvan_dual_library(orvan_startup_c
  SOURCES
    ${load_address_dir}/kaslr.cpp
    ${load_address_dir}/acpi.cpp
    ${load_address_dir}/efi_tables.cpp
  HOST_SOURCES ${load_address_dir}/boot_memory_host.cpp
  HOST_LIBS orvan_runtime_host orvan_records_host)

# The final link's library group knows orvan_startup_image only; like the
# EFI stub's parts, these join it as sources (at the end of the top-level
# directory, whichever fragment defines that library).
function(orvan_join_startup_image)
  if(NOT TARGET orvan_startup_image)
    return()
  endif()
  foreach(part orvan_startup_c_image orvan_extraction_image orvan_coco_image)
    if(TARGET ${part})
      get_target_property(part_sources ${part} SOURCES)
      target_sources(orvan_startup_image PRIVATE ${part_sources})
    endif()
  endforeach()
  target_link_libraries(orvan_startup_image PUBLIC kernel_payload_constants)
endfunction()
if(NOT ORVAN_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL orvan_join_startup_image)
endif()

# The BIOS data area lies in the first page, which GCC otherwise takes for
# a null pointer's neighbourhood when it sees a constant address there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${load_address_dir}/acpi.cpp PROPERTIES COMPILE_OPTIONS "--param=min-pagesize=0")
endif()
