# The image assembler, which writes the image file, and the image inspector,
# which reads one back and checks it.
add_library(orvan_assembler_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/assembler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assembler_elf.cpp)
target_link_libraries(orvan_assembler_host PUBLIC orvan_host_flags orvan_tool_support_host zstd_host)

add_executable(orvan_assembler ${CMAKE_CURRENT_LIST_DIR}/assembler_main.cpp)
target_link_libraries(orvan_assembler PRIVATE orvan_assembler_host)

add_library(orvan_inspector_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/inspector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inspector_report.cpp)
target_link_libraries(orvan_inspector_host PUBLIC orvan_host_flags payload_builder_host zstd_host)

add_executable(orvan_inspector ${CMAKE_CURRENT_LIST_DIR}/inspector_main.cpp)
target_link_libraries(orvan_inspector PRIVATE orvan_inspector_host)
