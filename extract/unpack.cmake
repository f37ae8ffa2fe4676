# The kernel unpacker: the same code decompresses and places the kernel
# proper in the image and, against test payloads, on the host.
orvan_dual_library(orvan_unpack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp
  IMAGE_LIBS orvan_runtime_image zstd_image kernel_payload_constants
  HOST_LIBS orvan_runtime_host zstd_host)
