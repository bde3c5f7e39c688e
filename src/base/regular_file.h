// Opening an input file without ever waiting on something that is not a file.
//
// A named pipe, socket or device can carry a scan's extension. Opening a named
// pipe for reading waits until some other program opens it for writing, and
// reading a device may never end, so every reader of input files opens them
// here: the path is looked at first (links followed) and anything but a
// regular file is refused without being opened; the open itself does not
// wait (O_NONBLOCK), and what was opened is looked at again, so that a path
// changed in between cannot make a reader wait either.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace lsc::base {

/// What a file system entry of this mode is, in words: "a named pipe",
/// "a socket", "a character device", "a block device", "a folder", ...
inline std::string file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a regular file";
    return "an unknown kind of entry";
}

/// "not a regular file (a named pipe)" and the like.
inline std::string not_regular_reason(mode_t mode) {
    return "not a regular file (" + file_kind(mode) + ")";
}

/// "cannot open the file: " and the system's reason for `err` (an errno value).
inline std::string open_error_reason(int err) {
    return std::string("cannot open the file: ") + std::strerror(err);
}

/// A regular file opened read-only, or the reason it was not opened.
class RegularFile {
public:
    explicit RegularFile(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            error_ = open_error_reason(errno);
            return;
        }
        if (!S_ISREG(st.st_mode)) {  // never opened: opening a device may act on it
            error_ = not_regular_reason(st.st_mode);
            return;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            error_ = open_error_reason(errno);
            return;
        }
        if (::fstat(fd, &stat_) != 0) {
            error_ = std::string("cannot read the file: ") + std::strerror(errno);
            ::close(fd);
            return;
        }
        if (!S_ISREG(stat_.st_mode)) {  // the path changed since it was looked at
            error_ = not_regular_reason(stat_.st_mode);
            ::close(fd);
            return;
        }
        // Plain blocking reads from here on (the flag means nothing for a regular file).
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        fd_ = fd;
    }
    ~RegularFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    /// The open descriptor (-1 when not ok()); closed with this object.
    int fd() const { return fd_; }
    /// The file's size in bytes when it was opened.
    std::uint64_t size() const { return static_cast<std::uint64_t>(stat_.st_size); }
    /// Why the file was not opened, e.g. "cannot open the file: Permission
    /// denied" or "not a regular file (a named pipe)"; empty when ok().
    const std::string& error() const { return error_; }
    /// A path that opens this same file again (for readers that take a path),
    /// while this object lives: "/proc/self/fd/N" where the system offers it,
    /// otherwise `path` itself.
    std::string reopen_path(const std::string& path) const {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        struct stat st {};
        if (fd_ >= 0 && ::stat(self.c_str(), &st) == 0 && st.st_ino == stat_.st_ino &&
            st.st_dev == stat_.st_dev) {
            return self;
        }
        return path;
    }

private:
    int fd_ = -1;
    struct stat stat_ {};
    std::string error_;
};

}  // namespace lsc::base
