// Guards around the mesh readers.
//
// Open3D's readers trust their input: a PLY header that declares two billion
// vertices is allocated for at once, faces that index past the vertex list are
// handed on unchecked, and a failed read can still return a partial mesh. The
// checks here run before and right after the reader, so that a broken file
// costs one scan with a clear message and never a crash or runaway allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "geometry/cloud.h"

namespace lsc::pc_mesh {

/// Stage name used in every error raised while a mesh file is read.
inline constexpr const char* kReadingMeshStage = "Reading mesh";

/// Checks a mesh file before any reader opens it: it must be a non-empty regular
/// file with a ".obj", ".stl" or ".ply" extension (case-insensitive, as the reader
/// chooses). A PLY file is walked structurally (header, element sizes against the
/// file size, list lengths, face indices below the vertex count, numeric ASCII
/// tokens); a binary STL's triangle count must match its size; every vertex of
/// an OBJ face, line or point statement must be an index reference (v, v/vt,
/// v//vn, v/vt/vn). Nothing is allocated in proportion to what a header declares.
/// Throws LscError(kReadingMeshStage, path, reason).
void check_mesh_file(const std::string& path);

/// The checks of check_mesh_file that concern the file itself, not its content:
/// it must exist, be a regular file and not be empty. Returns its size in bytes.
std::uintmax_t check_mesh_entry(const std::string& path);

/// Checks what the reader returned: `reader_ok` false fails (even with a partial
/// mesh; `reader_messages` are quoted in the reason), as do a mesh without
/// vertices or triangles and any triangle index outside [0, vertex count).
/// Vertex normals or colours whose count differs from the vertex count are an
/// inconsistency too. Throws LscError(kReadingMeshStage, path, reason).
void validate_mesh(const TriangleMesh& mesh, const std::string& path,
                   bool reader_ok, const std::string& reader_messages = "");

/// True when every coordinate of v is finite.
bool is_finite_vertex(const Eigen::Vector3d& v);

/// Removes every triangle that uses a vertex with a NaN or infinite coordinate
/// (the vertices themselves stay, so the vertex count is unchanged). Returns the
/// number of triangles removed. Triangle normals, if any, are dropped.
std::size_t drop_non_finite_triangles(TriangleMesh& mesh);

/// Removes every vertex with a NaN or infinite coordinate, with its normal and
/// colour, and renumbers the triangles. Triangles that use such a vertex are
/// removed. Returns the number of vertices removed.
std::size_t remove_non_finite_vertices(TriangleMesh& mesh);

}  // namespace lsc::pc_mesh
