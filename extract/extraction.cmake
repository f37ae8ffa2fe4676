# The extraction driver. Its image build joins orvan_startup_image (see
# startup/load_address.cmake); the host build holds the driver alone, so
# tests can stand in for everything it calls.
if(ORVAN_FUZZ)
  return()
endif()
orvan_dual_library(orvan_extraction
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/extraction.cpp
  IMAGE_LIBS kernel_payload_constants
  HOST_LIBS orvan_runtime_host orvan_records_host kernel_payload_constants)
