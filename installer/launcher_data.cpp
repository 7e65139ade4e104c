#include "launcher_data.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "carried_archive.hpp"
#include "carried_source.hpp"
#include "deploy.hpp"
#include "digest.hpp"
#include "errors.hpp"
#include "launcher_mark.hpp"
#include "pe_image.hpp"
#include "platform.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_CHUNK = 1 << 16;

std::string le64(std::uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

// The subsystem field: 2 is the windowed subsystem, 3 the console. Anything else, and any
// file that is not a Windows executable, is left alone.
void set_windows_subsystem(std::string& bytes, LauncherWindow window) {
    const std::optional<PeLayout> layout = read_pe_layout(bytes);
    if (!layout || layout->subsystem_field + 2 > bytes.size()) return;
    const std::uint64_t current = read_little_endian(bytes, layout->subsystem_field, 2);
    if (current != 2 && current != 3) return;
    bytes[layout->subsystem_field] = window == LauncherWindow::windowed ? 2 : 3;
}

// A launcher signed before freezing would carry its data after a signature that no longer
// covers the file, and the data's end would be read at that old table: the table goes, for the
// maker to sign the frozen file.
void drop_signature(std::string& bytes) {
    const std::optional<PeLayout> layout = read_pe_layout(bytes);
    if (!layout || layout->certificate_offset == 0 ||
        std::uint64_t{layout->certificate_offset} + layout->certificate_size != bytes.size())
        return;
    bytes.resize(layout->certificate_offset);
    bytes.replace(layout->security_entry, 8, 8, '\0');
}

// The launcher's bytes as the frozen executable begins: unsigned, its subsystem set, its mark set
// frozen with `release` where it holds one, and zero bytes after it so that the whole file's length
// is a multiple of 8. A signer appends its certificate table at such a boundary and pads the file
// to it first: without padding of its own, nothing comes between the trailer and the table, so
// the trailer stays the last of the signed bytes.
std::string frozen_head(const fs::path& launcher, std::uint64_t archive_length,
                        LauncherWindow window, std::string_view release) {
    std::string head = read_file(launcher);
    drop_signature(head);
    set_windows_subsystem(head, window);
    if (read_launcher_mark(head)) set_launcher_mark(head, release);
    const std::uint64_t length = head.size() + archive_length + CARRIED_TRAILER_SIZE;
    head.append(static_cast<std::size_t>((CARRIED_ALIGNMENT - length % CARRIED_ALIGNMENT) %
                                         CARRIED_ALIGNMENT),
                '\0');
    return head;
}

void remove_quietly(const fs::path& path) {
    try {
        remove_tree(path);
    } catch (const std::exception&) {
        // A leftover in a temporary or output folder must not hide the failure that led here.
    }
}

// Appends the archive file to `out` and returns its raw SHA-256.
std::string append_hashed(std::ofstream& out, const fs::path& archive) {
    std::ifstream in(archive, std::ios::binary);
    if (!in) throw FileSystemError("cannot read " + path_string(archive));
    Digest digest(DigestAlgorithm::sha256);
    std::string chunk(COPY_CHUNK, '\0');
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        std::string_view piece(chunk.data(), static_cast<std::size_t>(in.gcount()));
        digest.update(piece);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    if (in.bad()) throw FileSystemError("cannot read " + path_string(archive));
    return digest.finish();
}

void write_joined(const fs::path& launcher, const fs::path& archive, const fs::path& target,
                  const fs::path& temp, LauncherWindow window, std::string_view release) {
    const std::uint64_t length = fs::file_size(archive);
    const std::string head = frozen_head(launcher, length, window, release);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw FileSystemError("cannot write " + path_string(target));
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    const std::string sha = append_hashed(out, archive);
    out << CARRIED_MAGIC << le64(head.size()) << le64(length) << sha;
    out.close();
    if (!out) throw FileSystemError("cannot write " + path_string(target));
}

// A zip without its 64-bit extension counts members in 16 bits and offsets in 32.
constexpr std::size_t MAX_CARRIED_MEMBERS = 0xFFFF - 1;
constexpr std::uint64_t MAX_CARRIED_BYTES = 0xFFFFFFFFull - 1;

void check_member_count(const std::vector<ZipMember>& members) {
    if (members.size() > MAX_CARRIED_MEMBERS)
        throw InvalidRequest("cannot carry " + std::to_string(members.size()) +
                             " files: a launcher carries at most " +
                             std::to_string(MAX_CARRIED_MEMBERS));
}

void check_archive_size(const fs::path& archive) {
    const std::uint64_t size = fs::file_size(archive);
    if (size > MAX_CARRIED_BYTES)
        throw InvalidRequest("cannot carry " + std::to_string(size) +
                             " bytes: a launcher carries at most " +
                             std::to_string(MAX_CARRIED_BYTES));
}

const CarriedArchive*& running_archive() {
    static const CarriedArchive* archive = nullptr;
    return archive;
}

}  // namespace

