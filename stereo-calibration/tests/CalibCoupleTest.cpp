/*
 * Pins down the CalibCouple record: its field offsets and total size at compile time, the values a
 * default-constructed couple carries, and how CouplesSortPredicate orders couples under
 * std::stable_sort. The couple helper builds records that differ only in score and in a tag stored
 * in spareInt, so each sorted order can be read back as a list of tags.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "CalibCouple.h"

namespace {

// Arrays of couples cross the engine's interface: the field order and sizes are the record's.
static_assert(std::is_standard_layout<CalibCouple>::value, "CalibCouple is a plain record");
// The offsets also bound field widths: yRu at 56 and spareValue at 64 leave yRu eight bytes, and
// valid, selected, spareFlag and contour sit in consecutive bytes 88 to 91.
static_assert(offsetof(CalibCouple, xL) == 0 && offsetof(CalibCouple, yRu) == 56);
static_assert(offsetof(CalibCouple, spareValue) == 64 && offsetof(CalibCouple, error) == 72);
static_assert(offsetof(CalibCouple, score) == 80 && offsetof(CalibCouple, valid) == 88);
static_assert(offsetof(CalibCouple, selected) == 89 && offsetof(CalibCouple, spareFlag) == 90);
static_assert(offsetof(CalibCouple, contour) == 91 && offsetof(CalibCouple, spareInt) == 92);
static_assert(offsetof(CalibCouple, weight) == 96 && offsetof(CalibCouple, depth) == 104);
static_assert(offsetof(CalibCouple, group) == 112 && offsetof(CalibCouple, level) == 116);
static_assert(sizeof(CalibCouple) == 120);

CalibCouple couple(double score, int tag)
{
    CalibCouple c;
    c.score = score;
    c.spareInt = tag;
    return c;
}

TEST(CalibCouple, NewCoupleHoldsTheCreationValues)
{
    const CalibCouple c;
    EXPECT_EQ(c.spareValue, -1);
    EXPECT_EQ(c.error, -1);
    EXPECT_TRUE(c.valid);
    EXPECT_FALSE(c.selected);
    EXPECT_TRUE(c.spareFlag);
    EXPECT_FALSE(c.contour);
    EXPECT_EQ(c.spareInt, 0);
    EXPECT_EQ(c.weight, 1);
    EXPECT_EQ(c.depth, 1);
    EXPECT_EQ(c.group, 1);
    EXPECT_EQ(c.level, 0);
}

TEST(CalibCouple, SortPutsTheLargestDistanceFirstAndKeepsTies)
{
    struct Case {
        std::vector<double> scores;
        std::vector<int> order;  // tags after sorting
    };
    const Case cases[] = {
        {{3, 9, 5}, {1, 2, 0}},
        {{4, 7, 4, 7, 4}, {1, 3, 0, 2, 4}},
        {{-2, 0, -5}, {1, 0, 2}},
    };
    for (const Case& c : cases) {
        std::vector<CalibCouple> couples;
        for (std::size_t i = 0; i < c.scores.size(); ++i)
            couples.push_back(couple(c.scores[i], static_cast<int>(i)));
        // The second case has ties at 7 and at 4 and comes out as tags 1, 3 then 0, 2, 4. That
        // holds only if CouplesSortPredicate returns false for equal scores, so that stable_sort
        // keeps their input order.
        std::stable_sort(couples.begin(), couples.end(), CouplesSortPredicate);
        std::vector<int> tags;
        for (const CalibCouple& k : couples) tags.push_back(k.spareInt);
        EXPECT_EQ(tags, c.order);
        for (std::size_t i = 1; i < couples.size(); ++i)
            EXPECT_GE(couples[i - 1].score, couples[i].score);
    }
}

}  // namespace
