#include "run_report.hpp"

#include "products.hpp"

namespace tilvo {

namespace {

void format_product(const ProductResult& product, std::vector<std::string>& lines) {
    const std::string name = product_display_name(product.key);
    for (const auto& [host, pair] : product.hosts) {
        if (pair.error) {
            lines.push_back("[skip] " + name + " / " + host + ": " + *pair.error);
            continue;
        }
        lines.push_back("[ok]   " + name + " / " + host + " -> " + pair.record.dest.value_or("") +
                        "  (" + std::to_string(pair.record.path_list().size()) + " path(s))");
        for (const manifest::ExtraReport& report : pair.record.extra_reports())
            lines.push_back(std::string("       ") + (report.result.ok ? "+" : "!") + " " +
                            report.step + ": " + report.result.detail);
    }
}

void format_cancelled(const std::vector<std::string>& removed, std::vector<std::string>& lines) {
    lines.push_back("Cancelled - removed " + std::to_string(removed.size()) +
                    " path(s) written by this run");
    for (const std::string& path : removed) lines.push_back("  - " + path);
}

void format_toolbar(const StepResult& toolbar, std::vector<std::string>& lines) {
    lines.push_back(std::string(TOOLBAR_LABEL) + ": " + (toolbar.ok ? "OK" : "FAILED") + " - " +
                    toolbar.detail);
}

}  // namespace

std::vector<std::string> format_run_result(const RunResult& results) {
    std::vector<std::string> lines;
    if (results.cancelled) {
        format_cancelled(*results.cancelled, lines);
    } else {
        for (const ProductResult& product : results.products) format_product(product, lines);
        if (results.toolbar) format_toolbar(*results.toolbar, lines);
    }
    for (const std::string& note : results.notes) lines.push_back(note_line(note));
    return lines;
}

std::string note_line(std::string_view note) {
    return "[warn] " + std::string(note);
}

std::string product_display_name(std::string_view key) {
    const ProductRow* row = PRODUCTS.find(key);
    return row ? row->name : std::string(key);
}

RunTally tally(const RunResult& result) {
    RunTally counted;
    for (const ProductResult& product : result.products) {
        for (const auto& [host, pair] : product.hosts) {
            ++counted.targets;
            if (!pair.ok()) counted.failed = true;
        }
    }
    return counted;
}

}  // namespace tilvo
