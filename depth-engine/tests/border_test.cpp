// Mirrored border indexing and the device vector operators.
#include <gtest/gtest.h>

#include "operations.h"
#include "symetricBord.h"

namespace {

TEST(SymmetricBorder, MirrorsAboutTheEdgePixel)
{
    // Width 8 gives last_col 7 and width2 14 = 2 * 7; height 5 gives last_row 4 and height2 8 = 2
    // * 4. The period is twice the last index, so the edge pixel itself is never repeated.
    const SymmetricBorder<uint8_t> b(5, 8);  // height 5, width 8
    EXPECT_EQ(b.last_row, 4);
    EXPECT_EQ(b.last_col, 7);
    EXPECT_EQ(b.width2, 14);
    EXPECT_EQ(b.height2, 8);
    // Rows below zero mirror about row 0: -1 maps to 1 and -2 to 2, while an index already inside
    // stays as it is.
    EXPECT_EQ(b.idx_row_low(-1), 1);
    EXPECT_EQ(b.idx_row_low(-2), 2);
    EXPECT_EQ(b.idx_row_low(3), 3);
    // Rows past the end mirror about last_row 4: 5 maps to 2 * 4 - 5 = 3, and 6 maps to 2.
    EXPECT_EQ(b.idx_row_high(5), 3);
    EXPECT_EQ(b.idx_row_high(6), 2);
    // Columns mirror on both sides: -3 maps to 3, 8 to 14 - 8 = 6, and 9 to 5.
    EXPECT_EQ(b.idx_col(-3), 3);
    EXPECT_EQ(b.idx_col(8), 6);
    EXPECT_EQ(b.idx_col(9), 5);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b.idx_col(i), i);
}

// Offsets of any size stay inside, following the reflection on and on.
TEST(SymmetricBorder, KeepsAnyOffsetInside)
{
    // Size 1 has no second pixel to reflect onto, so the reference pins every offset to 0.
    for (int size : {1, 2, 3, 7}) {
        const SymmetricBorder<uchar4> b(size, size);
        for (int i = -50; i <= 50; ++i) {
            // Reference: reflect step by step.
            int r = i;
            while (r < 0 || r > size - 1) r = size == 1 ? 0 : (r < 0 ? -r : 2 * (size - 1) - r);
            // Example for size 3: i = 7 goes to 4 - 7 = -3, then to 3, then to 4 - 3 = 1, so
            // idx_row(7) must be 1.
            EXPECT_EQ(b.idx_row(i), r) << size << " " << i;
            EXPECT_EQ(b.idx_col(i), r) << size << " " << i;
        }
    }
}

TEST(VectorOperators, SumAndScaling)
{
    const float4 s = make_float4(1, 2, 3, 4) + make_float4(0.5f, 0.25f, 0, -4);
    EXPECT_EQ(s.x, 1.5f);
    EXPECT_EQ(s.y, 2.25f);
    EXPECT_EQ(s.z, 3.0f);
    EXPECT_EQ(s.w, 0.0f);
    // A float times a uchar4 gives a float4, so 0.5 * 255 stays 127.5 with no integer truncation.
    const float4 b = 0.5f * make_uchar4(2, 4, 255, 0);
    EXPECT_EQ(b.x, 1.0f);
    EXPECT_EQ(b.z, 127.5f);
    EXPECT_EQ(b.w, 0.0f);
    const float4 f = 2.0f * make_float4(1, -1, 0.25f, 3);
    EXPECT_EQ(f.y, -2.0f);
    EXPECT_EQ(f.w, 6.0f);
}

}  // namespace
