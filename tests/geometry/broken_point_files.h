// Broken point files (LAS of each version, PCD, XYZ), made byte by byte, for
// the reader tests and the batch test over a folder of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "geometry/broken_mesh_files.h"
#include "geometry/las_write.h"

namespace lsc::testing {

// Lays out n by n points row by row, x running fastest, with z stepping through 0, 0.1 and 0.2.
// With the defaults that is 64 points spanning 0 to 3.5 in x and y. The truncation sizes in
// broken_point_files count on those 64 points, so a new default for n has to be carried over
// there.
inline std::vector<Eigen::Vector3d> small_grid(int n = 8, double spacing = 0.5) {
    std::vector<Eigen::Vector3d> pts;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) pts.emplace_back(i * spacing, j * spacing, 0.1 * ((i * j) % 3));
    }
    return pts;
}

// Writes the default grid as a well-formed LAS 1.minor file, the starting point for every damaged
// LAS case. Point format 1 has records of 28 bytes, the size the truncation arithmetic in
// broken_point_files uses.
inline std::string las_of(std::uint8_t minor, std::uint8_t format = 1) {
    pc_point::LasWriteOptions o;
    o.minor_version = minor;
    o.point_format = format;
    return pc_point::las_bytes(small_grid(), o);
}

// Overwrites sizeof(T) bytes at offset `at` and returns the changed copy; the string is taken by
// value, so the caller's good file can be patched again and again. Callers name T because it sets
// the width of the field: a plain 12 would be an int and run two bytes past a 16-bit field. The
// value goes in with the host's byte order, which has to be little-endian to match LAS, and `at +
// sizeof(T)` must lie within the file.
template <class T>
std::string patched(std::string bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
}

// Joins the lists as they are given, without comparing their lengths, so a caller can pass two
// sizes for three fields. The point count goes into both WIDTH and POINTS, with HEIGHT 1 keeping
// the two consistent. The text ends right after the newline of the DATA line, so the body can be
// appended directly.
inline std::string pcd_header(const std::string& fields, const std::string& size,
                              const std::string& type, const std::string& count, int points,
                              const std::string& data) {
    const std::string n = std::to_string(points);
    return "# .PCD v0.7\nVERSION 0.7\nFIELDS " + fields + "\nSIZE " + size + "\nTYPE " + type +
           "\nCOUNT " + count + "\nWIDTH " + n + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " +
           n + "\nDATA " + data + "\n";
}

// Packs the values end to end with no separators, four bytes each, as a binary PCD body expects.
inline std::string floats(std::initializer_list<float> values) {
    std::string out;
    for (float f : values) out += le_float(f);
    return out;
}

