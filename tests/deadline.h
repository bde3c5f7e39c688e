// A guard for calls that must never wait: the call runs in a child process
// that is killed when its time is up, so a regression fails its test instead
// of hanging the suite.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace lsc::testing {

/// Runs `work` in a child process with `seconds` to finish and returns the text
/// it returned, or a text saying that it did not finish.
inline std::string within_seconds(unsigned seconds, const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return "cannot make a pipe";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return "cannot fork";
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(seconds);
        const std::string out = work();
        for (std::size_t done = 0; done < out.size();) {
            const ::ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (::ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGALRM
                   ? "did not finish within " + std::to_string(seconds) + " s"
                   : "ended by signal " + std::to_string(WTERMSIG(status));
    }
    return out;
}

}  // namespace lsc::testing
