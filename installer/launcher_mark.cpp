#include "launcher_mark.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "errors.hpp"

namespace tilvo {

namespace {

// The mark's bytes: a magic text, the frozen state ('0' or '1'), the release (up to 7
// characters, the rest zero bytes).
constexpr std::size_t MAGIC_SIZE = 20;
constexpr std::size_t STATE_AT = MAGIC_SIZE;
constexpr std::size_t RELEASE_AT = STATE_AT + 1;
constexpr std::size_t RELEASE_SIZE = 7;
constexpr std::size_t MARK_SIZE = 32;

// Volatile, so that every read is of the bytes freezing may have changed and the compiler keeps
// them in the executable as they stand; the magic exists only here, because whoever looks for the
// mark takes it from these bytes at run time rather than from a second copy of the literal.
volatile const char MARK[MARK_SIZE] = "TILVO-LAUNCHER-MARK:0dev";

std::string own_bytes() {
    std::string bytes(MARK_SIZE, '\0');
    for (std::size_t i = 0; i < MARK_SIZE; ++i) bytes[i] = MARK[i];
    return bytes;
}

std::string_view magic() {
    static const std::string bytes = own_bytes().substr(0, MAGIC_SIZE);
    return bytes;
}

bool is_release_text(std::string_view release) {
    if (release == "dev") return true;
    return release.size() == RELEASE_SIZE &&
           std::all_of(release.begin(), release.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

LauncherMark parse(std::string_view mark) {
    std::string_view release = mark.substr(RELEASE_AT, RELEASE_SIZE);
    release = release.substr(0, release.find('\0'));
    return {mark[STATE_AT] == '1', std::string(release)};
}

// The offset of the one mark in `bytes`; absent when there is none.
std::optional<std::size_t> find_mark(std::string_view bytes) {
    const std::size_t at = bytes.find(magic());
    if (at == std::string_view::npos) return std::nullopt;
    if (bytes.find(magic(), at + 1) != std::string_view::npos)
        throw InvalidRequest("the executable holds more than one launcher mark");
    if (bytes.size() - at < MARK_SIZE) return std::nullopt;
    return at;
}

}  // namespace

LauncherMark own_launcher_mark() noexcept {
    LauncherMark mark = parse(own_bytes());
    if (!is_release_text(mark.release)) mark = {};
    return mark;
}

std::optional<LauncherMark> read_launcher_mark(std::string_view executable) {
    const std::optional<std::size_t> at = find_mark(executable);
    if (!at) return std::nullopt;
    return parse(executable.substr(*at, MARK_SIZE));
}

void set_launcher_mark(std::string& executable, std::string_view release) {
    if (!is_release_text(release))
        throw InvalidRequest("not a release id: \"" + std::string(release) + "\"");
    const std::optional<std::size_t> at = find_mark(executable);
    if (!at) throw InvalidRequest("the executable holds no launcher mark: not a launcher of ours");
    executable[*at + STATE_AT] = '1';
    std::string field(release);
    field.resize(MARK_SIZE - RELEASE_AT, '\0');
    executable.replace(*at + RELEASE_AT, field.size(), field);
}

}  // namespace tilvo
