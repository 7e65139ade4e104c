#include "carried_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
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

// The normalised name of a member, folder entries without their trailing '/'; refused as the
// online payloads' extraction refuses it.
std::string normalised_name(const ArchiveFile& file, std::string_view raw) {
    std::optional<std::string> name = safe_member_name(raw);
    if (!name) file.fail("unsafe member name " + quoted_literal(raw));
    return std::move(*name);
}

// Fills `member` from the directory entry at `at` and moves `at` past it; returns the member's
// name as written.
std::string_view parse_central_entry(const ArchiveFile& file, std::string_view directory,
                                     std::size_t& at, CarriedMember& member) {
    if (directory.size() - at < CENTRAL_SIZE || le(directory, at, 4) != CENTRAL_SIGNATURE)
        file.fail("a broken archive directory");
    const std::string_view entry = directory.substr(at);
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
    member.name = normalised_name(file, raw_name);
    const auto unix_mode = static_cast<unsigned>(le(entry, 38, 4) >> 16) & 0777u;
    if (le(entry, 5, 1) == HOST_UNIX && unix_mode != 0) member.mode = unix_mode;
    at += CENTRAL_SIZE + tail;
    return raw_name;
}

// Each member's place runs from its local header to the next member's (or to the directory);
// its header and bytes must fit, so no two members share bytes and none reaches the directory.
// `raw_names` are the members' names as written, which their local headers repeat.
void place_members(const ArchiveFile& file, std::vector<CarriedMember>& members,
                   const std::vector<std::string_view>& raw_names, std::uint64_t directory_offset) {
    std::vector<std::size_t> by_header(members.size());
    for (std::size_t i = 0; i < by_header.size(); ++i) by_header[i] = i;
    std::sort(by_header.begin(), by_header.end(), [&members](std::size_t a, std::size_t b) {
        return members[a].header < members[b].header;
    });
    for (std::size_t i = 0; i < by_header.size(); ++i) {
        CarriedMember& member = members[by_header[i]];
        member.limit =
            i + 1 < by_header.size() ? members[by_header[i + 1]].header : directory_offset;
        const std::string_view raw_name = raw_names[by_header[i]];
        const std::uint64_t least = LOCAL_SIZE + raw_name.size() + member.packed_size;
        if (member.header > member.limit || member.limit - member.header < least)
            file.fail("member " + quoted_literal(raw_name) +
                      " lies outside its place in the archive");
    }
}

// A member's place in the sorted index: its name, with '/' after a folder's, so that a folder
// sorts right before what it holds. Compared as those bytes would be, without building them.
struct MemberKey {
    std::string_view name;
    bool folder = false;
};

MemberKey key_of(const CarriedMember& member) {
    return {member.name, member.folder};
}

int key_byte(MemberKey key, std::size_t i) {
    if (i < key.name.size()) return static_cast<unsigned char>(key.name[i]);
    return i == key.name.size() && key.folder ? '/' : -1;
}

bool key_less(MemberKey a, MemberKey b) {
    const std::size_t common = std::min(a.name.size(), b.name.size());
    if (const int order = a.name.substr(0, common).compare(b.name.substr(0, common)))
        return order < 0;
    for (std::size_t i = common;; ++i) {
        const int x = key_byte(a, i);
        const int y = key_byte(b, i);
        if (x != y) return x < y;
        if (x < 0) return false;
    }
}

// True when the member's key starts with `folder` + "/": the folder's own entry or one inside.
bool key_within(const CarriedMember& member, std::string_view folder) {
    if (member.name.size() == folder.size()) return member.folder && member.name == folder;
    return member.name.size() > folder.size() && member.name.starts_with(folder) &&
           member.name[folder.size()] == '/';
}

