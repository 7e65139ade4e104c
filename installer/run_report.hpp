// How a finished install run reads to people: the printable lines of a run result, which both
// front ends show (the command line prints them, the window puts them in its detail pane), and
// the tally the window's headline counts. Running the install is install_run's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install_run.hpp"

namespace tilvo {

// A run result (either form) as printable lines, its notes last; an empty result gives none.
std::vector<std::string> format_run_result(const RunResult& results);

// "[warn] <note>": how both front ends show a note of a run or an uninstall.
std::string note_line(std::string_view note);

// The name a product is shown by: the table's display name, else the key itself.
std::string product_display_name(std::string_view key);

struct RunTally {
    int targets = 0;      // pairs over every product of the run
    bool failed = false;  // whether any of them is an error form
};
RunTally tally(const RunResult& result);

}  // namespace tilvo
