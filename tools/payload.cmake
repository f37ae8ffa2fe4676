# What the host tools share: the one ELF reader and the message formatting.
add_library(orvan_tool_support_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/elf_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_format.cpp)
target_link_libraries(orvan_tool_support_host PUBLIC orvan_host_flags)

# The payload builder: a host library (the tests drive it directly) and the
# command that the kernel build runs.
add_library(payload_builder_host STATIC ${CMAKE_CURRENT_LIST_DIR}/payload_builder.cpp)
target_link_libraries(payload_builder_host PUBLIC orvan_host_flags orvan_tool_support_host zstd_host)

add_executable(payload_builder ${CMAKE_CURRENT_LIST_DIR}/payload_main.cpp)
target_link_libraries(payload_builder PRIVATE payload_builder_host)
