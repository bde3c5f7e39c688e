// The run summary table and its CSV text.
#include "batch/meta_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace lsc;

TEST(CellText, SpellsEveryKind) {
    // A Duration of 90061.5 seconds is 86400 + 3600 + 60 + 1.5, hence "1 days 01:01:01.500000"; a
    // fraction takes six digits, while a whole 2.0 shows none. Doubles keep a decimal point in
    // plain form (1.0) and are expected in exponent form at 1e-05 and at 1e16. NaN gives empty
    // text, the same as NoValue.
    const std::pair<Cell, std::string> cases[] = {
        {NoValue{}, ""},
        {std::int64_t{42}, "42"},
        {std::int64_t{-3}, "-3"},
        {1.0, "1.0"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1.5e-07, "1.5e-07"},
        {123456789.0, "123456789.0"},
        {1e16, "1e+16"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::nan(""), ""},
        {true, "True"},
        {false, "False"},
        {std::string("Auto-rotation skipped"), "Auto-rotation skipped"},
        {Duration{1.234567}, "0 days 00:00:01.234567"},
        {Duration{2.0}, "0 days 00:00:02"},
        {Duration{90061.5}, "1 days 01:01:01.500000"},
    };
    for (const auto& [cell, text] : cases) EXPECT_EQ(cell_text(cell), text);
}

TEST(MetaData, FillsMissingCellsAndQuotesOnlyWhenNeeded) {
    MetaData m({"id", "a", "b"});
    m.record("id", std::string("rock,1"));
    m.record("a", 1.5);
    m.fill_missing_with_error();
    // Recorded after the fill, this id belongs to a second row. Row one lacked b and row two lacks
    // a, so ERROR lands in a different column each time. Inner quotes are doubled in the CSV.
    m.record("id", std::string("say \"hi\""));
    m.record("b", true);
    m.fill_missing_with_error();
    EXPECT_EQ(m.rows(), 2u);
    EXPECT_EQ(m.to_csv(),
              "id,a,b\n"
              "\"rock,1\",1.5,ERROR\n"
              "\"say \"\"hi\"\"\",ERROR,True\n");
    EXPECT_THROW(m.record("nope", 1.0), std::out_of_range);
}

TEST(MetaData, ColumnsOfBothTools) {
    ASSERT_EQ(mesh_columns().size(), 20u);
    ASSERT_EQ(point_columns().size(), 21u);
    EXPECT_EQ(mesh_columns().front(), "id");
    EXPECT_EQ(mesh_columns()[16], "proc_time");
    EXPECT_EQ(mesh_columns().back(), "downsampling");
    EXPECT_EQ(point_columns().back(), "final_pc_resolution");
}
