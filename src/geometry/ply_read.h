// The PLY mesh reader: one read of the file, checked and parsed in the same pass.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "geometry/cloud.h"

namespace lsc::pc_mesh {

/// Reads the PLY file at `path` into `mesh`, field by field as Open3D's PLY reader
/// fills it (vertices, vertex normals and colours, triangles; polygons are split
/// by the library's own ear clipping), while checking it as check_mesh_file does.
///
/// Throws LscError(kReadingMeshStage, path, reason) for every file check_mesh_file
/// refuses, with the same reason. Returns false, with `mesh` in no particular
/// state, when the file passes those checks but uses a form this reader does not
/// promise to read exactly as the library does (an unusual header, property
/// layout or value): the caller then reads it with the library. Returns true when
/// `mesh` holds the file's content. Without `colours` the vertex colours are
/// checked as ever but not kept (the mesh has none). `declared`, when given,
/// is called with the vertex count the header declares before any vertex
/// array is made; it may throw to refuse the file.
bool read_ply_mesh(const std::string& path, TriangleMesh& mesh,
                   bool colours = true,
                   const std::function<void(std::size_t)>& declared = {});

}  // namespace lsc::pc_mesh
