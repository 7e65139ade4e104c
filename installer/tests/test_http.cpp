#include "http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http_test_server.hpp"
#include "support_fixtures.hpp"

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

}  // namespace
}  // namespace tilvo
