#include <gtest/gtest.h>
#include <zstd.h>

// The unpacker places a static decompression context in a fixed workspace of
// the boot heap; the library release must keep it within that size.
TEST(ZstdDependency, StaticContextFitsTheWorkspace) {
    EXPECT_EQ(ZSTD_versionNumber(), 10507u);
    EXPECT_LE(ZSTD_estimateDCtxSize(), 96'984u);
}
