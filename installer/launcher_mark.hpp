// The mark inside a launcher's own bytes that freezing sets: that the executable was frozen, and
// the release it was frozen for, so that neither needs the launcher to be compiled again.
// Reading this program's own mark, and reading or setting the mark in an executable's bytes;
// what a frozen launcher carries besides is launcher_data's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tilvo {

struct LauncherMark {
    bool frozen = false;
    std::string release;  // a release id, or DEV
};

// This program's own mark: as compiled (not frozen, release DEV) unless freezing set it.
LauncherMark own_launcher_mark() noexcept;

// The mark in an executable's bytes; absent when they hold none (not one of our programs).
// Throws InvalidRequest when they hold more than one, which no build of ours makes.
std::optional<LauncherMark> read_launcher_mark(std::string_view executable);

// Sets the mark in an executable's bytes to frozen with `release` (a release id or DEV).
// Throws InvalidRequest when they hold no mark or more than one, or for a release that is
// neither.
void set_launcher_mark(std::string& executable, std::string_view release);

}  // namespace tilvo
