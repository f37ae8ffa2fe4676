# The GHCB page and the #VC handlers of the 64-bit stages. The image takes
# them, with the MSR protocol and the decoder they call, into the coco part
# that the start-up link joins.
set(vc_dir ${CMAKE_CURRENT_LIST_DIR})
set(vc_sources ${vc_dir}/ghcb_page.cpp ${vc_dir}/vc_boot.cpp)
orvan_dual_library(orvan_coco_vc
  SOURCES ${vc_sources}
  IMAGE_SOURCES ${vc_dir}/vc_xcr0.S
  HOST_LIBS orvan_coco_ghcb_host orvan_coco_decoder_host orvan_coco_host orvan_arch_host)
if(TARGET orvan_coco_image)
  target_sources(orvan_coco_image PRIVATE ${vc_sources} ${vc_dir}/vc_xcr0.S
    ${vc_dir}/ghcb_msr.cpp ${vc_dir}/ghcb_vmgexit.S
    ${vc_dir}/insn_decoder.cpp ${vc_dir}/insn_tables.cpp)
endif()
