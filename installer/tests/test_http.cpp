#include "http.hpp"
#include "http_internal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

using test_support::HttpTestServer;
using test_support::TempDir;

// One server for the whole suite: starting python3 costs more than all the requests.
class Http : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new TempDir("tilvo-http");
        test_support::write(*root_ / "hello.txt", "hello, world\n");
        test_support::write(*root_ / "big.bin", big_body());
        server_ = new HttpTestServer(root_->path());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete root_;
    }

    // Bytes whose every 64 KiB piece differs, so a reordered or repeated piece shows.
    static std::string big_body() {
        std::string body;
        for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
        return body;
    }
    static std::string url(const std::string& path) { return server_->url(path); }
    static std::string file_url(const std::string& name) {
        return test_support::file_url(root_->path() / name);
    }

    static TempDir* root_;
    static HttpTestServer* server_;
};

TempDir* Http::root_ = nullptr;
HttpTestServer* Http::server_ = nullptr;

TEST_F(Http, FetchesBodyWithTheInstallersUserAgent) {
    EXPECT_EQ(fetch_bytes(url("/hello.txt")), "hello, world\n");
    EXPECT_EQ(fetch_bytes(url("/_/agent")), user_agent());
    EXPECT_TRUE(user_agent().starts_with("TilvoTools-Installer/1.0 (+"));
    EXPECT_TRUE(user_agent().ends_with(")"));
}

TEST_F(Http, StreamsLargeBodyInBoundedChunksInOrder) {
    std::string received;
    std::size_t chunks = 0;
    fetch_to(url("/big.bin"), [&](std::string_view chunk) {
        EXPECT_LE(chunk.size(), HTTP_CHUNK);
        EXPECT_FALSE(chunk.empty());
        received.append(chunk);
        ++chunks;
    });
    EXPECT_EQ(received, big_body());
    EXPECT_GE(chunks, big_body().size() / HTTP_CHUNK);
}

TEST_F(Http, FollowsRedirects) {
    EXPECT_EQ(fetch_bytes(url("/_/redirect?to=/hello.txt")), "hello, world\n");
}

