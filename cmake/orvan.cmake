# Compiler flavours and the helpers that every folder uses.

set(ORVAN_ROOT ${CMAKE_SOURCE_DIR})
# Where the kernel build writes the payload the image carries and its
# measured constants (payload.bin, payload.constants, payload_constants.hpp).
set(ORVAN_PAYLOAD_DIR ${CMAKE_BINARY_DIR}/kernel)

# For the QEMU boot scripts: they import their shared runner from tests/boot/,
# and leave no byte code behind in the source tree.
set(ORVAN_BOOT_SCRIPT_ENVIRONMENT "PYTHONPATH=${ORVAN_ROOT}/tests/boot;PYTHONDONTWRITEBYTECODE=1")

# The image and the kernel it carries come out the same bytes whatever folders
# they are built in: paths in debug information and in __FILE__ are written
# relative to the source folder, and the build folder is called "build".
# The later map wins, so a build folder inside the source folder is named
# by the second.
set(ORVAN_PATH_MAP_FLAGS
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)

# Freestanding 64-bit image code: no SSE state to save, no red zone (trap
# handlers run on the same stack), no canaries, nothing that needs a runtime.
set(ORVAN_IMAGE_COMMON_FLAGS
  -ffreestanding -fno-stack-protector -mno-red-zone -mgeneral-regs-only
  -mno-mmx -mno-sse -mno-sse2 -fpie -fvisibility=hidden
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections -fno-common -O2 -g ${ORVAN_PATH_MAP_FLAGS})
set(ORVAN_IMAGE_CXX_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)

