/*
 * Parses executable headers from a byte buffer by following one offset to the next, each range
 * checked before it is read. The file variant loads a bounded prefix and hands it to the same
 * parser, so headers lying beyond that prefix give no layout. The resulting layout then feeds the
 * calculation of where the signed bytes end.
 */
#include "pe_image.hpp"

#include <fstream>

#include "errors.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

// Enough for the headers of any executable a linker writes (ours lie in the first 512 bytes).
constexpr std::size_t HEADER_BYTES = 4096;
constexpr std::uint16_t PE32_MAGIC = 0x10b;
constexpr std::uint16_t PE32_PLUS_MAGIC = 0x20b;
constexpr std::uint32_t SECURITY_DIRECTORY = 4;

bool holds(std::string_view bytes, std::uint64_t at, std::uint64_t width) {
    // Testing `at` first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow.
    return at <= bytes.size() && width <= bytes.size() - at;
}

}  // namespace

std::uint64_t read_little_endian(std::string_view bytes, std::uint64_t at, int width) {
    std::uint64_t value = 0;
    // Goes from the highest byte down: 0B 02 gives 0x02, then 0x020B. The unsigned cast stops
    // bytes from 0x80 up from sign-extending.
    for (int i = width - 1; i >= 0; --i)
        value =
            (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::uint64_t>(i)]);
    return value;
}

std::optional<PeLayout> read_pe_layout(std::string_view head) {
    if (!holds(head, 0, 0x40) || !head.starts_with("MZ")) return std::nullopt;
    PeLayout layout;
    layout.header = read_little_endian(head, 0x3C, 4);
    const std::uint64_t optional = layout.header + 24;
    // The range check must come first, since `substr` throws when its start is past the end.
    if (!holds(head, layout.header, 24) ||
        head.substr(layout.header, 4) != std::string_view("PE\0\0", 4) || !holds(head, optional, 2))
        return std::nullopt;
    const std::uint64_t magic = read_little_endian(head, optional, 2);
    if (magic != PE32_MAGIC && magic != PE32_PLUS_MAGIC) return std::nullopt;
    layout.pe32_plus = magic == PE32_PLUS_MAGIC;
    layout.checksum_field = optional + 64;
    layout.subsystem_field = optional + 68;
    const std::uint64_t count_field = optional + (layout.pe32_plus ? 108 : 92);
    // This also covers the checksum and subsystem fields, which lie before the count.
    if (!holds(head, count_field, 4)) return std::nullopt;
    const std::uint64_t directories = count_field + 4;
    // A count of 4 means entries 0 to 3, so there is no security entry and its fields stay 0.
    if (read_little_endian(head, count_field, 4) <= SECURITY_DIRECTORY) return layout;
    // For PE32+ this is optional + 108 + 4 + 32 = optional + 144.
    layout.security_entry = directories + 8 * SECURITY_DIRECTORY;
    if (!holds(head, layout.security_entry, 8)) return std::nullopt;
    // Unlike the other directories, this entry holds a file offset, not a virtual address.
    layout.certificate_offset =
        static_cast<std::uint32_t>(read_little_endian(head, layout.security_entry, 4));
    layout.certificate_size =
        static_cast<std::uint32_t>(read_little_endian(head, layout.security_entry + 4, 4));
    return layout;
}

std::optional<PeLayout> read_pe_layout_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw FileSystemError("cannot read " + path_string(file));
    std::string head(HEADER_BYTES, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (in.bad()) throw FileSystemError("cannot read " + path_string(file));
    // A file shorter than the buffer sets eof and fail but not bad; trimming keeps the zero
    // padding from counting as file content.
    head.resize(static_cast<std::size_t>(in.gcount()));
    return read_pe_layout(head);
}

std::optional<std::uint64_t> signed_end(const std::optional<PeLayout>& layout,
                                        std::uint64_t file_size) {
    // A file without a PE layout is treated like an unsigned one.
    if (!layout || layout->certificate_offset == 0) return file_size;
    if (layout->certificate_offset > file_size) return std::nullopt;
    return layout->certificate_offset;
}

}  // namespace tilvo
