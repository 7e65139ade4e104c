#include "source_choice.hpp"

#include <system_error>

#include "build_settings.hpp"
#include "install_run.hpp"
#include "online_source.hpp"

namespace tilvo {

namespace fs = std::filesystem;

std::string_view source_kind_name(SourceKind kind) noexcept {
    return kind == SourceKind::online ? SOURCE_ONLINE : SOURCE_BUNDLED;
}

SourceKind kind_for_snapshot(const fs::path& snapshot) {
    std::error_code ec;
    return fs::is_directory(snapshot, ec) ? SourceKind::bundled : SourceKind::online;
}

std::string catalog_base_or_default(std::string_view base) {
    return base.empty() ? std::string(settings::DEFAULT_CATALOG_BASE) : std::string(base);
}

std::string catalog_key_or_default(std::string_view key_hex) {
    return key_hex.empty() ? std::string(settings::PUBLIC_KEY_HEX) : std::string(key_hex);
}

std::unique_ptr<PayloadSource> open_source(const SourceChoice& choice) {
    if (choice.kind == SourceKind::online)
        return load_online_source(catalog_base_or_default(choice.catalog_base),
                                  catalog_key_or_default(choice.catalog_key));
    return std::make_unique<BundledSource>(src_bundled(choice.dist));
}

}  // namespace tilvo