add_library(orvan_image_flags INTERFACE)
target_compile_options(orvan_image_flags INTERFACE
  ${ORVAN_IMAGE_COMMON_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:${ORVAN_IMAGE_CXX_FLAGS}>)
target_compile_definitions(orvan_image_flags INTERFACE ORVAN_IMAGE=1)
target_include_directories(orvan_image_flags INTERFACE ${ORVAN_ROOT})

# 16-bit setup code, run by the BIOS loader in real mode. Its code must end
# below the compatibility record at 0x4000, and its smallest stack is 1 KiB:
# the stack needs no more than the 4-byte alignment that the entry gives it,
# no frame pointer, and loops are left as written (their rewritten forms take
# more bytes in 16-bit code). No function's frame may take a quarter of that
# stack.
add_library(orvan_realmode_flags INTERFACE)
target_compile_options(orvan_realmode_flags INTERFACE
  -m16 -march=i386 -Os -mpreferred-stack-boundary=2 -fomit-frame-pointer
  -fno-tree-loop-optimize -Werror=stack-usage=256 -ffreestanding -fno-pic -fno-pie -fno-stack-protector
  -mregparm=3 -mgeneral-regs-only -fno-asynchronous-unwind-tables
  -fno-unwind-tables -ffunction-sections -fdata-sections -fno-common ${ORVAN_PATH_MAP_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:${ORVAN_IMAGE_CXX_FLAGS}>)
target_compile_definitions(orvan_realmode_flags INTERFACE ORVAN_REALMODE=1)
target_include_directories(orvan_realmode_flags INTERFACE ${ORVAN_ROOT})

# Host code: tools, unit tests, fuzzers, benchmarks.
add_library(orvan_host_flags INTERFACE)
target_compile_definitions(orvan_host_flags INTERFACE ORVAN_HOST=1)
target_include_directories(orvan_host_flags INTERFACE ${ORVAN_ROOT})
target_compile_options(orvan_host_flags INTERFACE -Wall -Wextra -fPIC)
if(ORVAN_FUZZ)
  target_compile_options(orvan_host_flags INTERFACE
    -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined)
  target_link_options(orvan_host_flags INTERFACE -fsanitize=address,undefined)
endif()

# orvan_dual_library(NAME SOURCES ... [IMAGE_SOURCES ...] [HOST_SOURCES ...]
#                    [IMAGE_LIBS ...] [HOST_LIBS ...] [IMAGE_FLAGS flags])
# Portable code built twice from one list: NAME_image for the image (with
# IMAGE_FLAGS, the 64-bit freestanding flags unless named) and NAME_host for
# the host, where tests run it. IMAGE_SOURCES and HOST_SOURCES are the parts
# that only one side has (entries, or the host's view of physical memory).
# The fuzz build makes the host side only.
function(orvan_dual_library name)
  cmake_parse_arguments(A "" "IMAGE_FLAGS" "SOURCES;IMAGE_SOURCES;HOST_SOURCES;IMAGE_LIBS;HOST_LIBS" ${ARGN})
  if(NOT A_IMAGE_FLAGS)
    set(A_IMAGE_FLAGS orvan_image_flags)
  endif()
  if(NOT ORVAN_FUZZ)
    add_library(${name}_image STATIC ${A_IMAGE_SOURCES} ${A_SOURCES})
    target_link_libraries(${name}_image PUBLIC ${A_IMAGE_FLAGS} ${A_IMAGE_LIBS})
  endif()
  add_library(${name}_host STATIC ${A_SOURCES} ${A_HOST_SOURCES})
  target_link_libraries(${name}_host PUBLIC orvan_host_flags ${A_HOST_LIBS})
endfunction()

find_package(GTest REQUIRED)
include(GoogleTest)

# orvan_test(NAME SOURCES ... [LIBS ...]): a GoogleTest program whose cases
# CTest runs one by one.
function(orvan_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ORVAN_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE orvan_host_flags ${A_LIBS} GTest::gtest GTest::gtest_main)
  # A boot test carries its own label instead of "host", so that "-LE qemu"
  # leaves it out; the list separator must survive gtest_discover_tests.
  if(A_LABELS)
    set(labels ${A_LABELS})
  else()
    set(labels host)
  endif()
  string(REPLACE ";" "\\;" labels "${labels}")
  gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" DISCOVERY_TIMEOUT 60)
endfunction()

# 32-bit host code: test programs for the image's 32-bit pieces, whose
# instructions go to the fake processor through arch/cpu32.inc. GoogleTest
# comes from the Debian source package, built for this width.
if(NOT ORVAN_FUZZ)
  add_library(orvan_host32_flags INTERFACE)
  target_compile_definitions(orvan_host32_flags INTERFACE ORVAN_HOST=1)
  target_include_directories(orvan_host32_flags INTERFACE ${ORVAN_ROOT})
  target_compile_options(orvan_host32_flags INTERFACE -m32 -fno-pie -Wall -Wextra)
  target_link_options(orvan_host32_flags INTERFACE -m32 -no-pie)

  set(ORVAN_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest's sources")
  add_library(orvan_gtest32 STATIC ${ORVAN_GTEST_SOURCE}/src/gtest-all.cc ${ORVAN_GTEST_SOURCE}/src/gtest_main.cc)
  target_include_directories(orvan_gtest32 SYSTEM PUBLIC ${ORVAN_GTEST_SOURCE}/include)
  target_include_directories(orvan_gtest32 PRIVATE ${ORVAN_GTEST_SOURCE})
  target_compile_options(orvan_gtest32 PUBLIC -m32 -fno-pie -pthread)
  target_link_options(orvan_gtest32 PUBLIC -m32 -no-pie -pthread)
endif()

# orvan_test32(NAME SOURCES ... [LIBS ...]): a 32-bit GoogleTest program.
function(orvan_test32 name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(ORVAN_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE orvan_host32_flags ${A_LIBS} orvan_gtest32)
  # Code that loops without calling the fake again can only be stopped by time.
  gtest_discover_tests(${name} PROPERTIES LABELS host TIMEOUT 60 DISCOVERY_TIMEOUT 60)
endfunction()

# orvan_fuzz(NAME SOURCES ... [LIBS ...] [CORPUS DIR]): a libFuzzer target,
# built only in the fuzz build; CTest runs it briefly over its seed corpus.
function(orvan_fuzz name)
  cmake_parse_arguments(A "" "CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT ORVAN_FUZZ)
    return()
  endif()
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE orvan_host_flags ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:${name}> -runs=${A_RUNS} -max_len=65536 ${work} ${A_CORPUS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600
    FIXTURES_REQUIRED fuzzdir.${name})
  add_test(NAME fuzzdir.${name} COMMAND ${CMAKE_COMMAND} -E make_directory ${work})
  set_tests_properties(fuzzdir.${name} PROPERTIES FIXTURES_SETUP fuzzdir.${name} LABELS fuzz)
endfunction()
