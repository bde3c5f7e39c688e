// Random draws behind the edge-resolution estimate.
#pragma once

#include <cstdint>

namespace lsc::pc_mesh {

/// The generator of the draws: xoshiro256++ (Blackman and Vigna), a few times
/// quicker than the 64-bit Mersenne twister, whose words pass the same
/// statistical test batteries; the estimate takes 100,000,000 draws, ten from
/// each word. Its state is spread from a 64-bit seed by splitmix64. Meets the
/// standard's uniform random bit generator requirements.
class DrawGenerator {
public:
    using result_type = std::uint64_t;

    explicit DrawGenerator(std::uint64_t seed) {
        for (std::uint64_t& word : state_) {
            seed += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }

    result_type operator()() {
        const std::uint64_t result = rotate(state_[0] + state_[3], 23) + state_[0];
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotate(state_[3], 45);
        return result;
    }

private:
    static std::uint64_t rotate(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t state_[4];
};

/// One draw from the binomial law B(n, p): how many of n independent trials with
/// success probability p succeed. Exact (inversion for small n*p, transformed
/// rejection with squeeze otherwise) and cheap to set up for a new (n, p), which
/// the chain of binomials over a mesh's triangles needs at every step.
std::int64_t sample_binomial(std::int64_t n, double p, DrawGenerator& gen);

}  // namespace lsc::pc_mesh
