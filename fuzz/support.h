// Helpers shared by the fuzz targets and their replay tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace lsc::fuzz {

/// The extension picked by an input's first byte (byte modulo the number of
/// choices); an empty input picks the first one.
std::string pick_extension(const std::uint8_t* data, std::size_t size,
                           std::initializer_list<const char*> extensions);

/// A file in this process's own folder under /tmp holding fuzz bytes, for the
/// readers that only take a path. Rewritten on every call; the folder is
/// removed when the process exits normally.
class ScratchFile {
public:
    /// Writes `size` bytes to "input<extension>" and returns its path.
    /// Aborts when the file cannot be written (the run would test nothing).
    static const std::string& write(const std::uint8_t* data, std::size_t size,
                                    const std::string& extension);
};

}  // namespace lsc::fuzz
