# The confidential-computing steps that the decompressor start-up calls. They
# join the coco library; it is made here when no other fragment made it.
set(coco_dir ${CMAKE_CURRENT_LIST_DIR})
if(NOT TARGET orvan_coco_host)
  orvan_dual_library(orvan_coco SOURCES ${coco_dir}/sev_status.cpp)
endif()
target_sources(orvan_coco_host PRIVATE ${coco_dir}/sev_boot.cpp ${coco_dir}/vc_boot.cpp)
target_link_libraries(orvan_coco_host PUBLIC orvan_arch_host)
if(TARGET orvan_coco_image)
  target_sources(orvan_coco_image PRIVATE ${coco_dir}/sev_boot.cpp ${coco_dir}/vc_boot.cpp
                 ${coco_dir}/sev_entry32.S)
  target_link_libraries(orvan_coco_image PUBLIC orvan_arch_image)
endif()