// The first entry of `sorted` whose key is not below `key`.
std::vector<std::size_t>::const_iterator first_not_below(const std::vector<CarriedMember>& members,
                                                         const std::vector<std::size_t>& sorted,
                                                         MemberKey key) {
    return std::lower_bound(sorted.begin(), sorted.end(), key,
                            [&members](std::size_t index, MemberKey wanted) {
                                return key_less(key_of(members[index]), wanted);
                            });
}

// A file where another member needs a folder could only be staged half: refused with the rest of
// the directory.
void refuse_files_under_files(const ArchiveFile& file, const std::vector<CarriedMember>& members,
                              const std::vector<std::size_t>& sorted) {
    for (const CarriedMember& member : members) {
        if (member.folder) continue;
        auto next = first_not_below(members, sorted, {member.name, true});
        if (next != sorted.end() && key_within(members[*next], member.name))
            file.fail("member " + quoted_literal(member.name) +
                      " is a file where another member needs a folder");
    }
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
    std::vector<CarriedMember> members;
    std::vector<std::size_t> sorted;  // indexes into members, by key

    std::mutex verify_mutex;
    bool verified = false;
    std::optional<CarriedDataError> verify_failure;

    void read_directory() {
        ArchiveFile file(executable, trailer);
        const Directory directory = read_end_record(file, trailer.length);
        std::vector<char> buffer;
        const std::string_view bytes = file.read_into(directory.offset, directory.size, buffer);
        if (directory.entries > bytes.size() / CENTRAL_SIZE)
            file.fail("a broken archive directory");
        std::vector<CarriedMember> read;
        std::vector<std::string_view> raw_names;
        read.reserve(static_cast<std::size_t>(directory.entries));
        raw_names.reserve(read.capacity());
        for (std::size_t at = 0; at < bytes.size();)
            raw_names.push_back(parse_central_entry(file, bytes, at, read.emplace_back()));
        if (read.size() != directory.entries) file.fail("a broken archive directory");
        place_members(file, read, raw_names, directory.offset);
        // A folder entry for the root itself names nothing to stage.
        std::erase_if(read, [](const CarriedMember& member) { return member.name.empty(); });
        std::vector<std::size_t> order(read.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&read](std::size_t a, std::size_t b) {
            return key_less(key_of(read[a]), key_of(read[b]));
        });
        refuse_files_under_files(file, read, order);
        members = std::move(read);
        sorted = std::move(order);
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
    std::call_once(impl_->read_once, [this] { impl_->read_directory(); });
    return impl_->members;
}

const CarriedMember* CarriedArchive::find(std::string_view name) const {
    const std::vector<CarriedMember>& all = members();
    const CarriedMember* found = nullptr;
    for (auto it = first_not_below(all, impl_->sorted, {name, false});
         it != impl_->sorted.end() && !key_less({name, false}, key_of(all[*it])); ++it)
        found = &all[*it];
    return found;
}

bool CarriedArchive::has_folder(std::string_view folder) const {
    const std::vector<CarriedMember>& all = members();
    auto first = first_not_below(all, impl_->sorted, {folder, true});
    return first != impl_->sorted.end() && key_within(all[*first], folder);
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
    for (const CarriedMember* member : chosen) {
        const std::string local = file.read(member->header, LOCAL_SIZE);
        const std::uint64_t name_length = le(local, 26, 2);
        const std::uint64_t start = member->header + LOCAL_SIZE + name_length + le(local, 28, 2);
        const bool agrees =
            le(local, 0, 4) == LOCAL_SIGNATURE && !(le(local, 6, 2) & REFUSED_FLAGS) &&
            le(local, 8, 2) == (member->stored ? METHOD_STORED : METHOD_DEFLATED) &&
            le(local, 14, 4) == member->crc32 && le(local, 18, 4) == member->packed_size &&
            le(local, 22, 4) == member->size;
        if (!agrees || start > member->limit || member->limit - start < member->packed_size ||
            normalised_name(file, file.read(member->header + LOCAL_SIZE, name_length)) !=
                member->name)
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