/// Point files every reader must turn into a clear error. `expected` is a part
/// of the reason where our own checks give it ("" where the LAS library words it).
inline std::vector<BrokenFile> broken_point_files() {
    std::vector<BrokenFile> files;
    for (std::uint8_t minor = 0; minor <= 4; ++minor) {
        // The byte-sized minor is promoted to int by to_string, so v runs from "10" to "14" and
        // keeps the file names of the versions apart.
        const std::string v = "1" + std::to_string(minor);
        const std::string good = las_of(minor);
        // The records close the file, so taking 64 records of 28 bytes off the end leaves
        // everything that precedes the first point. This holds only while small_grid gives 64
        // points and las_of writes format 1.
        const std::size_t header = good.size() - 64 * 28;
        // 150 bytes end inside the fixed header of every version, the shortest of which is 227
        // bytes long.
        files.push_back({"trunc_header_" + v + ".las", good.substr(0, 150), ""});
        // Keeps ten whole records and 5 bytes of the eleventh, while the header goes on declaring
        // 64 points.
        files.push_back({"trunc_records_" + v + ".las", good.substr(0, header + 28 * 10 + 5), ""});
        files.push_back({"bad_signature_" + v + ".las", "LASX" + good.substr(4), ""});
    }
    const std::string good = las_of(2);
    // From here one header field at a time is falsified at its fixed LAS offset, and the rest of
    // the file stays valid. This one claims 1000000 points where 64 records follow.
    files.push_back({"lying_count.las", patched<std::uint32_t>(good, 107, 1000000), ""});
    // Puts the start of the point data 1 GiB into a file of a few kilobytes; the next case puts it
    // at byte 100, within the header itself.
    files.push_back({"lying_offset.las", patched<std::uint32_t>(good, 96, 1u << 30), ""});
    files.push_back({"offset_inside_header.las", patched<std::uint32_t>(good, 96, 100), ""});
    // A record length of 12 cannot hold the 28 bytes that point format 1 needs.
    files.push_back({"short_records.las", patched<std::uint16_t>(good, 105, 12), ""});
    files.push_back({"unknown_format.las", patched<std::uint8_t>(good, 104, 42), ""});
    files.push_back({"zero_scale.las", patched<double>(good, 131, 0.0), ""});
    files.push_back({"nan_scale.las", patched<double>(good, 147, std::nan("")), ""});
    // The 64-bit point count exists only in the LAS 1.4 header, so this case starts from las_of(4)
    // instead of the 1.2 file.
    files.push_back({"lying_count64.las", patched<std::uint64_t>(las_of(4), 247, 1ull << 40), ""});
    // The high bit of the format byte marks LASzip compression, so 0x81 claims compressed format 1
    // while the records are still plain.
    files.push_back({"bogus_compressed.laz", patched<std::uint8_t>(good, 104, 0x81), ""});
    files.push_back({"empty.las", "", ""});
    files.push_back({"empty.laz", "", ""});

    // Two points of three 4-byte floats, so this header calls for a body of 24 bytes.
    const std::string xyz_f = pcd_header("x y z", "4 4 4", "F F F", "1 1 1", 2, "binary");
    // Also 24 bytes, which fits one point of three 8-byte fields just as well. The double and
    // wide-integer cases below therefore have a body of the right length, and only the field type
    // is left to refuse.
    const std::string two = floats({1, 2, 3, 4, 5, 6});
    // Headers that pcd_header cannot express, with no DATA line or with COUNT ahead of SIZE, are
    // spelled out by hand. The compressed cases begin with two 32-bit sizes, packed then unpacked:
    // one overstates the packed size against a 24-byte body, the other claims 4000000 unpacked
    // bytes where two points take 24. The binary junk is built with an explicit length of 16,
    // because a plain literal would stop at its first NUL, after 8 bytes, and lose the very byte
    // the reason names.
    files.insert(files.end(), {
        {"empty.pcd", "", "is empty"},
        {"short_binary.pcd", xyz_f + two.substr(0, 20), "holds 20 bytes"},
        {"huge_points.pcd", pcd_header("x y z", "4 4 4", "F F F", "1 1 1", 2000000000, "binary") + two,
         "2000000000 points"},
        {"double_binary.pcd", pcd_header("x y z", "8 8 8", "F F F", "1 1 1", 1, "binary") + two,
         "does not decode"},
        {"wide_int_binary.pcd", pcd_header("x y z", "8 8 8", "I I I", "1 1 1", 1, "binary") + two,
         "does not decode"},
        {"text_in_ascii.pcd", pcd_header("x y z", "4 4 4", "F F F", "1 1 1", 2, "ascii") + "1 2 3\nabc def ghi\n",
         "not a number"},
        {"short_ascii.pcd", pcd_header("x y z", "4 4 4", "F F F", "1 1 1", 3, "ascii") + "1 2 3\n4 5 6\n",
         "declares 3 points but the data holds 2"},
        {"no_data_line.pcd", "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nPOINTS 1\n",
         "no DATA line"},
        {"no_z.pcd", pcd_header("x y", "4 4", "F F", "1 1", 1, "ascii") + "1 2\n", "lack x, y or z"},
        {"size_count_mismatch.pcd", pcd_header("x y z", "4 4", "F F F", "1 1 1", 1, "ascii") + "1 2 3\n",
         "SIZE has 2 values for 3 fields"},
        {"count_before_size.pcd",
         "FIELDS x y z\nCOUNT 2 1 1\nSIZE 4 4 4\nTYPE F F F\nPOINTS 1\nDATA binary\n" + floats({1, 2, 3, 4}),
         "COUNT before SIZE"},
        {"zero_count.pcd", pcd_header("x y z", "4 4 4", "F F F", "1 1 0", 1, "binary") + two,
         "bad COUNT value"},
        {"negative_size.pcd", pcd_header("x y z", "4 -4 4", "F F F", "1 1 1", 1, "binary") + two,
         "bad SIZE value"},
        {"one_normal.pcd", pcd_header("x y z normal_x", "4 4 4 4", "F F F F", "1 1 1 1", 1, "ascii") + "1 2 3 1\n",
         "only some of normal_x"},
        {"unknown_data.pcd", pcd_header("x y z", "4 4 4", "F F F", "1 1 1", 1, "zipped") + two,
         "unknown DATA kind"},
        {"lying_compressed.pcd",
         pcd_header("x y z", "4 4 4", "F F F", "1 1 1", 2, "binary_compressed") + le32(4000000) + le32(24) + two,
         "compressed block declares 4000000 bytes"},
        {"compressed_wrong_size.pcd",
         pcd_header("x y z", "4 4 4", "F F F", "1 1 1", 2, "binary_compressed") + le32(8) + le32(4000000) + two,
         "unpacks to 4000000 bytes"},
        {"binary_junk.pcd", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "NUL byte"},
        {"long_line.xyz", "1 2 3 " + std::string(2000, '9') + "\n4 5 6\n", "not a readable XYZ file"},
    });
    return files;
}

