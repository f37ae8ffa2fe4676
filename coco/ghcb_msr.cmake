# SEV detection and the GHCB MSR protocol: the lowest layer of the SEV guest
# support. The host build leaves VMGEXIT to the tests' hypervisor.
orvan_dual_library(orvan_coco_ghcb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ghcb_msr.cpp ${CMAKE_CURRENT_LIST_DIR}/sev_probe.cpp
  IMAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ghcb_vmgexit.S
  IMAGE_LIBS orvan_arch_image
  HOST_LIBS orvan_arch_host)
