# The fake I/O-port bus (UARTs, CRTC, 8254) behind port_io_table in host tests.
add_library(orvan_fake_ports STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_ports.cpp)
target_link_libraries(orvan_fake_ports PUBLIC orvan_host_flags orvan_fake_cpu orvan_runtime_host)
