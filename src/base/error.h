// The one exception type of the processing code.
//
// It names the stage that failed and the file it was working on, so that a
// scan's error file and the window's message box say where things went wrong.
// what() reads "stage: file: reason" (empty parts are left out).
#pragma once

#include <stdexcept>
#include <string>

namespace lsc {

class LscError : public std::runtime_error {
public:
    LscError(std::string stage, std::string file, std::string reason)
        : std::runtime_error(compose(stage, file, reason)),
          stage_(std::move(stage)),
          file_(std::move(file)),
          reason_(std::move(reason)) {}

    const std::string& stage() const { return stage_; }
    const std::string& file() const { return file_; }
    const std::string& reason() const { return reason_; }

private:
    static std::string compose(const std::string& stage, const std::string& file,
                               const std::string& reason) {
        std::string out;
        for (const std::string* part : {&stage, &file}) {
            if (!part->empty()) out += *part + ": ";
        }
        return out + reason;
    }

    std::string stage_;
    std::string file_;
    std::string reason_;
};

}  // namespace lsc
