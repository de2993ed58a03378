/*
 * Checks the grid size helpers built on the terminal winsize record: making one from columns and
 * rows, reading and changing its dimensions, its text description, the named constants and the
 * comparisons. Each dimension is a 16-bit unsigned value from 0 to 65535. The exact constructor
 * and setters abort with a message on anything outside that range, while boundedGridDimension and
 * boundedGridSize clamp integer or floating input into range. Comparisons look only at columns and
 * rows and ignore the pixel fields.
 */
#include "Misc/GridSize.hpp"

#include <VelkTestSupport/GridSize.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

using misc::gridSize;

TEST(GridSize, RecordHoldsColumnsAndRowsWithZeroPixels)
{
    // gridSize leaves both pixel fields at zero.
    auto size = gridSize(80, 24);
    EXPECT_EQ(size.ws_col, 80);
    EXPECT_EQ(size.ws_row, 24);
    EXPECT_EQ(size.ws_xpixel, 0);
    EXPECT_EQ(size.ws_ypixel, 0);
    EXPECT_EQ(misc::columns(size), 80);
    EXPECT_EQ(misc::rows(size), 24);
    EXPECT_EQ(misc::description(size), "GridSize(80, 24)");

    // 65535 and 0 are the two ends of the range, and the setters accept both.
    misc::setColumns(size, 65535);
    misc::setRows(size, 0);
    EXPECT_EQ(misc::description(size), "GridSize(65535, 0)");
}

TEST(GridSize, NamedConstants)
{
    EXPECT_EQ(misc::description(misc::DefaultGridSize), "GridSize(80, 20)");
    EXPECT_EQ(misc::description(misc::ZeroGridSize), "GridSize(0, 0)");
    EXPECT_EQ(misc::description(misc::MinimumGridSize), "GridSize(2, 1)");
    EXPECT_EQ(misc::description(misc::MinimumViewGridSize), "GridSize(20, 5)");
}

using GridSizeDeathTest = ::testing::Test;

TEST_F(GridSizeDeathTest, OutOfRangeIsNeverWrapped)
{
    // The threadsafe style runs the test binary again for each death check instead of forking a
    // process that may have several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a 16-bit field 65536 would wrap to 0, so the call must abort instead; the regex must
    // match the abort message.
    EXPECT_DEATH((void)gridSize(65536, 1), "columns 65536 is outside");
    EXPECT_DEATH((void)gridSize(1, -1), "rows -1 is outside");
    winsize size = gridSize(1, 1);
    // The setters apply the same range check as the constructor.
    EXPECT_DEATH(misc::setColumns(size, -1), "outside 0...65535");
    EXPECT_DEATH(misc::setRows(size, 70000), "outside 0...65535");
}

struct BoundCase
{
    // Used as the suffix of each generated test name.
    const char* name;
    double input;
    int expected;
};

class GridSizeBound : public ::testing::TestWithParam<BoundCase>
{
};

TEST_P(GridSizeBound, OutsideInputIsBoundedNotWrapped)
{
    const auto& c = GetParam();
    EXPECT_EQ(misc::boundedGridDimension(c.input), c.expected);
    // NaN and the infinities have no long long value, so only finite inputs also test the integer
    // overload. For example, 79.9 casts to 79 and bounds to 79 either way.
    if (std::isfinite(c.input))
    {
        EXPECT_EQ(misc::boundedGridDimension(static_cast<long long>(c.input)), c.expected);
    }
}

// Negative values, minus infinity and NaN become 0; values above 65535 and plus infinity become
// 65535; fractions are truncated toward zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridSizeBound,
    ::testing::Values(BoundCase{"zero", 0, 0}, BoundCase{"ordinary", 132, 132},
                      BoundCase{"top", 65535, 65535}, BoundCase{"justAbove", 65536, 65535},
                      BoundCase{"farAbove", 4294967296.0, 65535}, BoundCase{"negative", -1, 0},
                      BoundCase{"fraction", 79.9, 79},
                      BoundCase{"nan", std::numeric_limits<double>::quiet_NaN(), 0},
                      BoundCase{"infinity", std::numeric_limits<double>::infinity(), 65535},
                      BoundCase{"minusInfinity", -std::numeric_limits<double>::infinity(), 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GridSize, BoundedSizeFromHostParameters)
{
    // A host asking for 65536 columns gets the largest size, not a zero-column screen.
    auto size = misc::boundedGridSize(65536u, -3);
    // 65536 columns clamps to 65535, and -3 rows clamps to 0.
    EXPECT_EQ(misc::description(size), "GridSize(65535, 0)");
    // Window geometry divided by a zero cell width.
    double cellWidth = 0;
    // 800 divided by zero is plus infinity, which bounds to 65535; 600 divided by 15 is exactly
    // 40.
    auto fromGeometry = misc::boundedGridSize(800.0 / cellWidth, 600.0 / 15.0);
    EXPECT_EQ(misc::description(fromGeometry), "GridSize(65535, 40)");
}

struct CompareCase
{
    const char* name;
    winsize a;
    winsize b;
    // The expected result of ==, <, >, <= and >= for the pair.
    bool equal, less, greater, lessEqual, greaterEqual;
};

class GridSizeCompare : public ::testing::TestWithParam<CompareCase>
{
};

TEST_P(GridSizeCompare, ComparesEachDimensionIndependently)
{
    const auto& c = GetParam();
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a < c.b, c.less);
    // isSmaller must agree with operator<.
    EXPECT_EQ(misc::isSmaller(c.a, c.b), c.less);
    EXPECT_EQ(c.a > c.b, c.greater);
    EXPECT_EQ(c.a <= c.b, c.lessEqual);
    EXPECT_EQ(c.a >= c.b, c.greaterEqual);
}

// The cases show that < holds when either dimension is smaller, while <= needs both dimensions to
// be no larger. For 80x10 against 40x20, both < and > are true and neither <= nor >= is, so the
// ordering is only partial.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridSizeCompare,
    ::testing::Values(CompareCase{"pixelsTakeNoPart", velk::test::gridSize(80, 24, 640, 480),
                                  velk::test::gridSize(80, 24, 0, 0), true, false, false, true, true},
                      CompareCase{"eachSmallerThanTheOther", gridSize(80, 10), gridSize(40, 20), false, true,
                                  true, false, false},
                      CompareCase{"defaultNotBelowMinimum", misc::DefaultGridSize, misc::MinimumGridSize,
                                  false, false, true, false, true},
                      CompareCase{"oneByOneBelowMinimum", gridSize(1, 1), misc::MinimumGridSize, false, true,
                                  false, true, false},
                      CompareCase{"zeroBelowOneRow", misc::ZeroGridSize, gridSize(0, 1), false, true, false,
                                  true, false},
                      CompareCase{"zeroBelowOneColumn", misc::ZeroGridSize, gridSize(1, 0), false, true,
                                  false, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
