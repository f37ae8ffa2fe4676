# The fake processor behind arch/cpu.hpp in every host build.
add_library(orvan_fake_cpu STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_cpu.cpp)
target_link_libraries(orvan_fake_cpu PUBLIC orvan_host_flags)
