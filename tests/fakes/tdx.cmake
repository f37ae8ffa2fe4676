# The fake TDX module behind arch/tdx_cpu.hpp in host builds.
add_library(orvan_fake_tdx STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_tdx.cpp)
target_link_libraries(orvan_fake_tdx PUBLIC orvan_host_flags)
