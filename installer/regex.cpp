// Compiles a pattern once and sends every search through one helper, which turns PCRE2's offset
// vector into a Match. Groups are views into the subject, so the subject must outlive them. The
// code unit width has to be defined before pcre2.h is included, as it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "regex.hpp"

#include <pcre2.h>

#include "errors.hpp"

namespace tilvo {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    uint32_t options = PCRE2_UTF;
    if (flags & multiline) options |= PCRE2_MULTILINE;
    if (flags & caseless) options |= PCRE2_CASELESS;
    if (flags & dotall) options |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                options, &error, &offset, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw InvalidRequest("bad pattern " + std::string(pattern) + ": " +
                             reinterpret_cast<const char*>(message));
    }
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // optional speed-up; failure is fine
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

static std::optional<Regex::Match> run(pcre2_code* code, std::string_view subject, size_t start,
                                       uint32_t options) {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    // UTF validation is skipped on each call, so the subject must already be valid UTF-8.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         options | PCRE2_NO_UTF_CHECK, data, nullptr);
    std::optional<Regex::Match> result;
    // No match and a PCRE2 error, such as a reached match limit, both give a negative code, so
    // callers get nothing either way.
    if (rc > 0) {
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        uint32_t count = pcre2_get_ovector_count(data);
        Regex::Match match;
        match.begin = ovector[0];
        match.end = ovector[1];
        for (uint32_t i = 0; i < count; ++i) {
            // rc is one more than the highest group set: "(a)|(b)" on "a" gives 2, leaving group 2
            // absent; on "b" it gives 3, with group 1 unset.
            if (ovector[2 * i] == PCRE2_UNSET || static_cast<int>(i) >= rc) {
                match.groups.emplace_back(std::nullopt);
            } else {
                match.groups.emplace_back(
                    subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
            }
        }
        result = std::move(match);
    }
    pcre2_match_data_free(data);
    return result;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t start) const {
    return run(impl_->code, subject, start, 0);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> matches;
    size_t start = 0;
    while (start <= subject.size()) {
        auto match = search(subject, start);
        if (!match) break;
        // An empty match steps one byte on, or the loop would find it forever: "a*" on "ba" gives
        // 0-0, 1-2 and 2-2, then start is 3 and the loop ends.
        start = match->end > match->begin ? match->end : match->end + 1;
        matches.push_back(std::move(*match));
    }
    return matches;
}

bool Regex::full_match(std::string_view subject) const {
    // Anchoring both ends inside the match lets PCRE2 backtrack to a longer alternative: "a|ab"
    // accepts "ab".
    auto match = run(impl_->code, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    return match.has_value();
}

}  // namespace tilvo
