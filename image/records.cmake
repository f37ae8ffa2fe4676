# The boot records: layouts live in the headers; this library holds the few
# routines and the one global that go with them.
orvan_dual_library(orvan_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/boot_block.cpp)
