// Writing an output file safely, and joining a folder and a file name.
//
// Every output file is written under a temporary name in its own folder, every
// write checked, and renamed into place once whole: a failure never leaves a
// half-written file under the final name, and an existing file of that name is
// replaced whole. Failures raise LscError naming the caller's stage and the
// final path, with the system's reason ("cannot create the file: ...",
// "cannot write the file: ...", "cannot replace the file: ...").
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lsc::base {

/// `folder` and `name` with one "/" between them (none added when the folder
/// is empty or already ends with one).
inline std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

namespace detail {

inline void append_base36(std::string& out, unsigned long long v) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
        v /= 36;
    } while (v > 0);
    while (n > 0) out.push_back(digits[--n]);
}

inline std::string errno_text() {
    return std::error_code(errno, std::generic_category()).message();
}

}  // namespace detail

/// A hidden name in the folder of `path` for writing before the move into place:
/// ".lsc-" and a token unique to this process and call. Its length does not grow
/// with the final name, so every final name the file system accepts can be written.
inline std::string temp_path_beside(const std::string& path) {
    static std::atomic<unsigned long long> counter{0};
    const auto slash = path.rfind('/');
    std::string temp = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    temp += ".lsc-";
    detail::append_base36(temp, static_cast<unsigned long long>(::getpid()));
    temp.push_back('-');
    detail::append_base36(temp, counter.fetch_add(1));
    return temp;
}

/// A file written piece by piece into a temporary file in the folder of path,
/// renamed into place by commit(). Failures throw an LscError naming `stage`
/// and path; a file destroyed without commit() leaves nothing behind.
class PartFile {
public:
    PartFile(const std::string& path, const std::string& stage) : path_(path), stage_(stage) {
        if (path.empty() || path.back() == '/')
            throw LscError(stage, path, "the path names no file");
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            temp_ = temp_path_beside(path);
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) throw LscError(stage, path, "cannot create the file: " + detail::errno_text());
    }
    ~PartFile() {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(temp_.c_str());
        }
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    /// Appends size bytes.
    void write(const void* data, std::size_t size) {
        write_at(size_, data, size);
        size_ += size;
    }
    /// Overwrites bytes already written, from offset on.
    void write_at(std::uint64_t offset, const void* data, std::size_t size) {
        if (fd_ < 0) throw LscError(stage_, path_, "the file is already closed");
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            // Linux writes at most about 2 GiB per call.
            const ssize_t n = ::pwrite(fd_, p, std::min<std::size_t>(size, std::size_t{1} << 30),
                                       static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot write the file: ");
            }
            p += n;
            offset += static_cast<std::uint64_t>(n);
            size -= static_cast<std::size_t>(n);
        }
    }
    /// Bytes appended so far.
    std::uint64_t size() const { return size_; }
    void commit() {
        if (fd_ < 0) throw LscError(stage_, path_, "the file is already closed");
        const int fd = std::exchange(fd_, -1);
        const char* problem = ::close(fd) != 0 ? "cannot write the file: "
                              : std::rename(temp_.c_str(), path_.c_str()) != 0
                                  ? "cannot replace the file: "
                                  : nullptr;
        if (problem != nullptr) {
            const std::string text = problem + detail::errno_text();
            ::unlink(temp_.c_str());
            throw LscError(stage_, path_, text);
        }
    }

private:
    [[noreturn]] void fail(const std::string& what) {
        const std::string text = what + detail::errno_text();
        ::close(fd_);
        ::unlink(temp_.c_str());
        fd_ = -1;
        throw LscError(stage_, path_, text);
    }

    std::string path_, stage_, temp_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

/// One piece of a file being written: `size` bytes at `data`.
struct FilePart {
    const void* data;
    std::size_t size;
};

/// Writes the parts one after another into a temporary file in the folder of
/// path and renames it into place; on failure nothing is left behind and the
/// LscError names `stage` and path.
inline void save_parts(const std::string& path, const std::vector<FilePart>& parts,
                       const std::string& stage) {
    PartFile file(path, stage);
    for (const FilePart& part : parts) file.write(part.data, part.size);
    file.commit();
}

/// save_parts() of one text.
inline void save_text(const std::string& path, const std::string& text, const std::string& stage) {
    save_parts(path, {{text.data(), text.size()}}, stage);
}

}  // namespace lsc::base