// Every failed transfer throws HttpError, and no byte of an error page reaches the sink.
TEST_F(Http, RefusesFailedTransfers) {
    struct Case {
        std::string name;
        std::string url;
        std::string message_part;  // empty: any message
    };
    const std::vector<Case> cases = {
        {"not found", url("/_/status/404"), "HTTP 404"},
        {"missing file on the server", url("/absent.txt"), "HTTP 404"},
        {"server error", url("/_/status/500"), "HTTP 500"},
        {"redirect loop stops", url("/_/loop"), "redirects"},
        {"redirect to a local file", url("/_/redirect?to=" + file_url("hello.txt")), ""},
        {"body shorter than its length", url("/_/truncated"), ""},
        {"file: URL of a folder", test_support::file_url(root_->path()), "folder"},
        {"file: URL of a missing file", file_url("absent.txt"), ""},
        {"scheme outside http, https and file", "ftp://127.0.0.1/x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string received;
        try {
            fetch_to(c.url, [&](std::string_view chunk) { received.append(chunk); });
            ADD_FAILURE() << "no error for " << c.url;
        } catch (const HttpError& error) {
            EXPECT_NE(std::string(error.what()), "");
            EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(received.find("error page"), std::string::npos);
    }
}

TEST_F(Http, StallMidBodyTimesOutPerRead) {
    auto start = std::chrono::steady_clock::now();
    try {
        fetch_bytes(url("/_/stall"), {.timeout = std::chrono::seconds(1)});
        ADD_FAILURE() << "a stalled body was accepted";
    } catch (const HttpError& error) {
        EXPECT_STREQ(error.what(), "timed out: nothing received for 1 s");
    }
    // The server stays silent for a minute after a burst of bytes; a limit averaged over
    // several seconds would only fire after about seven.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// A body that a hostile server never ends, or that differs from the length the caller knows,
// is cut off before the excess reaches the sink; a wrong announced length before any byte.
TEST_F(Http, BodiesBeyondTheirBoundAreRefusedBeforeTheExcessArrives) {
    struct Case {
        std::string name;
        std::string url;
        HttpOptions options;
        std::string message;
        std::size_t most_received;
    };
    const std::uint64_t expected = 100000;
    const HttpOptions exact{.timeout = std::chrono::seconds(5), .exact_bytes = expected};
    const HttpOptions capped{.timeout = std::chrono::seconds(5), .max_bytes = expected};
    const std::vector<Case> cases = {
        {"endless without a length", url("/_/endless"), exact,
         "response longer than the expected 100000 bytes", expected},
        {"endless with a huge length", url("/_/endless?length=1000000000000"), exact,
         "response announces 1000000000000 bytes, expected exactly 100000", 0},
        {"announced longer, sent as announced", url("/_/sized?send=100001&announce=100001"), exact,
         "response announces 100001 bytes, expected exactly 100000", 0},
        {"announced shorter", url("/_/sized?send=99999&announce=99999"), exact,
         "response announces 99999 bytes, expected exactly 100000", 0},
        {"shorter without a length", url("/_/sized?send=99999"), exact,
         "response ended after 99999 of the expected 100000 bytes", 99999},
        // The client announces a device's length as 0; either refusal will do.
        {"the zero device", "file:///dev/zero", exact, "", expected},
        {"capped, endless without a length", url("/_/endless"), capped,
         "response larger than 100000 bytes", expected},
        {"capped, huge length", url("/_/endless?length=1000000000000"), capped,
         "response larger than 100000 bytes", 0},
        {"capped, the zero device", "file:///dev/zero", capped, "response larger than 100000 bytes",
         expected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t received = 0;
        try {
            fetch_to(
                c.url, [&](std::string_view chunk) { received += chunk.size(); }, c.options);
            ADD_FAILURE() << "accepted";
        } catch (const HttpError& error) {
            if (c.message.empty())
                EXPECT_TRUE(std::string(error.what()).starts_with("response ")) << error.what();
            else
                EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_LE(received, c.most_received);
    }
    // Exactly the expected length, announced or not, passes.
    for (const char* path : {"/_/sized?send=100000&announce=100000", "/_/sized?send=100000"})
        EXPECT_EQ(fetch_bytes(url(path), exact).size(), expected) << path;
}

TEST_F(Http, TransferAveragingBelowTheRateOverTheWindowFails) {
    const HttpOptions rule{
        .timeout = std::chrono::seconds(5),
        .slow = {.min_bytes_per_second = 1024, .window = std::chrono::seconds(2)}};
    // Two bytes twice a second: never a stall, but hopelessly slow.
    try {
        fetch_bytes(url("/_/trickle?every=0.5"), rule);
        ADD_FAILURE() << "a trickle was accepted";
    } catch (const HttpError& error) {
        EXPECT_STREQ(error.what(), "too slow: less than 1024 bytes/s on average over 2 s");
    }
    // Pauses between bursts are fine while the average stays well above the rate.
    EXPECT_EQ(fetch_bytes(url("/_/burst?bytes=600000&chunk=20000&every=0.1"), rule).size(),
              600000u);
}

TEST_F(Http, ReadsFileUrls) {
    EXPECT_EQ(fetch_bytes(file_url("hello.txt")), "hello, world\n");
}

TEST_F(Http, SinkFailurePropagatesUnchanged) {
    auto failing = [](std::string_view) { throw FileSystemError("disk full"); };
    try {
        fetch_to(url("/big.bin"), failing);
        ADD_FAILURE() << "the sink's error was swallowed";
    } catch (const FileSystemError& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }
}

// ---- proxies ---------------------------------------------------------------------------------

// Debian's tinyproxy on a free port of 127.0.0.1 for the life of the object; it adds a Via
// header naming itself to every request it passes on.
class TinyProxy {
  public:
    explicit TinyProxy(const std::filesystem::path& dir) {
        test_support::SocketHandle probe = test_support::listen_on_loopback(port_);
        test_support::close_socket(probe);
        test_support::write(dir / "tinyproxy.conf",
                            "Port " + std::to_string(port_) +
                                "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                                "Allow 127.0.0.1\nLogLevel Error\n");
        ProcessRequest request;
        request.program = "/usr/bin/tinyproxy";
        request.args = {"-d", "-c", path_string(dir / "tinyproxy.conf")};
        request.timeout = std::chrono::minutes(5);
        request.stop = [this] { return stopping_.load(); };
        runner_ = std::thread([this, request] { result_ = run_process(request); });
    }
    ~TinyProxy() {
        stopping_ = true;
        runner_.join();
    }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Waits (ten seconds at most) until the proxy passes requests on to `url`.
    bool ready_for(const std::string& url) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        HttpOptions direct;
        while (std::chrono::steady_clock::now() < deadline) {
            test_support::ScopedEnv proxy("http_proxy", address());
            test_support::ScopedEnv none("no_proxy", "");
            try {
                fetch_bytes(url, direct);
                return true;
            } catch (const HttpError&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return false;
    }

  private:
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    ProcessResult result_;
    std::thread runner_;
};

TEST_F(Http, ProxyVariablesAreHonouredThroughARealProxy) {
    if (current_os() == Os::windows)
        GTEST_SKIP() << "tinyproxy is a Linux program; libcurl reads the same variables there";
    if (!std::filesystem::exists("/usr/bin/tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
    TempDir dir("tilvo-proxy");
    TinyProxy proxy(dir.path());
    const std::string via = url("/_/header/Via");
    ASSERT_TRUE(proxy.ready_for(via));
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> variables;
        bool through_proxy;
    };
    const std::vector<Case> cases = {
        {"no variable", {}, false},
        {"http_proxy", {{"http_proxy", proxy.address()}}, true},
        {"all_proxy", {{"all_proxy", proxy.address()}}, true},
        {"no_proxy names the host",
         {{"http_proxy", proxy.address()}, {"no_proxy", "127.0.0.1"}},
         false},
        {"NO_PROXY names another host",
         {{"http_proxy", proxy.address()}, {"NO_PROXY", "example.invalid"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<test_support::ScopedEnv>> set;
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            set.push_back(std::make_unique<test_support::ScopedEnv>(name, ""));
        for (const auto& [name, value] : c.variables)
            set.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
        const std::string header = fetch_bytes(via);
        EXPECT_EQ(header.find("tinyproxy") != std::string::npos, c.through_proxy) << header;
        // The body itself arrives the same either way.
        EXPECT_EQ(fetch_bytes(url("/big.bin")), big_body());
    }
}

// The user's system settings (on Windows) name a proxy as "host:port" or per scheme, with hosts
// that bypass it; the choice for one URL is ordinary code, checked here on every system.
TEST(SystemProxy, ChoosesTheEntryForTheSchemeUnlessTheHostIsBypassed) {
    struct Case {
        std::string name;
        platform::SystemProxySettings settings;
        std::string url;
        std::optional<std::string> proxy;
    };
    const std::vector<Case> cases = {
        {"one proxy for all",
         {"proxy.studio:8080", ""},
         "https://dl.example/a.zip",
         "http://proxy.studio:8080"},
        {"per scheme", {"http=a:1;https=b:2", ""}, "https://dl.example/a", "http://b:2"},
        {"per scheme, http", {"http=a:1 https=b:2", ""}, "http://dl.example/a", "http://a:1"},
        {"no entry for the scheme", {"http=a:1", ""}, "https://dl.example/a", std::nullopt},
        {"a scheme given with the proxy",
         {"https=socks5://c:3", ""},
         "https://x.example/",
         "socks5://c:3"},
        {"bypassed by name, any case",
         {"a:1", "DL.example;other"},
         "https://dl.example/a",
         std::nullopt},
        {"bypassed by pattern",
         {"a:1", "*.studio.lan"},
         "http://files.studio.lan:81/x",
         std::nullopt},
        {"pattern not matching", {"a:1", "*.studio.lan"}, "http://dl.example/x", "http://a:1"},
        {"<local> bypasses plain names", {"a:1", "<local>"}, "http://fileserver/x", std::nullopt},
        {"<local> keeps dotted names", {"a:1", "<local>"}, "http://dl.example/x", "http://a:1"},
        {"user and port stripped",
         {"a:1", "dl.example"},
         "http://u:p@dl.example:8443/x",
         std::nullopt},
        {"a file: URL never", {"a:1", ""}, "file:///tmp/x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::proxy_for_url(c.settings, c.url), c.proxy);
    }
}

// Off Windows the system names no proxy of its own; under Wine the real WinHTTP call runs, and a
// fresh Wine prefix has no proxy configured. (Wine keeps these settings in a binary registry
// value that its own tools do not write, so a configured proxy is not tried here.)
TEST(SystemProxy, FreshSystemNamesNone) {
    EXPECT_EQ(platform::system_proxy_settings().has_value(), false);
}

}  // namespace
}  // namespace tilvo
