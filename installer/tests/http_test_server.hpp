// Test support: the HTTP server of http_server.py, run as a child process on a free port of
// 127.0.0.1 for the life of one object. POSIX only, like the suites that use it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "build_paths.hpp"

namespace tilvo::test_support {

class HttpTestServer {
  public:
    // Serves the files under `root`, plus the test routes under /_/.
    explicit HttpTestServer(const std::filesystem::path& root) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        const std::string script = TILVO_SOURCE_ROOT "/installer/tests/http_server.py";
        const std::string folder = root.string();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execlp("python3", "python3", "-u", script.c_str(), folder.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string line = read_line(out[0]);
        close(out[0]);
        if (pid_ < 0 || line.empty()) {
            stop();
            throw std::runtime_error("the test HTTP server did not start");
        }
        port_ = std::stoi(line);
    }
    ~HttpTestServer() { stop(); }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // "http://127.0.0.1:<port>" followed by `path` (which starts with a slash).
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    static std::string read_line(int fd) {
        std::string line;
        char c = 0;
        pollfd ready{fd, POLLIN, 0};
        while (poll(&ready, 1, 10000) > 0 && read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tilvo::test_support
