// Publishing's names and their travel: versioned launcher names, cache policies, the download
// pages' links and the upload in its safe order.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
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

// What starts the object store's own tool (wrangler).
constexpr std::string_view UPLOAD_TOOL = "npx";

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

// Every link to any release of `stable` on the host, rewritten to `fresh`. What may follow the
// stem is a version: a hyphen and a digit first, so that another launcher whose name merely
// begins with the stem (the offline launcher, "-Offline.exe") keeps its links.
std::string rewrite_links(const std::string& text, std::string_view host, std::string_view stable,
                          std::string_view fresh) {
    const StableName name = split_stable(stable);
    // Appended piece by piece: GCC 12 reports a false -Wrestrict at -O3 for a literal plus a
    // temporary string.
    std::string pattern = "(";
    pattern.append(regex_escape(host)).append(")/").append(regex_escape(name.stem));
    pattern.append("(?:-[0-9][A-Za-z0-9.\\-]*?)?").append(regex_escape(name.extension));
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

std::vector<std::string> upload_arguments(const Upload& upload, std::string_view bucket) {
    return {"wrangler",
            "r2",
            "object",
            "put",
            std::string(bucket) + "/" + upload.key,
            "--file",
            generic_path_string(upload.file),
            "--remote",
            "--cache-control",
            std::string(detail::_cache_control(upload.key))};
}

// `npx` is a batch file on Windows, which only the command shell runs: the process module
// quotes every argument for it, and what the shell would still read as a command is refused
// here, before the first object goes up, rather than half way through the upload.
std::optional<std::string> shell_problem(const std::vector<Upload>& uploads,
                                         std::string_view bucket, Os os) {
    if (os != Os::windows) return std::nullopt;
    auto unsafe = [](std::string_view text) {
        return text.find_first_of(BATCH_UNSAFE_CHARACTERS) != std::string_view::npos;
    };
    std::optional<std::string> what;
    if (unsafe(bucket)) what = "the bucket name \"" + std::string(bucket) + "\"";
    for (const Upload& upload : uploads)
        if (!what && unsafe(generic_path_string(upload.file)))
            what = "the file path \"" + generic_path_string(upload.file) + "\"";
    if (!what) return std::nullopt;
    return "!! cannot upload: " + *what +
           " holds a character that the Windows command shell running npx would read as a "
           "command, not as text (% ! \" or a line break) -- rename it and publish again; nothing "
           "was uploaded";
}

// Output of the upload tool as it comes, so a hung upload shows where it hangs.
std::function<void(OutputStream, std::string_view)> pass_through(std::ostream& out,
                                                                 std::ostream& err) {
    return [&out, &err](OutputStream stream, std::string_view piece) {
        std::ostream& to = stream == OutputStream::out ? out : err;
        to << piece;
        to.flush();
    };
}

void report_failure(const Upload& upload, std::string_view bucket, const ProcessResult& result,
                    const ProcessRequest& request, std::ostream& err) {
    if (result.outcome != ProcessOutcome::finished)
        err << "!! " << describe_outcome(result, request) << '\n';
    if (upload.key == catalog::SIGNATURE_NAME) {
        // The catalog went up just before: the store now serves it with the old signature.
        err << "!! upload failed at " << upload.key << " -- the new " << catalog::CATALOG_NAME
            << " is LIVE WITHOUT its signature:\n"
            << "   every launcher refuses it, so every online install fails until "
            << catalog::SIGNATURE_NAME << " is uploaded.\n"
            << "   Run the publication again with --upload " << bucket << " to upload it.\n";
        return;
    }
    err << "!! upload failed at " << upload.key
        << " -- catalog NOT updated (clients keep the previous release)\n";
}

std::string command_line(const Upload& upload, std::string_view bucket) {
    return std::string(UPLOAD_TOOL) + " " + join(upload_arguments(upload, bucket), " ");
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
    if (std::optional<std::string> problem = shell_problem(ordered, bucket, os)) {
        err << *problem << '\n';
        return 1;
    }
    const std::optional<fs::path> npx = find_program(UPLOAD_TOOL);
    if (!npx) {
        err << "!! cannot upload: " << UPLOAD_TOOL
            << " could not be started -- it was not found on the search path (PATH).\n"
            << "   Install Node.js, which brings npx, and publish again; nothing was uploaded.\n";
        return 1;
    }
    for (const Upload& upload : ordered) {
        out << "  $ " << command_line(upload, bucket) << '\n';
        out.flush();
        ProcessRequest request;
        request.program = *npx;
        request.args = upload_arguments(upload, bucket);
        request.working_dir = working_dir;
        request.timeout = UPLOAD_TIMEOUT;
        request.on_output = pass_through(out, err);
        const ProcessResult result = run_process(request);
        if (result.ok()) continue;
        report_failure(upload, bucket, result, request, err);
        return result.outcome == ProcessOutcome::finished ? result.exit_code : 1;
    }
    out << "\nrelease is LIVE: " << ordered.size() << " objects uploaded to " << bucket << '\n';
    return 0;
}

}  // namespace tilvo
