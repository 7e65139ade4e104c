#include "http.hpp"
#include "http_internal.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "build_settings.hpp"
#include "curl_library.hpp"
#include "glob.hpp"
#include "platform.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace {

void _global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_library().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpError("the HTTP client could not be initialised");
    });
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_library().easy_cleanup(curl); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_library().url_cleanup(url); }
};

// What one transfer learns on its way, shared with libcurl's callbacks.
struct Transfer {
    CURL* curl = nullptr;
    const HttpOptions* options = nullptr;
    const std::function<void(std::string_view)>* sink = nullptr;
    std::uint64_t delivered = 0;         // bytes handed to the sink
    std::string status_line;             // of the latest response, without line end
    std::string content_range;           // its Content-Range value, when it gave one
    std::uint64_t offset = 0;            // where the accepted body starts in the resource
    bool started = false;                // `on_start` was called
    std::optional<std::string> refused;  // why the body was not accepted
    std::exception_ptr sink_error;
    bool status_checked = false;
    // The per-read clock: when bytes last arrived, or connecting last went on.
    std::chrono::steady_clock::duration idle_limit{};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_received = -1;
    bool stalled = false;
    // Bytes received at moments since the connection stood, oldest first, for the average rate.
    std::deque<std::pair<std::chrono::steady_clock::time_point, curl_off_t>> rate_samples;
    bool too_slow = false;
};

bool _is_success(long status) {
    // Zero is what non-HTTP transfers (file:) report.
    return status == 0 || (status >= 200 && status <= 299);
}

// "HTTP 404 Not Found" from the last status line, falling back to the bare number.
std::string _status_text(long status, const std::string& status_line) {
    std::string text = "HTTP " + std::to_string(status);
    auto first_space = status_line.find(' ');
    if (first_space == std::string::npos) return text;
    auto second_space = status_line.find(' ', first_space + 1);
    if (second_space == std::string::npos) return text;
    std::string reason = status_line.substr(second_space + 1);
    return reason.empty() ? text : text + " " + reason;
}

size_t _on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        transfer->status_line.assign(line);
        transfer->content_range.clear();  // a redirect's headers say nothing of the final body
    } else if (constexpr std::string_view name = "content-range:";
               line.size() > name.size() && lower_ascii(line.substr(0, name.size())) == name) {
        line.remove_prefix(name.size());
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        transfer->content_range.assign(line);
    }
    return size * count;
}

std::string _too_large(std::uint64_t limit) {
    return "response larger than " + std::to_string(limit) + " bytes";
}

// A length the response announces that no accepted body can have; checked before any byte.
std::optional<std::string> _refuse_announced(const Transfer& transfer) {
    curl_off_t announced = -1;
    curl_library().easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced < 0) return std::nullopt;  // not announced: the delivered bytes are counted
    // A partial answer announces what is left of the resource.
    auto length = transfer.offset + static_cast<std::uint64_t>(announced);
    const HttpOptions& options = *transfer.options;
    if (options.exact_bytes && length != *options.exact_bytes)
        return "response announces " + std::to_string(length) + " bytes, expected exactly " +
               std::to_string(*options.exact_bytes);
    if (options.max_bytes && length > options.max_bytes) return _too_large(options.max_bytes);
    return std::nullopt;
}

// A body that would pass its bound with `more` bytes; the excess never reaches the sink.
std::optional<std::string> _refuse_delivered(const Transfer& transfer, std::size_t more) {
    const HttpOptions& options = *transfer.options;
    std::uint64_t total = transfer.offset + transfer.delivered + more;
    if (options.exact_bytes && total > *options.exact_bytes)
        return "response longer than the expected " + std::to_string(*options.exact_bytes) +
               " bytes";
    if (options.max_bytes && total > options.max_bytes) return _too_large(options.max_bytes);
    return std::nullopt;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "bytes <first>-<last>/<length or *>": the first byte and, when given, the whole length.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> _parse_content_range(
    std::string_view value) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    std::optional<std::uint64_t> first = parse_decimal(value.substr(0, dash));
    if (!first) return std::nullopt;
    std::string_view whole = value.substr(slash + 1);
    if (whole == "*") return std::make_pair(*first, std::optional<std::uint64_t>{});
    std::optional<std::uint64_t> length = parse_decimal(whole);
    if (!length) return std::nullopt;
    return std::make_pair(*first, length);
}

