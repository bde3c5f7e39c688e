// Duplicate removal for triangle meshes, with the same result as Open3D 0.16's
// TriangleMesh::RemoveDuplicatedTriangles and RemoveDuplicatedVertices but
// built on a partitioned hash over all cores instead of one global
// std::unordered_map, which makes it many times faster on large meshes
// (bench/mesh_clean_bench.cpp compares the two).
#pragma once

#include <cstddef>

#include "geometry/cloud.h"

namespace lsc::pc_mesh {

/// Removes every triangle that repeats an earlier one up to a rotation of its
/// three indices: (a, b, c), (b, c, a) and (c, a, b) are one triangle, while the
/// reflection (a, c, b) is another. Degenerate triangles follow the same rule
/// through the canonical rotation chosen by the library: the rotation starting
/// at the first smallest index, reading a tie between the first and the third
/// index as "start at the first", so (0, 0, 1) and (1, 0, 0) are duplicates but
/// (0, 1, 0) is not one of them.
///
/// The first occurrence is kept and the kept triangles stay in their order.
/// Triangle normals move with their triangles when there is one per triangle.
/// Returns the number removed.
std::size_t remove_duplicated_triangles(TriangleMesh& mesh);

/// Merges vertices with identical coordinates (compared as doubles, so 0.0 and
/// -0.0 are equal and a vertex with a NaN coordinate never equals any other).
/// The first vertex of each group is kept, with its normal and colour (moved
/// along when there is one per vertex), the kept vertices stay in their order,
/// and every triangle index is renumbered. No triangle is removed, so triangle
/// normals stay. Returns the number of vertices removed.
/// Throws LscError when a triangle refers to a vertex that does not exist.
std::size_t remove_duplicated_vertices(TriangleMesh& mesh);

/// The library's ComputeVertexNormals: each vertex normal the normalised sum of
/// the normal it had (zero if none) and the normals of its triangles, in
/// triangle order; (0, 0, 1) where that is not a number. A mesh without
/// triangle normals has its triangles' unnormalised normals added without
/// being stored on the way (three doubles a triangle less at the peak). The
/// mesh is left without triangle normals. Triangle indices must lie within the
/// vertices.
void compute_vertex_normals(TriangleMesh& mesh);

}  // namespace lsc::pc_mesh
