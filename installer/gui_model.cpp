#include "gui_model.hpp"
#include "gui_model_internal.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>

#include "carried_archive.hpp"
#include "launcher_data.hpp"
#include "manifest.hpp"
#include "offer.hpp"
#include "platform.hpp"
#include "products.hpp"
#include "release_layout.hpp"
#include "source_choice.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

std::string capitalised(std::string_view id) {
    std::string label(id);
    for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!label.empty())
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
}

std::vector<GuiHost> model_hosts(const DetectionRecord& det,
                                 const std::vector<HostDetector>& hosts) {
    std::vector<GuiHost> out;
    for (const HostDetector& host : hosts) {
        std::optional<std::string> dest = host.resolve ? host.resolve(det) : std::nullopt;
        out.push_back({host.id, capitalised(host.id), std::move(dest)});
    }
    return out;
}

GuiRow model_row(const OfferedProduct& product, const std::vector<GuiHost>& hosts,
                 const PayloadSource& source) {
    GuiRow row{product.key, product.name, {}};
    for (const GuiHost& host : hosts) {
        GuiCell cell{host.key};
        cell.supported = contains(product.hosts, host.key);
        cell.enabled = cell.supported && host.dest && source.available(product.key, host.key);
        row.cells.push_back(std::move(cell));
    }
    return row;
}

// Only a note depends on it, so a manifest that cannot be read must not keep the window shut.
std::vector<std::string> unknown_or_none() {
    try {
        return manifest::unknown_installed();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

const GuiCell* GuiRow::cell(std::string_view host) const noexcept {
    for (const GuiCell& c : cells)
        if (c.host == host) return &c;
    return nullptr;
}

int detail::_window_height(std::size_t rows) noexcept {
    const std::size_t wanted = std::min<std::size_t>(rows, MAX_H) * ROW_H + CHROME_H;
    return static_cast<int>(std::clamp<std::size_t>(wanted, MIN_H, MAX_H));
}

bool detail::_grid_scrolls(std::size_t rows) noexcept {
    return std::min<std::size_t>(rows, MAX_H) * ROW_H + CHROME_H > static_cast<std::size_t>(MAX_H);
}

int note_wrap_width(int button_width, int win_w) noexcept {
    return std::max(MIN_NOTE_WRAP, win_w - 2 * PAD_WIN - button_width - 2 * GAP);
}

GuiModel gui_model(const DetectionRecord* det, const fs::path& dist, const PayloadSource* source,
                   const std::vector<HostDetector>& hosts) {
    std::optional<DetectionRecord> detected;
    if (!det) det = &detected.emplace(detect_all());
    std::optional<BundledSource> snapshot;
    if (!source) source = &snapshot.emplace(src_bundled(dist));

    GuiModel model;
    model.hosts = model_hosts(*det, hosts);
    for (const OfferedProduct& product : offered_products(*source))
        model.rows.push_back(model_row(product, model.hosts, *source));
    model.height = detail::_window_height(model.rows.size());
    model.scrolls = detail::_grid_scrolls(model.rows.size());
    model.width = WIN_W;
    model.python39 = det->python39.get();
    model.harmony_installs = static_cast<int>(det->harmony_resources.size());
    model.unknown_installed = unknown_or_none();
    return model;
}

std::vector<fs::path> detail::_icon_candidates(const fs::path& base) {
    return {base / "installer" / "assets" / to_path(ICON_FILE),
            base / "assets" / to_path(ICON_FILE)};
}

fs::path detail::_icon_base() {
    if (std::optional<fs::path> self = platform::own_executable()) {
        std::error_code ec;
        if (fs::is_directory(self->parent_path() / "assets", ec)) return self->parent_path();
    }
    return default_layout().code_dir();
}

std::optional<fs::path> window_icon_path(const fs::path& base) {
    for (const fs::path& candidate :
         detail::_icon_candidates(base.empty() ? detail::_icon_base() : base)) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> window_icon_bytes() {
    try {
        if (const CarriedArchive* archive = carried_archive()) {
            std::string name(CARRIED_ASSETS);
            name.append("/").append(ICON_FILE);
            const CarriedMember* icon = archive->find(name);
            if (!icon) return std::nullopt;
            return archive->read(*icon);
        }
        if (std::optional<fs::path> icon = window_icon_path()) return read_file(*icon);
    } catch (const std::exception&) {
        // A window without its own icon is still a working window.
    }
    return std::nullopt;
}

}  // namespace tilvo
