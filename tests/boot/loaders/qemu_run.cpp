/*
 * Starts a command as a child process with its standard output and error joined on one pipe, and
 * gathers the output until end of file, a completed stop text or the deadline. If the loop stops
 * before end of file, the child is killed so that the final waitpid cannot hang on it, and
 * exit_status keeps its -1.
 */
#include "tests/boot/loaders/qemu_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

qemu_result run_qemu(const std::vector<std::string> &arguments,
                     const std::vector<std::string> &stop_texts, std::chrono::seconds limit)
{
    qemu_result result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.console = "pipe failed";
        return result;
    }
    const pid_t child = fork();
    if (child == 0) {
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // dup2 leaves close-on-exec off on the copies, so they survive execvp while both original
        // pipe ends close.
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::vector<char *> argv;
        for (const std::string &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::perror("exec");
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file.
    close(out[1]);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        // Going round again recomputes the time left, so a signal does not extend the limit.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            ended = true;
            break;
        }
        result.console.append(buffer, static_cast<std::size_t>(n));
        // A stop text counts once its line is complete, so that whatever
        // follows it on the line (a status, say) has arrived too.
        for (const std::string &text : stop_texts) {
            // Searching the whole console finds a text that was split across two reads.
            const std::size_t at = result.console.find(text);
            if (at != std::string::npos && result.console.find('\n', at) != std::string::npos)
                result.stopped_on_text = true;
        }
        if (result.stopped_on_text)
            break;
    }
    close(out[0]);

    int status = 0;
    if (!ended)
        kill(child, SIGKILL);
    waitpid(child, &status, 0);
    if (ended && WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    return result;
}
