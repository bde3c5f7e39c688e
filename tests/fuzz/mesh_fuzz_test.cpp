// The mesh fuzz target's harness: how an input becomes a file for the reader.
// The replay of the kept inputs is compiled in from replay.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/support.h"

namespace {

// Checks the two helpers that turn fuzz input into a file: one chooses an extension from the first
// byte, the other writes bytes to a scratch path that is reused per extension. This function reads
// a file back in binary, so the comparisons cover every byte, NULs included.
std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzSupport, FirstBytePicksTheExtensionModuloTheChoices) {
    // With three choices, 254 % 3 = 2 gives ".obj" and 255 % 3 = 0 gives ".ply", so the top of the
    // byte range wraps like the bottom.
    const std::vector<std::pair<std::uint8_t, std::string>> cases = {
        {0, ".ply"}, {1, ".stl"}, {2, ".obj"}, {3, ".ply"}, {254, ".obj"}, {255, ".ply"}};
    for (const auto& [byte, extension] : cases) {
        EXPECT_EQ(lsc::fuzz::pick_extension(&byte, 1, {".ply", ".stl", ".obj"}), extension)
            << int(byte);
    }
    // Empty input has no first byte to read and falls back to the first choice.
    EXPECT_EQ(lsc::fuzz::pick_extension(nullptr, 0, {".ply", ".stl", ".obj"}), ".ply");
}

TEST(FuzzSupport, ScratchFileIsPerProcessAndHoldsExactlyTheLastBytes) {
    const std::string folder = "/tmp/lsc-fuzz-" + std::to_string(::getpid()) + "/";
    const std::string first = "solid a\nendsolid a\n";
    const std::string& path = lsc::fuzz::ScratchFile::write(
        reinterpret_cast<const std::uint8_t*>(first.data()), first.size(), ".stl");
    EXPECT_EQ(path, folder + "input.stl");
    EXPECT_EQ(file_contents(path), first);

    // A shorter input replaces the file whole, NUL bytes included.
    const std::string second("v\0x", 3);
    // The explicit length 3 keeps the bytes after the NUL. The earlier content was 19 bytes, so a
    // write that did not truncate would leave 16 old ones behind.
    const std::string again = lsc::fuzz::ScratchFile::write(
        reinterpret_cast<const std::uint8_t*>(second.data()), second.size(), ".stl");
    EXPECT_EQ(again, path);
    EXPECT_EQ(file_contents(again), second);

    // Zero bytes must still produce a file, under its own name because the extension differs.
    const std::string& other = lsc::fuzz::ScratchFile::write(nullptr, 0, ".obj");
    EXPECT_EQ(other, folder + "input.obj");
    EXPECT_TRUE(std::filesystem::is_regular_file(other));
    EXPECT_EQ(std::filesystem::file_size(other), 0u);
}

}  // namespace
