// LAZ files through the header reader and the LAZ decoder: check_laz, then
// coordinates only and whole records on one thread, and the coordinates on
// all cores. Any refusal must be a FormatError; anything else escaping, or a
// sanitizer report, is a fault. Inputs whose records would take more than
// 8 MiB are only checked, not decoded: the output is allocated from the
// header's count before any data is read, and larger claims only slow the
// fuzzer down without reaching other code.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "las/las.h"
#include "las/las_error.h"
#include "las/laz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lsc::las;
    try {
        const Header h = parse_header(data, size);
        if (!h.compressed) return 0;
        const LazSource s = laz_source(h, data, size);
        check_laz(s);
        constexpr std::uint64_t kBudget = 8u << 20;
        if (s.point_count * (s.record_length + 12u) > kBudget) return 0;
        std::vector<std::int32_t> xyz(3 * s.point_count);
        decode_laz_xyz(s, xyz.data(), {1, true});
        std::vector<std::uint8_t> records(s.point_count * s.record_length);
        decode_laz_records(s, records.data(), 1);
        // The two paths must agree on the coordinates.
        for (std::uint64_t i = 0; i < s.point_count; ++i) {
            std::int32_t x[3];
            __builtin_memcpy(x, records.data() + i * s.record_length, 12);
            if (x[0] != xyz[3 * i] || x[1] != xyz[3 * i + 1] || x[2] != xyz[3 * i + 2]) __builtin_trap();
        }
        decode_laz_xyz(s, xyz.data(), {2, true});
    } catch (const FormatError&) {
        // A clear refusal is a correct outcome.
    }
    return 0;
}
