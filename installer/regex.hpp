// A small RAII wrapper over PCRE2 for matching inside file contents (std::regex
// recurses per character and can overflow the stack on large files).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tilvo {

class Regex {
  public:
    enum Flags : unsigned { none = 0, multiline = 1, caseless = 2, dotall = 4 };

    // Compiles the pattern (UTF-8 mode). Throws InvalidRequest when it does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = none);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    struct Match {
        size_t begin = 0;  // offset of the whole match in the subject
        size_t end = 0;
        std::vector<std::optional<std::string_view>> groups;  // [0] is the whole match
    };

    // The first match at or after `start`, or nothing.
    std::optional<Match> search(std::string_view subject, size_t start = 0) const;

    // Every non-overlapping match, left to right.
    std::vector<Match> find_all(std::string_view subject) const;

    // Whether the whole subject matches.
    bool full_match(std::string_view subject) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tilvo
