# The instruction decoder that the #VC handler uses to find what faulted.
orvan_dual_library(orvan_coco_decoder
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/insn_decoder.cpp ${CMAKE_CURRENT_LIST_DIR}/insn_tables.cpp)
