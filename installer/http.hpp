// Fetching one URL (http, https or a local file: URL) with the installer's user agent,
// followed redirects and per-operation time-outs, on libcurl. Owns the transfer only: what
// the bytes mean, where they are stored and how failures are worded to users is the callers'.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace tilvo {

// A transfer that did not deliver the whole body: no connection, a name not resolved, a
// final status outside 200-299, a stall, a body cut short, a file: URL naming a folder.
// The message is the client's own description ("HTTP 404 Not Found", "Could not resolve
// host: ...") without the URL; callers wrap it into their own error kind.
class HttpError : public Error {
  public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "HttpError"; }
};

// A transfer that started and was then cut off: the connection dropped or reset, the body ended
// before its announced length, or it stalled or crawled. Trying again may succeed; a refusal
// (an error status, a length outside the bounds) is never one of these.
class HttpInterrupted : public HttpError {
  public:
    using HttpError::HttpError;
};

// A body longer than HttpOptions::max_bytes, announced or delivered; the excess never reached
// the sink.
class HttpTooLarge : public HttpError {
  public:
    using HttpError::HttpError;
};

// Largest piece handed to a sink at once.
inline constexpr std::size_t HTTP_CHUNK = 65536;

// A transfer that trickles is as useless as one that stalls: it fails once the bytes received
// over the last `window` average less than `min_bytes_per_second`.
struct SlowTransferRule {
    std::uint64_t min_bytes_per_second = 1024;
    std::chrono::seconds window{60};
};

// Where an accepted body begins within the whole resource, told before its first byte.
struct BodyStart {
    // Zero for the whole body; the requested offset when the server honoured a range request.
    std::uint64_t offset = 0;
    // The whole resource's length, when the response tells it.
    std::optional<std::uint64_t> total;
};

struct HttpOptions {
    // Bounds connecting and every wait for more bytes; never the whole transfer. Positive.
    std::chrono::seconds timeout{20};
    long max_redirects = 10;
    // Largest body accepted; a longer one, announced or delivered, is an HttpTooLarge before the
    // excess reaches the sink. Zero: no cap.
    std::size_t max_bytes = 0;
    // The one body length accepted, when known in advance: a different announced length fails
    // before any byte reaches the sink, a longer body before its excess does, a shorter one at
    // its end.
    std::optional<std::uint64_t> exact_bytes{};
    SlowTransferRule slow{};
    // Asks for the body from this byte on with a range request (zero: the whole body). A server
    // may answer with the whole body instead; `on_start` says which. The bounds above always
    // count the whole resource.
    std::uint64_t resume_from = 0;
    // Called once before the first byte of an accepted body reaches the sink (at the end for an
    // empty one). An exception it throws stops the transfer and propagates unchanged.
    std::function<void(const BodyStart&)> on_start{};
};

// "TilvoTools-Installer/1.0 (+<maker's web address>)".
std::string user_agent();

// The whole body of one GET, at most `options.max_bytes` long when that is set (a body
// that a hostile or broken server never ends must not exhaust memory). Throws HttpError.
std::string fetch_bytes(std::string_view url, const HttpOptions& options = {});

// Streams the body of one GET into `sink` in pieces of at most HTTP_CHUNK bytes, in order;
// memory use does not grow with the body. The sink is called only once the response is
// known to succeed, so nothing of an error page reaches it; an empty body never calls it.
// Throws HttpError (also for a body that breaks the options' size bounds), HttpInterrupted for
// a transfer cut off once it had begun (also one slower than the options' rule), and HttpError
// for a partial answer (206) that does not start at `resume_from`; an exception thrown by the
// sink stops the transfer and propagates unchanged.
void fetch_to(std::string_view url, const std::function<void(std::string_view chunk)>& sink,
              const HttpOptions& options = {});

}  // namespace tilvo
