# The runtime routines every path shares: strings and memory, command line,
# options, port I/O, consoles, messages, CPU flags, random value, boot heap.
set(here ${CMAKE_CURRENT_LIST_DIR})
orvan_dual_library(orvan_runtime
  SOURCES
    ${here}/cmdline.cpp ${here}/console.cpp ${here}/cpu_flags.cpp
    ${here}/heap.cpp ${here}/memory.cpp ${here}/messages.cpp ${here}/options.cpp
    ${here}/port_io.cpp ${here}/random.cpp ${here}/serial.cpp ${here}/serial_setup.cpp
    ${here}/string.cpp
  IMAGE_SOURCES ${here}/memory_c.cpp
  # The records library reaches the image through the final link's group,
  # which refuses members that link each other.
  IMAGE_LIBS orvan_arch_image
  HOST_LIBS orvan_arch_host orvan_records_host)

# The block routines must not be compiled into calls to themselves.
set_source_files_properties(${here}/memory.cpp ${here}/memory_c.cpp PROPERTIES
  COMPILE_OPTIONS "-fno-builtin;$<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>")
