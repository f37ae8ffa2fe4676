# The processor layer is header-only. Image code gets the instructions; host
# code gets the same functions bound to the fake CPU of the tests.
add_library(orvan_arch_image INTERFACE)
target_link_libraries(orvan_arch_image INTERFACE orvan_image_flags)
add_library(orvan_arch_host INTERFACE)
target_link_libraries(orvan_arch_host INTERFACE orvan_host_flags orvan_fake_cpu)