// Where a successful answer's body starts; refuses a partial answer that is not the one asked
// for, since appending it would corrupt the file.
std::optional<std::string> _place_body(Transfer& transfer, long status, BodyStart& start) {
    if (status != 206) return std::nullopt;
    auto range = _parse_content_range(transfer.content_range);
    const std::uint64_t asked = transfer.options->resume_from;
    if (!range || range->first != asked)
        return "server sent a part of the file starting elsewhere than byte " +
               std::to_string(asked) + " (Content-Range: " + transfer.content_range + ")";
    transfer.offset = range->first;
    start = BodyStart{range->first, range->second};
    return std::nullopt;
}

// Tells the caller where the body starts, once; its failure stops the transfer.
bool _announce_start(Transfer& transfer, const BodyStart& start) {
    if (transfer.started || !transfer.options->on_start) return true;
    transfer.started = true;
    try {
        transfer.options->on_start(start);
    } catch (...) {
        transfer.sink_error = std::current_exception();
        return false;
    }
    return true;
}

bool _accept_status(Transfer& transfer) {
    if (transfer.status_checked) return !transfer.refused;
    transfer.status_checked = true;
    long status = 0;
    curl_library().easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    BodyStart start;
    if (!_is_success(status)) {
        transfer.refused = _status_text(status, transfer.status_line);
        return false;
    }
    if ((transfer.refused = _place_body(transfer, status, start))) return false;
    if ((transfer.refused = _refuse_announced(transfer))) return false;
    if (!start.total) {
        curl_off_t announced = -1;
        curl_library().easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced >= 0) start.total = transfer.offset + static_cast<std::uint64_t>(announced);
    }
    return _announce_start(transfer, start);
}

size_t _on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t total = size * count;
    if (!_accept_status(*transfer)) return CURL_WRITEFUNC_ERROR;
    if ((transfer->refused = _refuse_delivered(*transfer, total))) return CURL_WRITEFUNC_ERROR;
    transfer->delivered += total;
    try {
        for (size_t done = 0; done < total; done += HTTP_CHUNK) {
            size_t piece = std::min(HTTP_CHUNK, total - done);
            (*transfer->sink)(std::string_view(data + done, piece));
        }
    } catch (...) {
        transfer->sink_error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return total;
}

// True once the bytes received over the last window (at least) average below the rule's rate.
// One sample older than the window is kept as the window's start; older ones are dropped.
bool _too_slow(Transfer& transfer, std::chrono::steady_clock::time_point now, curl_off_t received) {
    const SlowTransferRule& rule = transfer.options->slow;
    auto& samples = transfer.rate_samples;
    // A tenth of a second between samples keeps the list short however fast bytes come.
    if (samples.empty() || now - samples.back().first >= std::chrono::milliseconds(100))
        samples.emplace_back(now, received);
    const auto window_start = now - rule.window;
    while (samples.size() > 2 && samples[1].first <= window_start) samples.pop_front();
    const auto& [since, received_then] = samples.front();
    if (since > window_start || rule.min_bytes_per_second == 0) return false;
    double seconds = std::chrono::duration<double>(now - since).count();
    return static_cast<double>(received - received_then) <
           static_cast<double>(rule.min_bytes_per_second) * seconds;
}

