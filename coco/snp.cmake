# SEV-SNP start-up, the CPUID table, page states and SVSM calls. They join
# the coco library, and with them the MSR protocol they speak, so that the
# image's start-up library carries it too.
set(snp_dir ${CMAKE_CURRENT_LIST_DIR})
set(snp_sources ${snp_dir}/cpuid_table.cpp ${snp_dir}/cpuid_fallback.cpp
    ${snp_dir}/snp_pages.cpp ${snp_dir}/svsm.cpp ${snp_dir}/snp_map.cpp)
target_sources(orvan_coco_host PRIVATE ${snp_sources} ${snp_dir}/snp_ghcb_stand_in.cpp)
target_link_libraries(orvan_coco_host PUBLIC orvan_coco_ghcb_host orvan_startup_c_host
  orvan_runtime_host orvan_fake_sev_cpu)
if(TARGET orvan_coco_image)
  target_sources(orvan_coco_image PRIVATE ${snp_sources} ${snp_dir}/ghcb_msr.cpp ${snp_dir}/sev_probe.cpp
                 ${snp_dir}/ghcb_vmgexit.S)
  target_link_libraries(orvan_coco_image PUBLIC orvan_arch_image)
endif()
