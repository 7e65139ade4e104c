#include "launcher_data.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "deploy.hpp"
#include "digest.hpp"
#include "errors.hpp"
#include "platform.hpp"
#include "remote.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view UNPACK_PREFIX = "tilvo_launcher_";
constexpr std::size_t COPY_CHUNK = 1 << 16;

std::optional<fs::path>& current_data_folder() {
    static std::optional<fs::path> folder;
    return folder;
}

std::string le64(std::uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

std::uint64_t read_le(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// A Windows executable's optional header holds the subsystem at offset 68 in both the 32- and
// 64-bit layouts; 2 is the windowed subsystem, 3 the console. Anything else is left alone.
void set_windows_subsystem(std::string& bytes, LauncherWindow window) {
    if (bytes.size() < 0x40 || bytes.compare(0, 2, "MZ") != 0) return;
    const std::uint64_t pe = read_le(bytes, 0x3C, 4);
    const std::uint64_t field = pe + 24 + 68;
    if (field + 2 > bytes.size() || bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return;
    const std::uint64_t current = read_le(bytes, field, 2);
    if (current != 2 && current != 3) return;
    bytes[field] = window == LauncherWindow::windowed ? 2 : 3;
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
                  const fs::path& temp, LauncherWindow window) {
    std::string head = read_file(launcher);
    set_windows_subsystem(head, window);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw FileSystemError("cannot write " + path_string(target));
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    const std::uint64_t length = fs::file_size(archive);
    const std::string sha = append_hashed(out, archive);
    out << CARRIED_MAGIC << le64(head.size()) << le64(length) << sha;
    out.close();
    if (!out) throw FileSystemError("cannot write " + path_string(target));
}

[[noreturn]] void damaged(const fs::path& executable, const std::string& why) {
    throw CarriedDataError("the data carried by " + path_string(executable) + " is damaged (" +
                           why + ") -- download the launcher again");
}

fs::path make_private_root(const fs::path& temp_root) {
    const fs::path base = temp_root.empty() ? fs::temp_directory_path() : temp_root;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = base / to_path(std::string(UNPACK_PREFIX) + to_hex(random_bytes(6)));
        std::error_code ec = platform::create_private_folder(candidate);
        if (!ec) return candidate;
        if (ec != std::errc::file_exists)
            throw CarriedDataError("cannot create a private folder in " + path_string(base) + ": " +
                                   ec.message());
    }
    throw CarriedDataError("cannot create a private folder in " + path_string(base));
}

// Copies the archive's bytes out of the executable and checks them against the trailer's
// digest, so what is extracted is exactly what was checked.
void copy_checked_archive(const fs::path& executable, const CarriedTrailer& trailer,
                          const fs::path& archive) {
    std::ifstream in(executable, std::ios::binary);
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    if (!in || !out) damaged(executable, "cannot copy the archive out");
    in.seekg(static_cast<std::streamoff>(trailer.offset));
    Digest digest(DigestAlgorithm::sha256);
    std::string chunk(COPY_CHUNK, '\0');
    std::uint64_t left = trailer.length;
    while (left > 0 && in) {
        in.read(chunk.data(),
                static_cast<std::streamsize>(std::min<std::uint64_t>(left, COPY_CHUNK)));
        std::string_view piece(chunk.data(), static_cast<std::size_t>(in.gcount()));
        digest.update(piece);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        left -= piece.size();
    }
    out.close();
    if (left > 0) damaged(executable, "archive truncated");
    if (!out) damaged(executable, "cannot copy the archive out");
    if (digest.finish() != trailer.sha256) damaged(executable, "SHA-256 mismatch");
}

void unpack_into(const fs::path& executable, const CarriedTrailer& trailer, const fs::path& root) {
    const fs::path archive = root / "carried.zip";
    copy_checked_archive(executable, trailer, archive);
    const fs::path partial = root / "data.partial";
    fs::create_directory(partial);
    try {
        extract_safely(archive, partial);
    } catch (const std::exception& error) {
        damaged(executable, error.what());
    }
    fs::rename(partial, data_folder(root));
    fs::remove(archive);
}

}  // namespace

void write_carrying_executable(const fs::path& launcher, const std::vector<ZipMember>& members,
                               const fs::path& target, LauncherWindow window) {
    // Named as every writer's temporaries are, so that whoever writes the folder next can tell
    // those of a killed run.
    fs::path archive_target = target;
    archive_target += ".zip";
    const fs::path archive = temporary_sibling(archive_target);
    const fs::path joined = temporary_sibling(target);
    try {
        write_zip(archive, members);
        write_joined(launcher, archive, target, joined, window);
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

std::optional<CarriedTrailer> read_carried_trailer(const fs::path& executable) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(executable, ec);
    if (ec) throw FileSystemError("cannot read " + path_string(executable) + ": " + ec.message());
    if (size < CARRIED_TRAILER_SIZE) return std::nullopt;
    std::ifstream in(executable, std::ios::binary);
    std::string tail(CARRIED_TRAILER_SIZE, '\0');
    in.seekg(static_cast<std::streamoff>(size - CARRIED_TRAILER_SIZE));
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!in) throw FileSystemError("cannot read " + path_string(executable));
    if (!tail.starts_with(CARRIED_MAGIC)) return std::nullopt;
    CarriedTrailer trailer{read_le(tail, 16, 8), read_le(tail, 24, 8), tail.substr(32)};
    // The archive ends where the trailer begins; anything else means bytes were lost or added.
    if (trailer.offset > size - CARRIED_TRAILER_SIZE ||
        trailer.length != size - CARRIED_TRAILER_SIZE - trailer.offset)
        damaged(executable, "archive truncated");
    return trailer;
}

std::optional<fs::path> unpack_carried_data(const fs::path& executable, const fs::path& temp_root) {
    std::optional<CarriedTrailer> trailer = read_carried_trailer(executable);
    if (!trailer) return std::nullopt;
    const fs::path root = make_private_root(temp_root);
    try {
        unpack_into(executable, *trailer, root);
    } catch (const CarriedDataError&) {
        remove_quietly(root);
        throw;
    } catch (const std::exception& error) {
        remove_quietly(root);
        damaged(executable, error.what());
    }
    return root;
}

fs::path data_folder(const fs::path& unpacked_root) {
    return unpacked_root / "data";
}

LauncherData::LauncherData() {
    std::optional<fs::path> self = platform::own_executable();
    if (!self) return;
    try {
        root_ = unpack_carried_data(*self);
    } catch (const FileSystemError& error) {
        throw CarriedDataError(error.what());
    }
    if (root_) current_data_folder() = data_folder(*root_);
}

LauncherData::~LauncherData() {
    if (!root_) return;
    current_data_folder().reset();
    remove_quietly(*root_);
}

std::optional<fs::path> carried_data_folder() {
    return current_data_folder();
}

void discard_carried_data() noexcept {
    try {
        std::optional<fs::path> data = current_data_folder();
        if (!data) return;
        current_data_folder().reset();
        remove_quietly(data->parent_path());
    } catch (...) {
        // Leaving the folder behind is all that can happen to a process on its way out.
    }
}

}  // namespace tilvo
