# zstd 1.5.7 from Debian's source package, fetched once into the build folder.
set(ZSTD_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps)
set(ZSTD_SOURCE_DIR ${ZSTD_DEPS_DIR}/zstd-1.5.7)
if(NOT EXISTS ${ZSTD_SOURCE_DIR}/lib/zstd.h)
  message(STATUS "Fetching the zstd 1.5.7 source package")
  execute_process(COMMAND ${ORVAN_ROOT}/scripts/fetch-zstd.sh ${ZSTD_DEPS_DIR}
                  RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "could not fetch the zstd source package")
  endif()
endif()

set(ZSTD_LIB ${ZSTD_SOURCE_DIR}/lib)
set(ZSTD_DECOMPRESS_SOURCES
  ${ZSTD_LIB}/common/entropy_common.c
  ${ZSTD_LIB}/common/error_private.c
  ${ZSTD_LIB}/common/fse_decompress.c
  ${ZSTD_LIB}/common/zstd_common.c
  ${ZSTD_LIB}/common/xxhash.c
  ${ZSTD_LIB}/decompress/huf_decompress.c
  ${ZSTD_LIB}/decompress/zstd_ddict.c
  ${ZSTD_LIB}/decompress/zstd_decompress.c
  ${ZSTD_LIB}/decompress/zstd_decompress_block.c)

# The decompressor as the image carries it: no legacy formats, no error
# strings. It calls only memcpy/memset/memmove, which the image's runtime
# provides, and the allocator names that the unpacker answers
# (extract/zstd_no_heap.c).
# For speed: the BMI2 code, chosen at run time by the library's own
# processor check (so the image still runs without BMI2), and both sequence
# decoders, between which the library picks block by block. Of the two
# Huffman decoders only the single-symbol one: the double-symbol one would
# add some 29 KB and buys next to nothing on kernel-sized payloads. No
# assembly Huffman loop either: 2.5 KB for a few tenths of a per cent.
if(NOT ORVAN_FUZZ)
  add_library(zstd_image STATIC ${ZSTD_DECOMPRESS_SOURCES})
  target_compile_options(zstd_image PRIVATE ${ORVAN_IMAGE_COMMON_FLAGS} -w)
  target_compile_definitions(zstd_image PRIVATE
    DYNAMIC_BMI2=1 HUF_FORCE_DECOMPRESS_X1=1 ZSTD_DISABLE_ASM=1
    ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_TRACE=1
    ZSTD_STRIP_ERROR_STRINGS=1 DEBUGLEVEL=0 ZSTD_NO_INTRINSICS=1
    malloc=zstd_image_malloc calloc=zstd_image_calloc free=zstd_image_free)
  target_include_directories(zstd_image SYSTEM PUBLIC ${ZSTD_LIB})
endif()

# The whole library for host tools, tests and benchmarks.
set(ZSTD_HOST_SOURCES ${ZSTD_DECOMPRESS_SOURCES})
foreach(source
    common/debug.c common/pool.c common/threading.c
    compress/fse_compress.c compress/hist.c compress/huf_compress.c compress/zstd_compress.c
    compress/zstd_compress_literals.c compress/zstd_compress_sequences.c
    compress/zstd_compress_superblock.c compress/zstd_double_fast.c compress/zstd_fast.c
    compress/zstd_lazy.c compress/zstd_ldm.c compress/zstd_opt.c compress/zstd_preSplit.c
    compress/zstdmt_compress.c)
  list(APPEND ZSTD_HOST_SOURCES ${ZSTD_LIB}/${source})
endforeach()
add_library(zstd_host STATIC ${ZSTD_HOST_SOURCES} ${ZSTD_LIB}/decompress/huf_decompress_amd64.S)
target_compile_options(zstd_host PRIVATE -O3 -w -fPIC)
target_compile_definitions(zstd_host PRIVATE ZSTD_MULTITHREAD=0 ZSTD_LEGACY_SUPPORT=0)
target_compile_definitions(zstd_host PUBLIC ZSTD_STATIC_LINKING_ONLY)
target_include_directories(zstd_host SYSTEM PUBLIC ${ZSTD_LIB})
