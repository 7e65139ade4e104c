#include "carried_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "digest.hpp"
#include "errors.hpp"
#include "remote.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t METHOD_DEFLATED = 8;
// Encrypted (bits 0 and 6) or sized after the data (bit 3): never written by our writer.
constexpr std::uint16_t REFUSED_FLAGS = 0x0001 | 0x0008 | 0x0040;
constexpr std::uint8_t HOST_UNIX = 3;
constexpr std::size_t READ_CHUNK = 1 << 20;
// The digest pass reads pieces that stay in the processor's cache while they are hashed: its
// speed is the hashing's, not the memory's.
constexpr std::size_t DIGEST_CHUNK = 1 << 16;

std::uint64_t le(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// Reads parts of the archive through one open file; every offset is the archive's own.
class ArchiveFile {
  public:
    ArchiveFile(const fs::path& executable, const CarriedTrailer& trailer)
        : executable_(executable), trailer_(trailer) {
        // Every read seeks first: a stream buffer would only copy each byte once more.
        in_.rdbuf()->pubsetbuf(nullptr, 0);
        in_.open(executable, std::ios::binary);
        if (!in_) fail("cannot open it");
    }

    std::string read(std::uint64_t at, std::uint64_t count) {
        std::vector<char> buffer;
        return std::string(read_into(at, count, buffer));
    }

    // The bytes read into `buffer`, which only grows: a pass over hundreds of megabytes then
    // costs the reading alone, not a fresh buffer for every piece.
    std::string_view read_into(std::uint64_t at, std::uint64_t count, std::vector<char>& buffer) {
        if (at > trailer_.length || count > trailer_.length - at) fail("a member lies outside it");
        if (buffer.size() < count) buffer.resize(static_cast<std::size_t>(count));
        in_.seekg(static_cast<std::streamoff>(trailer_.offset + at));
        in_.read(buffer.data(), static_cast<std::streamsize>(count));
        if (!in_) fail("cannot read it");
        return std::string_view(buffer.data(), static_cast<std::size_t>(count));
    }

    [[noreturn]] void fail(std::string_view why) const {
        throw carried_data_damaged(executable_, why);
    }

  private:
    const fs::path& executable_;
    const CarriedTrailer& trailer_;
    std::ifstream in_;
};

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// The end record must close the archive exactly, with the directory right before it: our writer
// adds no comment and nothing between the last member and the directory.
Directory read_end_record(ArchiveFile& file, std::uint64_t length) {
    if (length < END_SIZE) file.fail("no archive directory");
    const std::string end = file.read(length - END_SIZE, END_SIZE);
    if (le(end, 0, 4) != END_SIGNATURE || le(end, 20, 2) != 0) file.fail("no archive directory");
    if (le(end, 4, 2) != 0 || le(end, 6, 2) != 0 || le(end, 8, 2) != le(end, 10, 2))
        file.fail("an archive split over several disks");
    Directory directory{le(end, 16, 4), le(end, 12, 4), le(end, 10, 2)};
    if (directory.entries == 0xFFFF || directory.offset == 0xFFFFFFFF)
        file.fail("a zip64 archive, which no launcher writes");
    if (directory.offset > length - END_SIZE ||
        directory.size != length - END_SIZE - directory.offset)
        file.fail("the archive directory is not where its end record says");
    return directory;
}

// The normalised name of a member, folder entries without their trailing '/', appended to
// `names`, which must have room for `raw` (normalising never lengthens a name) so that no view
// of an earlier name moves; refused as the online payloads' extraction refuses it.
std::string_view normalised_name(const ArchiveFile& file, std::string_view raw,
                                 std::string& names) {
    const std::size_t start = names.size();
    if (names.capacity() - start < raw.size()) file.fail("a broken archive directory");
    if (!append_safe_member_name(raw, names))
        file.fail("unsafe member name " + quoted_literal(raw));
    return std::string_view(names).substr(start);
}

// The archive directory read a piece at a time: thousands of entries are never held whole.
class DirectoryPieces {
  public:
    DirectoryPieces(ArchiveFile& file, const Directory& directory)
        : file_(file), directory_(directory) {}

    // The bytes from the entry at `at` (from the directory's start) on: the whole entry, or all
    // that the directory holds from there when it ends sooner.
    std::string_view entry_at(std::uint64_t at) {
        const std::string_view head = from(at, CENTRAL_SIZE);
        if (head.size() < CENTRAL_SIZE) return head;
        return from(at, CENTRAL_SIZE + le(head, 28, 2) + le(head, 30, 2) + le(head, 32, 2));
    }

  private:
    static constexpr std::size_t PIECE = 1 << 16;

    std::string_view from(std::uint64_t at, std::size_t count) {
        if (at < start_ || at - start_ + count > held_.size()) {
            const std::uint64_t length =
                std::min<std::uint64_t>(directory_.size - at, std::max(count, PIECE));
            held_ = file_.read_into(directory_.offset + at, length, buffer_);
            start_ = at;
        }
        return held_.substr(static_cast<std::size_t>(at - start_));
    }

    ArchiveFile& file_;
    const Directory& directory_;
    std::vector<char> buffer_;
    std::string_view held_;
    std::uint64_t start_ = 0;
};

struct EntryRead {
    std::size_t size = 0;         // bytes the entry takes in the directory
    std::size_t name_length = 0;  // of its name as written
};

// Fills `member` from the directory entry that `entry` begins with, its name kept in `names`.
EntryRead parse_central_entry(const ArchiveFile& file, std::string_view entry,
                              CarriedMember& member, std::string& names) {
    if (entry.size() < CENTRAL_SIZE || le(entry, 0, 4) != CENTRAL_SIGNATURE)
        file.fail("a broken archive directory");
    const std::size_t name_length = le(entry, 28, 2);
    const std::size_t tail = name_length + le(entry, 30, 2) + le(entry, 32, 2);
    if (entry.size() - CENTRAL_SIZE < tail) file.fail("a broken archive directory");
    const std::string_view raw_name = entry.substr(CENTRAL_SIZE, name_length);
    const auto flags = static_cast<std::uint16_t>(le(entry, 8, 2));
    const auto method = static_cast<std::uint16_t>(le(entry, 10, 2));
    if (flags & REFUSED_FLAGS) file.fail("an encrypted member or one sized after its data");
    if (method != METHOD_STORED && method != METHOD_DEFLATED)
        file.fail("a member packed in a way no launcher writes");
    member.stored = method == METHOD_STORED;
    member.crc32 = static_cast<std::uint32_t>(le(entry, 16, 4));
    member.packed_size = le(entry, 20, 4);
    member.size = le(entry, 24, 4);
    member.header = le(entry, 42, 4);
    if (member.packed_size == 0xFFFFFFFF || member.size == 0xFFFFFFFF ||
        member.header == 0xFFFFFFFF || le(entry, 34, 2) != 0)
        file.fail("a zip64 member, which no launcher writes");
    if (member.stored && member.size != member.packed_size)
        file.fail("member " + quoted_literal(raw_name) + " declares " +
                  std::to_string(member.size) + " bytes and holds " +
                  std::to_string(member.packed_size));
    member.folder = !raw_name.empty() && raw_name.back() == '/';
    member.name = normalised_name(file, raw_name, names);
    const auto unix_mode = static_cast<unsigned>(le(entry, 38, 4) >> 16) & 0777u;
    if (le(entry, 5, 1) == HOST_UNIX && unix_mode != 0) member.mode = unix_mode;
    return {CENTRAL_SIZE + tail, name_length};
}

// Each member's place runs from its local header to the next member's (or to the directory);
// its header and bytes must fit, so no two members share bytes and none reaches the directory.
// `name_lengths` are those of the members' names as written, which their local headers repeat.
void place_members(const ArchiveFile& file, std::vector<CarriedMember>& members,
                   const std::vector<std::size_t>& name_lengths, std::uint64_t directory_offset) {
    std::vector<std::size_t> by_header(members.size());
    for (std::size_t i = 0; i < by_header.size(); ++i) by_header[i] = i;
    const auto earlier = [&members](std::size_t a, std::size_t b) {
        return members[a].header < members[b].header;
    };
    // Our writer's directory lists the members in the order they lie.
    if (!std::is_sorted(by_header.begin(), by_header.end(), earlier))
        std::sort(by_header.begin(), by_header.end(), earlier);
    for (std::size_t i = 0; i < by_header.size(); ++i) {
        CarriedMember& member = members[by_header[i]];
        member.limit =
            i + 1 < by_header.size() ? members[by_header[i + 1]].header : directory_offset;
        const std::uint64_t least = LOCAL_SIZE + name_lengths[by_header[i]] + member.packed_size;
        if (member.header > member.limit || member.limit - member.header < least)
            file.fail("member " + quoted_literal(member.name) +
                      " lies outside its place in the archive");
    }
}

// The folder holding `name`; empty at the top.
std::string_view parent_of(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// Unpacks a deflated member piece by piece, refusing output past its declared size.
class Inflater {
  public:
    Inflater() {
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Feeds packed bytes and hands every unpacked piece to `out`. False on a broken stream, and
    // on bytes after its end.
    template <typename Out>
    bool feed(std::string_view packed, Out&& out) {
        if (ended_) return packed.empty();
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
        stream_.avail_in = static_cast<uInt>(packed.size());
        char buffer[1 << 16];
        do {
            stream_.next_out = reinterpret_cast<Bytef*>(buffer);
            stream_.avail_out = sizeof buffer;
            const int result = inflate(&stream_, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return false;
            ended_ = result == Z_STREAM_END;
            const std::size_t got = sizeof buffer - stream_.avail_out;
            if (got > 0) out(std::string_view(buffer, got));
        } while (!ended_ && stream_.avail_out == 0);
        return !(ended_ && stream_.avail_in > 0);
    }
    bool ended() const noexcept { return ended_; }

  private:
    z_stream stream_{};
    bool ended_ = false;
};

}  // namespace

struct CarriedArchive::Impl {
    fs::path executable;
    CarriedTrailer trailer;

    std::once_flag read_once;
    std::exception_ptr read_failure;
    std::vector<CarriedMember> members;
    // Every member's normalised name, end to end; the members' names are views of it.
    std::string names;
    // Every folder a member lies in or names, as views of `names`.
    std::unordered_set<std::string_view> folders;

    std::mutex verify_mutex;
    bool verified = false;
    std::optional<CarriedDataError> verify_failure;

    void read_directory() {
        ArchiveFile file(executable, trailer);
        const Directory directory = read_end_record(file, trailer.length);
        if (directory.entries > directory.size / CENTRAL_SIZE)
            file.fail("a broken archive directory");
        std::vector<std::size_t> name_lengths;
        members.reserve(static_cast<std::size_t>(directory.entries));
        name_lengths.reserve(members.capacity());
        names.reserve(static_cast<std::size_t>(directory.size));  // room for every name as written
        DirectoryPieces pieces(file, directory);
        for (std::uint64_t at = 0; at < directory.size;) {
            const EntryRead entry =
                parse_central_entry(file, pieces.entry_at(at), members.emplace_back(), names);
            name_lengths.push_back(entry.name_length);
            at += entry.size;
        }
        if (members.size() != directory.entries) file.fail("a broken archive directory");
        place_members(file, members, name_lengths, directory.offset);
        // A folder entry for the root itself names nothing to stage.
        std::erase_if(members, [](const CarriedMember& member) { return member.name.empty(); });
        refuse_files_under_files(file, index_folders());
    }

    // Fills `folders`; returns the longest folder name's length.
    std::size_t index_folders() {
        std::size_t longest = 0;
        std::string_view last_folder;
        for (const CarriedMember& member : members) {
            std::string_view folder = member.folder ? member.name : parent_of(member.name);
            if (folder == last_folder) continue;  // members mostly come folder by folder
            last_folder = folder;
            // A folder already known brings its own parents with it.
            for (; !folder.empty() && folders.insert(folder).second; folder = parent_of(folder))
                longest = std::max(longest, folder.size());
        }
        return longest;
    }

    // A file where another member needs a folder could only be staged half. Only names as long
    // as some folder's are looked up: most files' are not.
    void refuse_files_under_files(const ArchiveFile& file, std::size_t longest) const {
        std::vector<bool> folder_length(longest + 1, false);
        for (std::string_view folder : folders) folder_length[folder.size()] = true;
        for (const CarriedMember& member : members)
            if (!member.folder && member.name.size() <= longest &&
                folder_length[member.name.size()] && folders.contains(member.name))
                file.fail("member " + quoted_literal(member.name) +
                          " is a file where another member needs a folder");
    }

    void check_digest() {
        ArchiveFile file(executable, trailer);
        Digest digest(DigestAlgorithm::sha256);
        std::vector<char> buffer;
        for (std::uint64_t at = 0; at < trailer.length; at += DIGEST_CHUNK)
            digest.update(file.read_into(
                at, std::min<std::uint64_t>(DIGEST_CHUNK, trailer.length - at), buffer));
        if (digest.finish() != trailer.sha256) file.fail("SHA-256 mismatch");
    }
};

CarriedArchive::CarriedArchive(fs::path executable, CarriedTrailer trailer)
    : impl_(std::make_unique<Impl>()) {
    impl_->executable = std::move(executable);
    impl_->trailer = std::move(trailer);
}

CarriedArchive::~CarriedArchive() = default;

const fs::path& CarriedArchive::executable() const noexcept {
    return impl_->executable;
}

const std::vector<CarriedMember>& CarriedArchive::members() const {
    // A throw out of call_once leaves the flag held where threads are not the kernel's (MinGW):
    // the one reading keeps its failure, and every call throws it again.
    std::call_once(impl_->read_once, [this] {
        try {
            impl_->read_directory();
        } catch (...) {
            impl_->read_failure = std::current_exception();
        }
    });
    if (impl_->read_failure) std::rethrow_exception(impl_->read_failure);
    return impl_->members;
}

const CarriedMember* CarriedArchive::find(std::string_view name) const {
    const std::vector<CarriedMember>& all = members();
    for (auto member = all.rbegin(); member != all.rend(); ++member)
        if (!member->folder && member->name == name) return &*member;
    return nullptr;
}

bool CarriedArchive::has_folder(std::string_view folder) const {
    members();
    return impl_->folders.contains(folder);
}

std::vector<const CarriedMember*> CarriedArchive::below(std::string_view folder) const {
    std::string prefix(folder);
    prefix += '/';
    std::vector<const CarriedMember*> found;
    for (const CarriedMember& member : members())
        if (member.name.starts_with(prefix)) found.push_back(&member);
    return found;
}

void CarriedArchive::verify() const {
    std::lock_guard<std::mutex> lock(impl_->verify_mutex);
    if (impl_->verify_failure) throw *impl_->verify_failure;
    if (impl_->verified) return;
    try {
        impl_->check_digest();
    } catch (const CarriedDataError& error) {
        impl_->verify_failure = error;
        throw;
    }
    impl_->verified = true;
}

std::vector<platform::FileRange> CarriedArchive::packed_ranges(
    const std::vector<const CarriedMember*>& chosen) const {
    ArchiveFile file(impl_->executable, impl_->trailer);
    std::vector<platform::FileRange> ranges;
    ranges.reserve(chosen.size());
    std::string local_name;
    for (const CarriedMember* member : chosen) {
        const std::string local = file.read(member->header, LOCAL_SIZE);
        const std::uint64_t name_length = le(local, 26, 2);
        const std::uint64_t start = member->header + LOCAL_SIZE + name_length + le(local, 28, 2);
        const bool agrees =
            le(local, 0, 4) == LOCAL_SIGNATURE && !(le(local, 6, 2) & REFUSED_FLAGS) &&
            le(local, 8, 2) == (member->stored ? METHOD_STORED : METHOD_DEFLATED) &&
            le(local, 14, 4) == member->crc32 && le(local, 18, 4) == member->packed_size &&
            le(local, 22, 4) == member->size;
        const std::string raw_name = file.read(member->header + LOCAL_SIZE, name_length);
        local_name.clear();
        local_name.reserve(raw_name.size());
        if (!agrees || start > member->limit || member->limit - start < member->packed_size ||
            normalised_name(file, raw_name, local_name) != member->name)
            file.fail("the local header of " + quoted_literal(member->name) +
                      " disagrees with the directory");
        ranges.push_back({impl_->executable, impl_->trailer.offset + start, member->packed_size});
    }
    return ranges;
}

std::string CarriedArchive::read(const CarriedMember& member) const {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(member.size));
    stream(member, packed_ranges({&member}).front(),
           [&bytes](std::string_view piece) { bytes.append(piece); });
    return bytes;
}

void CarriedArchive::stream(const CarriedMember& member, const platform::FileRange& packed,
                            const std::function<void(std::string_view)>& sink) const {
    ArchiveFile file(impl_->executable, impl_->trailer);
    const std::string named = quoted_literal(member.name);
    std::uint64_t total = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    auto out = [&](std::string_view piece) {
        if (piece.size() > member.size - total)
            file.fail("member " + named + " holds more than the " + std::to_string(member.size) +
                      " bytes it declares");
        total += piece.size();
        crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()),
                    static_cast<uInt>(piece.size()));
        sink(piece);
    };
    const std::uint64_t start = packed.offset - impl_->trailer.offset;
    std::optional<Inflater> inflater;
    if (!member.stored) inflater.emplace();
    std::vector<char> buffer;
    for (std::uint64_t at = 0; at < packed.length; at += READ_CHUNK) {
        const std::string_view piece = file.read_into(
            start + at, std::min<std::uint64_t>(READ_CHUNK, packed.length - at), buffer);
        if (member.stored)
            out(piece);
        else if (!inflater->feed(piece, out))
            file.fail("member " + named + " is not a deflate stream");
    }
    if ((inflater && !inflater->ended()) || total != member.size)
        file.fail("member " + named + " holds less than the " + std::to_string(member.size) +
                  " bytes it declares");
    if (crc != member.crc32) file.fail("member " + named + " fails its CRC-32");
}

}  // namespace tilvo
