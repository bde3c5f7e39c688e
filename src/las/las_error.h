// The error raised by the LAS reader and the LAZ decoder.
//
// The point-file library stands on the standard library alone, so it has its
// own error type; the geometry stage that reads point files turns it into an
// LscError that names the stage and the file.
#pragma once

#include <stdexcept>
#include <string>

namespace lsc::las {

/// A file that is not a readable LAS/LAZ file: what() says what is wrong with
/// it (and, for LAZ, which chunk), without the file's path.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const std::string& what) : std::runtime_error(what) {}
    ~FormatError() override;
};

}  // namespace lsc::las