// libcurl's low-speed check averages over several seconds, so a stall right after a burst
// would go unnoticed for that much longer; this clock restarts at every byte received.
int _on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    curl_off_t connected = 0;
    curl_library().easy_getinfo(transfer->curl, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) transfer->rate_samples.clear();
    if (connected != 0 && _too_slow(*transfer, now, received)) {
        transfer->too_slow = true;
        return 1;
    }
    // Connecting has its own limit; the clock starts once a connection stands.
    if (received != transfer->last_received || connected == 0) {
        transfer->last_received = received;
        transfer->last_activity = now;
        return 0;
    }
    if (now - transfer->last_activity < transfer->idle_limit) return 0;
    transfer->stalled = true;
    return 1;
}

// libcurl reads a file: URL naming a folder as an empty body and reports success, which
// would pass a missing archive off as an empty one.
void _refuse_folder(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_library().url());
    if (!parsed) throw std::bad_alloc();
    if (curl_library().url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) !=
        CURLUE_OK)
        return;  // the transfer itself reports the malformed URL
    char* scheme = nullptr;
    char* path = nullptr;
    curl_library().url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_library().url_get(parsed.get(), CURLUPART_PATH, &path, CURLU_URLDECODE);
    bool is_file = scheme && std::string_view(scheme) == "file";
    std::string local = path ? path : "";
    curl_library().free(scheme);
    curl_library().free(path);
    if (!is_file) return;
    // "/C:/dir" on Windows names "C:/dir".
    if (local.size() >= 3 && local[0] == '/' && local[2] == ':') local.erase(0, 1);
    std::error_code ignored;
    if (std::filesystem::is_directory(to_path(local), ignored))
        throw HttpError(local + " is a folder, not a file");
}

// The variables libcurl itself reads for a proxy; while any is set, they alone decide.
constexpr std::string_view PROXY_VARIABLES[] = {
    "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

// The system's proxy for `url` when no proxy variable is set.
std::optional<std::string> _system_proxy(std::string_view url) {
    for (std::string_view name : PROXY_VARIABLES)
        if (std::optional<std::string> value = platform::getenv(name); value && !value->empty())
            return std::nullopt;
    std::optional<platform::SystemProxySettings> settings = platform::system_proxy_settings();
    if (!settings) return std::nullopt;
    return detail::proxy_for_url(*settings, url);
}

// libcurl copies every text option, so the temporaries below may go. Called through the table,
// the options lose the header's compile-time type check: each value is given in its exact type.
void _set_options(CURL* curl, std::string_view url, const HttpOptions& options, Transfer& transfer,
                  char* error_buffer) {
    const auto setopt = curl_library().easy_setopt;
    setopt(curl, CURLOPT_URL, std::string(url).c_str());
    setopt(curl, CURLOPT_USERAGENT, user_agent().c_str());
    setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    setopt(curl, CURLOPT_NOSIGNAL, 1L);
    setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
    setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    // A server must not send us to a local file or any other scheme.
    setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    long seconds = static_cast<long>(options.timeout.count());
    setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds);
    // A stall, not a slow or long transfer, is what fails: less than one byte per
    // second for the whole time-out.
    setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
    transfer.idle_limit = options.timeout;
    setopt(curl, CURLOPT_NOPROGRESS, 0L);
    setopt(curl, CURLOPT_XFERINFOFUNCTION, _on_progress);
    setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(HTTP_CHUNK));
    setopt(curl, CURLOPT_HEADERFUNCTION, _on_header);
    setopt(curl, CURLOPT_HEADERDATA, &transfer);
    setopt(curl, CURLOPT_WRITEFUNCTION, _on_body);
    setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // A plain Range header: unlike CURLOPT_RESUME_FROM, curl then leaves a server that answers
    // with the whole body to us, and we start over instead of failing.
    if (options.resume_from > 0)
        setopt(curl, CURLOPT_RANGE, (std::to_string(options.resume_from) + "-").c_str());
    if (std::optional<std::string> proxy = _system_proxy(url))
        setopt(curl, CURLOPT_PROXY, proxy->c_str());
}

