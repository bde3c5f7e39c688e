// Broken and degenerate mesh files, made byte by byte, for the reader tests
// and the batch test over a folder of them.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lsc::testing {

/// Fifo, Socket and DeviceLink (a link to /dev/null) are entries a reader
/// must refuse without waiting on them.
enum class EntryKind { File, Directory, DanglingLink, Fifo, Socket, DeviceLink };

// An aggregate, so the table can fill it with brace lists. The reader test makes the entry, calls
// read_mesh and looks for `expected` inside the reason of the LscError that it catches.
struct BrokenFile {
    // The test's parameter name is built from this with every character that is not a letter or
    // digit turned into '_', so names must stay distinct after that: "a_b.ply" and "a-b.ply" would
    // clash.
    std::string name;      ///< file name, extension included
    // May hold NUL bytes, so a literal containing one has to be given with its length.
    std::string content;   ///< bytes (File only)
    // Matched as a case-sensitive substring. An empty string would match whatever the reason says,
    // so every entry needs real text here.
    std::string expected;  ///< a part of the error reason
    // The default lets entries for ordinary files stop after three values.
    EntryKind kind = EntryKind::File;
};

// Four bytes, lowest first, whatever the byte order of the machine: 200000 is 0x00030D40 and gives
// 40 0D 03 00. The big-endian test reverses this string to get its own byte order.
inline std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    // Shifting by 8 * i brings byte i to the bottom and the mask drops the rest, so no step
    // depends on how v lies in memory.
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// The float's bit pattern in little-endian order: 1.0f is 0x3F800000 and gives 00 00 80 3F.
inline std::string le_float(float f) {
    std::uint32_t bits;
    // Copying the bytes is the defined way to read a float's bits; a pointer cast would break the
    // aliasing rules.
    std::memcpy(&bits, &f, 4);
    return le32(bits);
}

/// Header of a PLY with x/y/z float vertices and one face list.
inline std::string ply_header(const std::string& format, const std::string& n_vertices,
                              const std::string& n_faces) {
    return "ply\nformat " + format + " 1.0\nelement vertex " + n_vertices +
           "\nproperty float x\nproperty float y\nproperty float z\nelement face " + n_faces +
           "\nproperty list uchar int vertex_indices\nend_header\n";
}

/// Body of a binary little-endian PLY with one triangle over three vertices.
inline std::string binary_triangle_body(int third_index = 2) {
    // 49 bytes in all: 36 of coordinates, one for the list length and 12 of indices. The
    // truncation cases cut at offsets into this layout, so a change here moves what they hit.
    std::string body;
    const float v[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    for (float f : v) body += le_float(f);
    // The list length is a single byte because the header declares it as uchar; the indices after
    // it are four-byte ints.
    body += '\3';
    // A negative index wraps to its two's complement pattern: -1 becomes FF FF FF FF, which a
    // reader of int indices sees as -1 again.
    body += le32(0) + le32(1) + le32(static_cast<std::uint32_t>(third_index));
    return body;
}

// The declared count and the number of triangles written are independent, so the two can disagree.
// With 1000 declared and one stored, the file has 80 + 4 + 50 = 134 bytes where the count calls
// for 50084. `declared` is unsigned so that 0x80000000 fits.
inline std::string binary_stl(std::uint32_t declared, int stored) {
    // Filled with 'x' so that the header cannot begin with "solid", the word that opens an ASCII
    // STL.
    std::string out(80, 'x');
    out += le32(declared);
    for (int t = 0; t < stored; ++t) {
        // The normal comes first, then three corners: twelve floats, 48 bytes.
        const float f[12] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
        for (float x : f) out += le_float(x);
        // The two-byte attribute field that closes each triangle record and brings it to 50 bytes.
        out += std::string(2, '\0');
    }
    return out;
}

/// `text` with its first `from` replaced by `to`.
inline std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    // `from` must occur in the text: otherwise find gives npos and replace throws
    // std::out_of_range, so a case whose pattern no longer fits the header fails loudly instead of
    // testing an unbroken file.
    text.replace(text.find(from), from.size(), to);
    return text;
}

