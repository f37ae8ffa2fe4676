# Confidential-computing guest support used by the decompressor path.
set(coco_dir ${CMAKE_CURRENT_LIST_DIR})
orvan_dual_library(orvan_coco
  SOURCES ${coco_dir}/sev_status.cpp ${coco_dir}/tdx.cpp ${coco_dir}/accept_memory.cpp)
