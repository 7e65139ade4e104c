// Publishing's names and their travel: versioned launcher names, cache policies, the download
// pages' links and the upload in its safe order.
#include <algorithm>
#include <map>
#include <ostream>
#include <system_error>

#include "errors.hpp"
#include "process.hpp"
#include "products.hpp"
#include "publish.hpp"
#include "publish_internal.hpp"
#include "regex.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

// An upload can take long on a slow line, but a hung tool must not hold the release forever.
constexpr std::chrono::minutes UPLOAD_TIMEOUT{30};

std::string regex_escape(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}-/").find(c) != std::string_view::npos)
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

struct StableName {
    std::string stem;
    std::string extension;  // with its dot
};

StableName split_stable(std::string_view stable) {
    const std::size_t dot = stable.rfind('.');
    return {std::string(stable.substr(0, dot)), std::string(stable.substr(dot))};
}

// Stable name -> the last upload key that is its versioned form.
std::map<std::string, std::string> fresh_names(const std::vector<Upload>& uploads) {
    std::map<std::string, std::string> fresh;
    for (std::string_view stable : STABLE_NAMES) {
        const StableName name = split_stable(stable);
        const Regex versioned(regex_escape(name.stem) + std::string(_VERSIONED_SUFFIX) +
                              regex_escape(name.extension));
        for (const Upload& upload : uploads)
            if (versioned.full_match(upload.key)) fresh[std::string(stable)] = upload.key;
    }
    return fresh;
}

// Every link to any release of `stable` on the host, rewritten to `fresh`.
std::string rewrite_links(const std::string& text, std::string_view host, std::string_view stable,
                          std::string_view fresh) {
    const StableName name = split_stable(stable);
    // Appended piece by piece: GCC 12 reports a false -Wrestrict at -O3 for a literal plus a
    // temporary string.
    std::string pattern = "(";
    pattern.append(regex_escape(host)).append(")/").append(regex_escape(name.stem));
    pattern.append("(?:-[A-Za-z0-9.\\-]*?)?").append(regex_escape(name.extension));
    pattern.append("(?![A-Za-z0-9_.\\-])");
    const Regex link(pattern);
    std::string rewritten;
    std::size_t copied = 0;
    for (const Regex::Match& match : link.find_all(text)) {
        rewritten.append(text, copied, match.begin - copied);
        rewritten.append(*match.groups[1]).append("/").append(fresh);
        copied = match.end;
    }
    rewritten.append(text, copied);
    return rewritten;
}

std::vector<fs::path> download_pages(const fs::path& docs) {
    std::vector<fs::path> pages;
    std::error_code ec;
    for (fs::directory_iterator it(docs, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_string(it->path().filename());
        std::error_code type_ec;
        if (name.starts_with("download") && name.ends_with(".md") && it->is_regular_file(type_ec))
            pages.push_back(it->path());
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

ProcessRequest upload_request(const Upload& upload, std::string_view bucket,
                              const fs::path& working_dir, Os os) {
    std::vector<std::string> command = {"npx",
                                        "wrangler",
                                        "r2",
                                        "object",
                                        "put",
                                        std::string(bucket) + "/" + upload.key,
                                        "--file",
                                        generic_path_string(upload.file),
                                        "--remote",
                                        "--cache-control",
                                        std::string(detail::_cache_control(upload.key))};
    ProcessRequest request;
    request.working_dir = working_dir;
    request.timeout = UPLOAD_TIMEOUT;
    if (os == Os::windows) {
        // npx is a command script there, which only the command shell runs.
        request.program = "cmd";
        request.args = {"/c"};
        request.args.insert(request.args.end(), command.begin(), command.end());
    } else {
        request.program = to_path(command.front());
        request.args.assign(command.begin() + 1, command.end());
    }
    return request;
}

std::string command_line(const Upload& upload, std::string_view bucket) {
    return "npx wrangler r2 object put " + std::string(bucket) + "/" + upload.key + " --file " +
           generic_path_string(upload.file) + " --remote --cache-control " +
           std::string(detail::_cache_control(upload.key));
}

}  // namespace

std::string detail::_versioned(std::string_view stable, std::string_view release) {
    const StableName name = split_stable(stable);
    return name.stem + "-" + std::string(INSTALLER_VERSION) + "-" + std::string(release) +
           name.extension;
}

std::string_view detail::_cache_control(std::string_view key) {
    static const Regex versioned("(?:" + std::string(_VERSIONED_SUFFIX) + ")\\.(?:exe|zip)$");
    if (key.starts_with("payloads/") || key.starts_with("runtimes/")) return CACHE_IMMUTABLE;
    if (versioned.search(key)) return CACHE_IMMUTABLE;
    return CACHE_REVALIDATE;
}

std::vector<std::string> detail::_point_docs_at(const std::vector<Upload>& uploads,
                                                const fs::path& docs, std::string_view host) {
    const std::map<std::string, std::string> fresh = fresh_names(uploads);
    std::vector<std::string> changed;
    if (fresh.empty()) return changed;
    for (const fs::path& page : download_pages(docs)) {
        const std::string before = read_utf8_file(page);
        std::string after = before;
        for (const auto& [stable, name] : fresh) after = rewrite_links(after, host, stable, name);
        if (after == before) continue;
        write_file_atomic(page, after);
        changed.push_back(path_string(page.filename()));
    }
    return changed;
}

int upload(const std::vector<Upload>& uploads, std::string_view bucket, const fs::path& working_dir,
           std::ostream& out, std::ostream& err, Os os) {
    // Everything the new catalog names is in place before the catalog, and the catalog before
    // the signature that makes it valid.
    std::vector<Upload> ordered(uploads.begin() + std::min<std::size_t>(2, uploads.size()),
                                uploads.end());
    ordered.insert(ordered.end(), uploads.begin(),
                   uploads.begin() + std::min<std::size_t>(2, uploads.size()));
    for (const Upload& upload : ordered) {
        out << "  $ " << command_line(upload, bucket) << '\n';
        const ProcessRequest request = upload_request(upload, bucket, working_dir, os);
        const ProcessResult result = run_process(request);
        out << result.out;
        err << result.err;
        if (!result.ok()) {
            err << "!! upload failed at " << upload.key
                << " -- catalog NOT updated (clients keep the previous release)\n";
            const bool ran = result.outcome == ProcessOutcome::finished;
            return ran ? result.exit_code : 1;
        }
    }
    out << "\nrelease is LIVE: " << ordered.size() << " objects uploaded to " << bucket << '\n';
    return 0;
}

}  // namespace tilvo