/// Three x/y/z/w vertices and one triangle (0, 1, 7), as the reader lays them out
/// when a bare "comment" line takes the line after it as its text.
inline std::string bare_comment_body() {
    // The comment swallows "element vertex 1000", so the "property float w" after it joins the
    // three-vertex element. Each vertex then takes 16 bytes and the face starts at byte 48. Its
    // index 7 is out of range for three vertices.
    std::string body;
    const float v[12] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0};
    for (float f : v) body += le_float(f);
    body += '\3';
    body += le32(0) + le32(1) + le32(7);
    // Read line by line, the header would ask for 3 * 12 + 1000 * 4 = 4036 bytes before the faces.
    // The padding makes the body 4061 bytes long, so a check that reads it that way would not stop
    // at the file size and miss the bad index.
    return body + std::string(4000, '\0');  // what a line-by-line reading would expect
}

/// Every way a mesh file can be broken that the reader must turn into a clear error.
inline std::vector<BrokenFile> broken_mesh_files() {
    // good_bin followed by body is a well-formed file, and so is ascii with matching text lines.
    // Most PLY cases start from these and spoil one thing, so that the error can be traced to it.
    const std::string good_bin = ply_header("binary_little_endian", "3", "1");
    // Cut at 10 bytes, this ends inside the first vertex; at 38, one byte into the first index; at
    // size() - 1, one byte short of the last index.
    const std::string body = binary_triangle_body();
    const std::string ascii = ply_header("ascii", "3", "1");
    std::vector<BrokenFile> files = {
        {"trunc_header.ply", good_bin.substr(0, good_bin.size() / 2), "end_header"},
        {"trunc_vertex.ply", good_bin + body.substr(0, 10), "bytes follow the header"},
        {"trunc_face.ply", good_bin + body.substr(0, 38), "truncated"},
        {"trunc_last_byte.ply", good_bin + body.substr(0, body.size() - 1), "truncated"},
        {"index_out_of_range.ply", good_bin + binary_triangle_body(200000), "refers to vertex 200000"},
        {"negative_index.ply", good_bin + binary_triangle_body(-1), "refers to vertex -1"},
        {"ascii_index_out_of_range.ply", ascii + "0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n",
         "refers to vertex 3"},
        {"two_index_face.ply", ascii + "0 0 0\n1 0 0\n0 1 0\n2 0 1\n", "at least 3"},
        {"huge_vertex_count.ply", ply_header("binary_little_endian", "2000000000", "1") + body,
         "2000000000 vertex elements"},
        {"huge_face_count.ply", ply_header("binary_little_endian", "3", "2147483647") + body,
         "2147483647 face elements"},
        {"count_past_int.ply", ply_header("binary_little_endian", "4294967296", "1") + body,
         "more than a mesh reader can hold"},
        {"ascii_huge_count.ply", ply_header("ascii", "3", "900000000") + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
         "900000000 face elements"},
        {"no_end_header.ply",
         "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
         "property float z\n0 0 0\n1 0 0\n0 1 0\n",
         "no end_header"},
        {"non_numeric.ply", ascii + "0 0 0\n1 zz 0\n0 1 0\n3 0 1 2\n", "'zz', which is not a number"},
        {"non_numeric_index.ply", ascii + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2.5\n", "not a whole number"},
        {"bare_points.ply",
         "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
         "property float z\nend_header\n0 0 0\n1 0 0\n0 1 0\n",
         "no triangles"},
        // Headers a line-by-line reading would take differently from the reader,
        // which reads word by word and starts the data one byte after end_header.
        {"ply_end_header_trailing_space.ply",
         replace_once(good_bin, "end_header\n", "end_header \n") + body,
         "holds more than end_header"},
        {"ply_lf_then_crlf_end.ply", replace_once(good_bin, "end_header\n", "end_header\r\n") + body,
         "does not end like the first line (LF)"},
        {"ply_crlf_then_lf_end.ply", replace_once(good_bin, "ply\n", "ply\r\n") + body,
         "does not end like the first line (CR LF)"},
        {"ply_nul_in_element_name.ply",
         replace_once(good_bin, "element face 1", std::string("element face\0 1", 15)) + body,
         "control character"},
        {"ply_header_after_format_words.ply",
         "ply\nformat binary_little_endian 1.0 element vertex 3 property float x property float y "
         "property float z element face 1 property list uchar int vertex_indices\nend_header\n" +
             binary_triangle_body(7),
         "malformed PLY format line"},
        {"ply_bare_comment_hides_a_line.ply",
         replace_once(good_bin, "element face",
                      "comment\nelement vertex 1000\nproperty float w\nelement face") +
             bare_comment_body(),
         "refers to vertex 7"},
        {"ply_scalar_face_index.ply",
         "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
         "property float z\nelement face 1\nproperty int vertex_indices\nend_header\n"
         "0 0 0\n1 0 0\n0 1 0\n2\n",
         "must be a list"},
        // Longer comments and header words overrun the reader's fixed buffers.
        {"ply_long_comment.ply",
         replace_once(good_bin, "element vertex", "comment " + std::string(1100, 'c') + "\nelement vertex") + body,
         "has 1100 characters, more than a mesh reader can hold (1023)"},
        {"ply_long_bare_comment.ply",
         replace_once(good_bin, "element vertex", "obj_info\n" + std::string(1024, 'c') + "\nelement vertex") + body,
         "has 1024 characters"},
        {"ply_long_element_name.ply",
         replace_once(good_bin, "element face", "element " + std::string(1200, 'f') + " 0\nelement face") + body,
         "a word of 1200 characters in line 7"},
        {"ply_long_property_name.ply",
         replace_once(good_bin, "property float z", "property float " + std::string(256, 'z')) + body,
         "more than a mesh reader can hold (255)"},
        {"not_a_ply.ply", "solid x\nendsolid x\n", "not a PLY file"},
        {"unknown_format.ply", "ply\nformat binary_middle_endian 1.0\nend_header\n", "unknown PLY format"},
        {"stl_count_too_large.stl", binary_stl(1000, 1), "binary STL declares 1000 triangles"},
        {"stl_count_huge.stl", binary_stl(0x80000000u, 1), "binary STL declares 2147483648"},
        {"stl_too_short.stl", std::string(40, '\x01'), "not an STL file"},
        {"stl_ascii_truncated.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n",
         "could not read"},
        {"obj_missing_index.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n", "could not read"},
        {"obj_negative_index.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -1 -2 -9\n", "could not read"},
        {"obj_non_numeric.obj", "v a b c\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "could not read"},
        {"obj_face_without_position.obj",
         "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\nf /1/1 2/1/1 3/1/1\n",
         "line 6 refers to vertex '/1/1', which is not a vertex index"},
        {"obj_face_index_with_plus.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\r\nf +1 2 3\r\n",
         "line 4 refers to vertex '+1'"},
        {"obj_two_vertex_face.obj",
         "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nf 1/1 2/1 3/1\nf 2/1 \\\n 4/1\n",
         "the face in line 7 has 2 vertices"},
        {"obj_lines_only.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\np 3\n", "no vertices"},
        {"obj_infinite.obj", "v 1e300 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "NaN or infinite"},
        {"empty.obj", "", "is empty"},
        {"empty.stl", "", "is empty"},
        {"empty.ply", "", "is empty"},
        {"folder.ply", "", "is a folder", EntryKind::Directory},
        {"dangling.obj", "", "link to a file that does not exist", EntryKind::DanglingLink},
    };
    return files;
}

// Binary mode and an explicit length keep CR LF, NUL and lone LF bytes exactly as given. An
// existing file is replaced, and the stream closes on return, so a reader can open the file
// straight away.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Makes the entry in `dir` and returns its path.
inline std::filesystem::path make_entry(const std::filesystem::path& dir, const BrokenFile& f) {
    // `dir` must already exist for the kinds other than Directory. `content` is used for File
    // alone.
    const std::filesystem::path path = dir / f.name;
    switch (f.kind) {
        case EntryKind::File:
            write_bytes(path, f.content);
            break;
        case EntryKind::Directory:
            std::filesystem::create_directories(path);
            break;
        // Holds as long as nothing creates no_such_target.obj in the same folder. create_symlink
        // throws if the link's own name is already taken.
        case EntryKind::DanglingLink:
            std::filesystem::create_symlink(dir / "no_such_target.obj", path);
            break;
        // Opening a fifo for reading normally blocks until a writer appears, and none does here,
        // so a reader has to look at the entry's type before it opens it.
        case EntryKind::Fifo:
            ::mkfifo(path.c_str(), 0644);
            break;
        case EntryKind::Socket: {
            // Bound and closed: the socket file stays, and nothing listens.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            // Zeroed first, so that the byte strncpy leaves untouched at the end of sun_path
            // terminates the path.
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            ::close(fd);
            break;
        }
        // Unlike the dangling link, this one resolves, but to a character device and not to a
        // regular file.
        case EntryKind::DeviceLink:
            std::filesystem::create_symlink("/dev/null", path);
            break;
    }
    // Returned for every kind, so that the test can compare it with the file named in the error.
    return path;
}

}  // namespace lsc::testing
