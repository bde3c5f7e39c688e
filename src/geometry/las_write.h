// A small LAS writer for the example scans, benchmarks and tests: point data
// format 0 or 1, LAS 1.0 to 1.4, no variable-length records.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <string>
#include <vector>

namespace lsc::pc_point {

struct LasWriteOptions {
    std::uint8_t minor_version = 2;  ///< 0..4 (LAS 1.x)
    std::uint8_t point_format = 1;   ///< 0 (20-byte records) or 1 (28-byte, with GPS time)
    Eigen::Vector3d scale{0.001, 0.001, 0.001};
    Eigen::Vector3d offset{0.0, 0.0, 0.0};
};

/// The file's bytes: each coordinate stored as round((c - offset) / scale).
/// Throws std::invalid_argument for an unsupported version or format, or a
/// coordinate that does not fit the stored 32-bit integers.
std::string las_bytes(const std::vector<Eigen::Vector3d>& points, const LasWriteOptions& options);

/// Writes las_bytes to `path`; false when the file cannot be written.
bool write_las(const std::string& path, const std::vector<Eigen::Vector3d>& points,
               const LasWriteOptions& options = {});

}  // namespace lsc::pc_point
