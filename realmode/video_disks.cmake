# Disk probing and video mode selection join the setup's library. They take
# the place of the empty steps the library holds until they exist; the host
# library keeps those, so its own tests need nothing from here.
set(realmode_disks_video
  ${CMAKE_CURRENT_LIST_DIR}/edd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_bios.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_cards.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_select.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_vesa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_vga.cpp)

if(TARGET orvan_realmode_image)
  get_target_property(realmode_image_sources orvan_realmode_image SOURCES)
  list(FILTER realmode_image_sources EXCLUDE REGEX "disks_video_stand_in\\.cpp$")
  set_property(TARGET orvan_realmode_image PROPERTY SOURCES
    ${realmode_image_sources} ${realmode_disks_video})
endif()