void write_carrying_executable(const fs::path& launcher, const std::vector<ZipMember>& members,
                               const fs::path& target, LauncherWindow window,
                               std::string_view release) {
    // Named as every writer's temporaries are, so that whoever writes the folder next can tell
    // those of a killed run.
    fs::path archive_target = target;
    archive_target += ".zip";
    const fs::path archive = temporary_sibling(archive_target);
    const fs::path joined = temporary_sibling(target);
    try {
        check_member_count(members);
        write_zip(archive, members);
        check_archive_size(archive);
        write_joined(launcher, archive, target, joined, window, release);
        fs::permissions(joined, fs::status(launcher).permissions(), fs::perm_options::replace);
        fs::rename(joined, target);
    } catch (const fs::filesystem_error& error) {
        remove_quietly(archive);
        remove_quietly(joined);
        throw FileSystemError("cannot write " + path_string(target) + ": " + error.what());
    } catch (...) {
        remove_quietly(archive);
        remove_quietly(joined);
        throw;
    }
    remove_quietly(archive);
}

CarriedDataError carried_data_damaged(const fs::path& executable, std::string_view why) {
    return CarriedDataError("the data carried by " + path_string(executable) + " is damaged (" +
                            std::string(why) + ") -- download the launcher again");
}

CarriedDataError carried_data_missing(const fs::path& executable) {
    return CarriedDataError("the data carried by " + path_string(executable) +
                            " is missing -- download the launcher again");
}

std::optional<CarriedTrailer> read_carried_trailer(const fs::path& executable) {
    std::error_code ec;
    const std::uint64_t file_size = fs::file_size(executable, ec);
    if (ec) throw FileSystemError("cannot read " + path_string(executable) + ": " + ec.message());
    // Only the bytes a signature covers are ours: whatever lies past them (the certificate
    // table, or anything added to it after signing) is never read as carried data.
    const std::optional<std::uint64_t> end = signed_end(read_pe_layout_of(executable), file_size);
    if (!end) throw carried_data_damaged(executable, "its signature lies past its end");
    if (*end < CARRIED_TRAILER_SIZE) return std::nullopt;
    std::ifstream in(executable, std::ios::binary);
    std::string tail(CARRIED_TRAILER_SIZE, '\0');
    in.seekg(static_cast<std::streamoff>(*end - CARRIED_TRAILER_SIZE));
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!in) throw FileSystemError("cannot read " + path_string(executable));
    if (!tail.starts_with(CARRIED_MAGIC)) return std::nullopt;
    CarriedTrailer trailer{read_little_endian(tail, 16, 8), read_little_endian(tail, 24, 8),
                           tail.substr(32)};
    // The archive ends where the trailer begins; anything else means bytes were lost or added.
    if (trailer.offset > *end - CARRIED_TRAILER_SIZE ||
        trailer.length != *end - CARRIED_TRAILER_SIZE - trailer.offset)
        throw carried_data_damaged(executable, "archive truncated");
    return trailer;
}

LauncherData::LauncherData() {
    // Every start, a thin or unfrozen launcher's too: a killed frozen one leaves its staging
    // behind whichever launcher the artist starts next.
    remove_stale_carried();
    std::optional<fs::path> self = platform::own_executable();
    const bool marked_frozen = own_launcher_mark().frozen;
    if (!self) {
        if (marked_frozen) throw carried_data_missing(fs::path("the launcher"));
        return;
    }
    std::optional<CarriedTrailer> trailer;
    try {
        trailer = read_carried_trailer(*self);
    } catch (const FileSystemError& error) {
        throw CarriedDataError(error.what());
    }
    if (!trailer) {
        // Frozen, yet nothing carried: the end of the file was cut off or replaced.
        if (marked_frozen) throw carried_data_missing(*self);
        return;
    }
    archive_ = std::make_unique<CarriedArchive>(*self, std::move(*trailer));
    running_archive() = archive_.get();
}

LauncherData::~LauncherData() {
    if (!archive_) return;
    discard_carried_staging();
    running_archive() = nullptr;
}

const CarriedArchive* carried_archive() noexcept {
    return running_archive();
}

void discard_carried_data() noexcept {
    discard_carried_staging();
}

}  // namespace tilvo