// Failures of a transfer that had begun and may well succeed when tried again.
bool _is_interruption(CURLcode code) {
    switch (code) {
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// Splits a settings list at ';' and blanks, dropping empty entries.
std::vector<std::string_view> _settings_entries(std::string_view list) {
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find_first_of("; \t\r\n", start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) entries.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// The scheme and host of a URL, both in lower case; an empty host when there is none.
std::pair<std::string, std::string> _scheme_and_host(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string scheme = lower_ascii(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with("["))
        rest = rest.substr(1, rest.find(']') - 1);
    else
        rest = rest.substr(0, rest.find(':'));
    return {scheme, lower_ascii(rest)};
}

bool _bypassed(std::string_view bypass, const std::string& host) {
    for (std::string_view entry : _settings_entries(bypass)) {
        if (entry == "<local>") {
            if (host.find('.') == std::string::npos) return true;
            continue;
        }
        if (auto scheme_end = entry.find("://"); scheme_end != std::string_view::npos)
            entry.remove_prefix(scheme_end + 3);
        if (glob_match(lower_ascii(entry), host)) return true;
    }
    return false;
}

}  // namespace

namespace detail {

std::optional<std::string> proxy_for_url(const platform::SystemProxySettings& settings,
                                         std::string_view url) {
    const auto [scheme, host] = _scheme_and_host(url);
    if ((scheme != "http" && scheme != "https") || host.empty()) return std::nullopt;
    if (_bypassed(settings.bypass, host)) return std::nullopt;
    std::string chosen;
    for (std::string_view entry : _settings_entries(settings.proxy)) {
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (chosen.empty()) chosen = entry;
        } else if (lower_ascii(entry.substr(0, equals)) == scheme) {
            chosen = entry.substr(equals + 1);
            break;
        }
    }
    // A list of per-scheme entries without one for this scheme names no proxy for it.
    if (chosen.empty()) return std::nullopt;
    if (chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
    return chosen;
}

}  // namespace detail

std::string user_agent() {
    return std::string("TilvoTools-Installer/1.0 (+") + settings::MAKER_URL + ")";
}

void fetch_to(std::string_view url, const std::function<void(std::string_view chunk)>& sink,
              const HttpOptions& options) {
    _global_init();
    _refuse_folder(url);
    std::unique_ptr<CURL, EasyDeleter> curl(curl_library().easy_init());
    if (!curl) throw HttpError("the HTTP client could not start a transfer");
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.options = &options;
    transfer.sink = &sink;
    char error_buffer[CURL_ERROR_SIZE] = {};
    _set_options(curl.get(), url, options, transfer, error_buffer);

    CURLcode code = curl_library().easy_perform(curl.get());
    if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
    if (transfer.refused) {
        if (options.max_bytes && *transfer.refused == _too_large(options.max_bytes))
            throw HttpTooLarge(*transfer.refused);
        throw HttpError(*transfer.refused);
    }
    if (transfer.stalled)
        throw HttpInterrupted("timed out: nothing received for " +
                              std::to_string(options.timeout.count()) + " s");
    if (transfer.too_slow)
        throw HttpInterrupted(
            "too slow: less than " + std::to_string(options.slow.min_bytes_per_second) +
            " bytes/s on average over " + std::to_string(options.slow.window.count()) + " s");
    if (code != CURLE_OK) {
        std::string reason = error_buffer[0] ? error_buffer : curl_library().easy_strerror(code);
        if (_is_interruption(code)) throw HttpInterrupted(reason);
        throw HttpError(reason);
    }
    // An empty body never reaches the body callback, so its status is checked here.
    if (!_accept_status(transfer)) {
        if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
        throw HttpError(*transfer.refused);
    }
    const std::uint64_t received = transfer.offset + transfer.delivered;
    if (options.exact_bytes && received != *options.exact_bytes)
        throw HttpInterrupted("response ended after " + std::to_string(received) +
                              " of the expected " + std::to_string(*options.exact_bytes) +
                              " bytes");
}

std::string fetch_bytes(std::string_view url, const HttpOptions& options) {
    std::string body;
    fetch_to(
        url, [&](std::string_view chunk) { body.append(chunk); }, options);
    return body;
}

}  // namespace tilvo
