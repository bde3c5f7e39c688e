#include <gtest/gtest.h>

#include "las/las_error.h"
#include "las/laz.h"
#include "laz_fixtures.h"

namespace lsc::las {
namespace {
using namespace testing;
TEST(Laz, Smoke) {
    for (const char* name : {"laz-rs/point10.laz", "laspy/simple.laz", "laz-perf/autzen_trim.laz", "laspy/1_4_w_evlr.laz", "pdal/lone-star.copc.laz", "pdal/las_with_several_extra_byte_bloc.laz", "laz-rs/point-version-1-point-wise.laz", "pdal/simple-laszip-compressor-version-1.2r0.laz", "laspy/simple.copc.laz", "laspy/append-bug.laz"}) {
        auto f = read_file(fixture(name));
        LazSource s = source_of(f);
        try {
            auto xyz = decode_laz_xyz(s);
            printf("%s %llu %016llx\n", name, (unsigned long long)s.point_count, (unsigned long long)xyz_fnv1a64(xyz));
        } catch (const std::exception& e) { printf("%s ERROR %s\n", name, e.what()); }
    }
}
}  // namespace
}  // namespace lsc::las
