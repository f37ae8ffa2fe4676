# The SEV-SNP instructions and the hypervisor behind VMGEXIT, for host builds
# of the guest support that runs whole start-up decisions.
add_library(orvan_fake_sev_cpu STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_sev_cpu.cpp
  ${CMAKE_SOURCE_DIR}/tests/coco/fake_hypervisor.cpp)
target_link_libraries(orvan_fake_sev_cpu PUBLIC orvan_host_flags orvan_fake_cpu)
