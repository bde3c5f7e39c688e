// Random draws behind the edge-resolution estimate.
#pragma once

#include <cstdint>
#include <random>

namespace lsc::pc_mesh {

/// One draw from the binomial law B(n, p): how many of n independent trials with
/// success probability p succeed. Exact (inversion for small n*p, transformed
/// rejection with squeeze otherwise) and cheap to set up for a new (n, p), which
/// the chain of binomials over a mesh's triangles needs at every step.
std::int64_t sample_binomial(std::int64_t n, double p, std::mt19937_64& gen);

}  // namespace lsc::pc_mesh
