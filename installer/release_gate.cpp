#include "release_gate.hpp"
#include "release_gate_internal.hpp"

#include <ostream>
#include <system_error>

#include "errors.hpp"
#include "process.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

// The gate's lines are in Portuguese, as the makers wrote them and as their release scripts read
// them; they are kept word for word (ASCII, without accents), not translated.

namespace {

constexpr std::size_t SHOWN_PATHS = 4;
// Git's reasons can name a long path and the command that would help; they are shown whole
// up to this length.
constexpr std::size_t SHOWN_REASON_CHARS = 300;

std::string_view trim_right(std::string_view text) {
    std::size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// "<count> <label>: <first four paths>", or nothing for no paths.
std::vector<std::string> part_of(const std::vector<std::string>& paths, std::string_view label) {
    if (paths.empty()) return {};
    std::vector<std::string> shown(paths.begin(),
                                   paths.begin() + std::min(paths.size(), SHOWN_PATHS));
    return {std::to_string(paths.size()) + " " + std::string(label) + ": " + join(shown, ", ")};
}

// The problem line of a non-empty porcelain status. The first status column is a blank for an
// unstaged change, so the lines keep their leading white space until the path is cut out.
std::string dirty_tree_problem(std::string_view key, std::string_view status) {
    std::vector<std::string> modified, untracked;
    const std::vector<std::string> lines = lines_of(status);
    for (const std::string& line : lines) {
        std::string path(
            trim(std::string_view(line).substr(std::min<std::size_t>(line.size(), 2))));
        (line.starts_with("??") ? untracked : modified).push_back(std::move(path));
    }
    std::vector<std::string> parts = part_of(modified, "modificado(s)");
    for (std::string& part : part_of(untracked, "nao rastreado(s)")) parts.push_back(part);
    return std::string(key) + ": arvore SUJA -- " + join(parts, "; ") +
           (lines.size() > SHOWN_PATHS ? " ..." : "");
}

// Git's own reason when it answered with an error (its standard error, on one line), else
// what it printed or why it did not run.
std::string unreadable_state(std::string_view key, const detail::GitAnswer& answer) {
    std::string reason;
    for (const std::string& line : lines_of(answer.err)) {
        const std::string_view text = trim(line);
        if (text.empty()) continue;
        if (!reason.empty()) reason += " ";
        reason += text;
    }
    if (reason.empty()) reason = answer.out;
    if (reason.size() > SHOWN_REASON_CHARS) reason = reason.substr(0, SHOWN_REASON_CHARS) + "...";
    return std::string(key) + ": nao consegui ler o estado do git (" + reason + ")";
}

bool is_same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

std::string report_of(const std::vector<std::string>& problems) {
    std::string report = "release gate: " + std::to_string(problems.size()) + " problema(s)";
    for (const std::string& problem : problems) report += "\n  - " + problem;
    return report;
}

}  // namespace

detail::GitAnswer detail::_git(const fs::path& tree, const std::vector<std::string>& arguments) {
    ProcessRequest request;
    request.program = "git";
    request.args = {"-C", path_string(tree)};
    request.args.insert(request.args.end(), arguments.begin(), arguments.end());
    request.timeout = GIT_TIMEOUT;
    ProcessResult result = run_process(request);
    if (result.outcome == ProcessOutcome::finished)
        return {result.exit_code, std::string(trim_right(result.out)),
                std::string(trim_right(result.err))};
    return {-1, describe_outcome(result, request), {}};
}

std::vector<std::string> git_problems(std::string_view key, const fs::path& repos_root,
                                      const ProductTable& table) {
    const fs::path tree = repo_root(key, repos_root, table);
    std::error_code ec;
    if (!fs::exists(tree / ".git", ec))
        return {std::string(key) + ": " + table.at(key).repo +
                " nao e um repo git -- o payload viajaria sem procedencia"};
    // A .git that git cannot use makes it answer for whatever repository holds the tree, which
    // may ignore the whole tree: only the tree's own repository can vouch for it.
    const detail::GitAnswer top = detail::_git(tree, {"rev-parse", "--show-toplevel"});
    if (top.code != 0) return {unreadable_state(key, top)};
    if (!is_same_folder(to_path(top.out), tree))
        return {std::string(key) + ": " + table.at(key).repo +
                " nao e um repo git proprio (o git responde por " + top.out +
                ") -- o payload viajaria sem procedencia"};
    const detail::GitAnswer status = detail::_git(tree, {"status", "--porcelain"});
    if (status.code != 0) return {unreadable_state(key, status)};
    if (status.out.empty()) return {};
    return {dirty_tree_problem(key, status.out)};
}

std::vector<std::string> check(Strictness strict, std::ostream& out,
                               const std::vector<std::string>& keys, const fs::path& repos_root,
                               const ProductTable& table) {
    const std::vector<std::string> checked = keys.empty() ? released_keys(table) : keys;
    std::vector<std::string> problems;
    for (const std::string& key : checked)
        for (std::string& problem : git_problems(key, repos_root, table))
            problems.push_back(std::move(problem));
    if (problems.empty()) {
        out << "release gate: " << checked.size() << " produto(s) verificado(s), arvore limpa\n";
        return problems;
    }
    if (strict == Strictness::strict)
        throw ReleaseStop(report_of(problems) +
                          "\n\nCorrija, ou rode com --dev para um build\n"
                          "INTERNO (que nao pode ser distribuido).");
    std::string report = report_of(problems);
    report.insert(report.find('\n'), " (AVISO, build --dev)");
    out << report << '\n';
    return problems;
}

}  // namespace tilvo