/// Point files that read without error but hold no usable point: the scan must
/// still fail later, never complete.
/// `expected` is a part of the message the scan fails with.
inline std::vector<BrokenFile> pointless_point_files() {
    // The bracket is left open on purpose: the text is matched as a part of the message, so
    // whatever follows "x y z" may change freely. NaN rows in an XYZ file give this same hint,
    // whereas the PCD case has a message of its own. One NaN coordinate is enough to make a point
    // unusable, as in "nan 1 2".
    const std::string xyz_hint = "no readable points (expected lines of x y z";
    return {
        {"empty.xyz", "", xyz_hint},
        {"only_text.xyz", "x y z\nthese are not numbers\n", xyz_hint},
        {"commas.xyz", "1,2,3\n4,5,6\n7,8,9\n", xyz_hint},
        {"two_columns.xyz", "1 2\n3 4\n5 6\n", xyz_hint},
        {"all_nan.xyz", "nan nan nan\nnan 1 2\n", xyz_hint},
        {"all_nan.pcd", pcd_header("x y z", "4 4 4", "F F F", "1 1 1", 2, "ascii") + "nan 1 2\n3 nan 4\n",
         "no readable points (every point has a NaN or infinite coordinate)"},
    };
}

/// Entries with a point file's name that are no regular file: every reader
/// refuses them at once, naming what they are.
inline std::vector<BrokenFile> non_regular_point_entries() {
    // The fourth value selects what gets created under the name; the other lists leave it out.
    // Opening a named pipe for reading normally blocks until a writer appears, so a reader has to
    // check the kind of entry before it opens it, or the test would hang.
    return {
        {"pipe.las", "", "not a regular file (a named pipe)", EntryKind::Fifo},
        {"pipe.laz", "", "not a regular file (a named pipe)", EntryKind::Fifo},
        {"pipe.pcd", "", "not a regular file (a named pipe)", EntryKind::Fifo},
        {"pipe.xyz", "", "not a regular file (a named pipe)", EntryKind::Fifo},
        {"socket.las", "", "not a regular file (a socket)", EntryKind::Socket},
        {"device.xyz", "", "not a regular file (a character device)", EntryKind::DeviceLink},
        {"device.las", "", "not a regular file (a character device)", EntryKind::DeviceLink},
        {"folder.pcd", "", "not a regular file (a folder)", EntryKind::Directory},
    };
}

}  // namespace lsc::testing
