// Test support: the HTTP server of http_server.py, run through the process module on a free
// port of 127.0.0.1 for the life of one object, on every system the suites run on.
#pragma once

#include <filesystem>
#include <string>
#include <thread>

#include "process.hpp"
#include "support_fixtures.hpp"

namespace tilvo::test_support {

class HttpTestServer {
  public:
    // Serves the files under `root`, plus the test routes under /_/. Throws
    // std::runtime_error when the server does not report its port within ten seconds.
    explicit HttpTestServer(const std::filesystem::path& root);
    // Asks the server to stop and waits for it.
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // "http://127.0.0.1:<port>" followed by `path` (which starts with a slash).
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    void stop();

    TempDir scratch_{"tilvo-http"};
    std::filesystem::path port_file_;
    ProcessResult result_;
    std::thread runner_;
    int port_ = 0;
};

}  // namespace tilvo::test_support
