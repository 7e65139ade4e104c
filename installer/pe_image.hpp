// The headers of a Windows executable (PE/COFF) read from its first bytes: where its subsystem
// and checksum fields lie, and where the certificate table of an Authenticode signature begins,
// which is also where the bytes that the signature covers end. Signing is codesign's business,
// what a launcher carries launcher_data's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tilvo {

struct PeLayout {
    std::uint64_t header = 0;           // file offset of the "PE\0\0" signature
    bool pe32_plus = false;             // the 64-bit optional header
    std::uint64_t checksum_field = 0;   // file offsets of the optional header's fields
    std::uint64_t subsystem_field = 0;  //
    std::uint64_t security_entry = 0;   // of the certificate table's data directory entry; 0: none
    std::uint32_t certificate_offset = 0;  // the certificate table's file offset; 0: unsigned
    std::uint32_t certificate_size = 0;
};

// The layout of the executable whose first bytes are `head`; absent when they are not a PE
// file's headers (any other program, or headers cut short). Never throws.
std::optional<PeLayout> read_pe_layout(std::string_view head);

// The same for a file, reading only its headers. Absent for a file that is not a PE file;
// throws FileSystemError when it cannot be read.
std::optional<PeLayout> read_pe_layout_of(const std::filesystem::path& file);

// The unsigned little-endian number of `width` bytes (1 to 8) at `at`, which must lie inside
// `bytes`: how PE headers, zip records and the carried trailer store their numbers.
std::uint64_t read_little_endian(std::string_view bytes, std::uint64_t at, int width);

// Where the bytes of a file of `file_size` bytes that an Authenticode signature covers end: at
// its certificate table when it is signed, else at its end. Absent when the table would begin
// past the file's end, which no signer writes.
std::optional<std::uint64_t> signed_end(const std::optional<PeLayout>& layout,
                                        std::uint64_t file_size);

}  // namespace tilvo
