/*
 * Keeps a Python test server running in a child process for the life of one object. The
 * constructor runs it on a thread through run_process, polls until the port file appears and takes
 * the port from that file. stop() removes the file and then joins the thread, so it returns only
 * when the server process has ended and result_ is filled.
 */
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "build_paths.hpp"
#include "http_test_server.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo::test_support {

namespace {

// The build machine's Python, as the test programs see it.
ProcessRequest server_request(const fs::path& root, const fs::path& port_file) {
    ProcessRequest request;
    request.program = to_path(TILVO_TEST_PYTHON);
    request.args = {
        "-u", path_for_build_machine(to_path(TILVO_SOURCE_ROOT "/installer/tests/http_server.py")),
        path_for_build_machine(root), path_for_build_machine(port_file)};
    // The server stops on its own after ten minutes; this only backs that up.
    request.timeout = std::chrono::minutes(11);
    return request;
}

int read_port(const fs::path& port_file) {
    std::ifstream in(port_file);
    // Stays 0 when the file is missing or holds no number, which the constructor treats as a
    // failed start.
    int port = 0;
    in >> port;
    return port;
}

}  // namespace

HttpTestServer::HttpTestServer(const fs::path& root) : port_file_(scratch_ / "port") {
    const ProcessRequest request = server_request(root, port_file_);
    // The request is copied into the thread, which outlives the constructor's local one.
    runner_ = std::thread([this, request] { result_ = run_process(request); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (!fs::exists(port_file_, ec) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port_ = read_port(port_file_);
    if (port_ <= 0) {
        // A throwing constructor runs no destructor, and destroying a joinable std::thread ends
        // the program. The join also makes result_ complete before the message reads it.
        stop();
        throw std::runtime_error("the test HTTP server did not start: " +
                                 describe_outcome(result_, request) + "\n" + result_.err);
    }
}

HttpTestServer::~HttpTestServer() {
    stop();
}

void HttpTestServer::stop() {
    std::error_code ec;
    fs::remove(port_file_, ec);
    if (runner_.joinable()) runner_.join();
}

}  // namespace tilvo::test_support
