/*
 * Writes and reads zip archives through libzip. Writing collects members from memory or from files
 * on disk, gives each the same fixed time, and builds the archive at a temporary path that is
 * renamed over the target once complete. Member data is pulled in only when libzip closes the
 * archive, so the contents and the file states behind it must live until then. Reading goes
 * through one open handle, addressed by member index, and each read or extraction passes through a
 * single streaming loop that holds a member to its declared size. Failures come out as exceptions
 * naming the path concerned.
 */
#include "zipfile.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "errors.hpp"
#include "platform.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {

namespace {

// 1980-01-01 00:00:00 in MS-DOS form: the earliest time a zip header can hold.
constexpr zip_uint16_t DOS_TIME_MIDNIGHT = 0;
// The year counted from 1980 sits from bit 9 up, the month from bit 5 and the day in the lowest
// bits, so this is 0 + 32 + 1 = 33. Month and day count from 1; a plain zero would not be a valid
// date.
constexpr zip_uint16_t DOS_DATE_1980_01_01 = (0 << 9) | (1 << 5) | 1;

// The end-of-central-directory record of an archive without members. libzip refuses to
// write an empty archive (it deletes the file instead), so this one is written by hand.
constexpr char EMPTY_ARCHIVE[22] = {'P', 'K', 5, 6};

// The text belongs to the archive handle, so call this before zip_discard; the returned string is
// a copy that outlives it.
std::string libzip_message(zip_t* archive) {
    return zip_strerror(archive);
}

// For a failed zip_open, which leaves a bare code and no handle to ask. The text is copied before
// zip_error_fini releases the error that holds it.
std::string libzip_message(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Feeds one file's bytes to libzip when the archive is written, reporting its size and
// nothing else, so no time, owner or permission of the file reaches the archive.
struct FileSource {
    fs::path path;
    std::FILE* file = nullptr;
    // Kept per source because libzip asks for it afterwards with ZIP_SOURCE_ERROR.
    zip_error_t error{};
    std::string failure;  // first failure, naming the file

    // Records the failure twice: as text with the file's name for write_members, and as a libzip
    // error for the library. Later failures leave the first text in place. The -1 is what the
    // callback hands back to libzip to signal failure.
    zip_int64_t fail(int err, const char* what) {
        if (failure.empty())
            failure = std::string(what) + " " + path_string(path) + ": " +
                      std::generic_category().message(err);
        zip_error_set(&error, ZIP_ER_READ, err);
        return -1;
    }
};

// The meaning of the return value depends on the command: a byte count for READ, a structure size
// for STAT, 0 for plain success, and -1 for failure.
zip_int64_t file_source_callback(void* state, void* data, zip_uint64_t length,
                                 zip_source_cmd_t command) {
    auto* source = static_cast<FileSource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            // The handle is opened on request and not when the member is added, so adding many
            // files does not use up file handles.
            source->file = platform::open_file(source->path, "rb");
            if (!source->file) return source->fail(errno, "cannot open");
            return 0;
        case ZIP_SOURCE_READ: {
            size_t got = std::fread(data, 1, static_cast<size_t>(length), source->file);
            // A short count is normal at the end of the file: with 100 bytes left and 8192 asked
            // for, this returns 100 and the next call returns 0, which ends the data. Only ferror
            // tells a real failure apart.
            if (got < length && std::ferror(source->file))
                return source->fail(errno, "cannot read");
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE:
            if (source->file) std::fclose(source->file);
            source->file = nullptr;
            return 0;
        case ZIP_SOURCE_STAT: {
            // The macro checks that the buffer can hold the structure; if not, it sets the error
            // and yields null.
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
            if (!stat) return -1;
            std::error_code ec;
            auto size = fs::file_size(source->path, ec);
            if (ec) return source->fail(ec.value(), "cannot read");
            zip_stat_init(stat);
            stat->size = size;
            // Only fields flagged here count for libzip. Since no modification time is offered,
            // add_member has to set one itself.
            stat->valid = ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source->error, data, length);
        case ZIP_SOURCE_FREE:
            // Closes a handle that is still open but leaves the FileSource alone, because the
            // vector in write_members owns it.
            if (source->file) std::fclose(source->file);
            source->file = nullptr;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // The list ends at -1. No seek command is offered, so libzip has to read the file from
            // front to back.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Neither kind of source copies its content: in-memory bytes are referenced where they lie in
// `member`, and files are read later through the callback. Both `member` and `files` must outlive
// the closing of the archive.
zip_source_t* make_source(zip_t* archive, const ZipMember& member,
                          std::vector<std::unique_ptr<FileSource>>& files) {
    if (const auto* bytes = std::get_if<std::string>(&member.content))
        return zip_source_buffer(archive, bytes->data(), bytes->size(), 0);
    // Held by pointer so that the address given to libzip stays valid when the vector grows.
    files.push_back(std::make_unique<FileSource>());
    files.back()->path = std::get<fs::path>(member.content);
    zip_error_init(&files.back()->error);
    return zip_source_function(archive, file_source_callback, files.back().get());
}

// `target` serves the messages only; the archive itself is being built at another path.
void add_member(zip_t* archive, const ZipMember& member, int level,
                std::vector<std::unique_ptr<FileSource>>& files, const fs::path& target) {
    auto fail = [&]() {
        throw FileSystemError("cannot add " + member.name + " to " + path_string(target) + ": " +
                              libzip_message(archive));
    };
    zip_source_t* source = make_source(archive, member, files);
    if (!source) fail();
    zip_int64_t index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // libzip takes over the source only when the add succeeds, so after a failure it must be
        // freed here.
        zip_source_free(source);
        fail();
    }
    auto at = static_cast<zip_uint64_t>(index);
    const bool stored = member.compression == ZipCompression::stored;
    // Stored members ignore `level`. The fixed time replaces the current time libzip would
    // otherwise write, which would make two archives of the same content differ.
    if (zip_set_file_compression(archive, at, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 stored ? 0 : static_cast<zip_uint32_t>(level)) != 0 ||
        zip_file_set_dostime(archive, at, DOS_TIME_MIDNIGHT, DOS_DATE_1980_01_01, 0) != 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                         member.external_attributes) != 0)
        fail();
}

void write_members(const fs::path& temp, const std::vector<ZipMember>& members, int level,
                   const fs::path& target) {
    int code = 0;
    zip_t* archive = zip_open(path_string(temp).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive)
        throw FileSystemError("cannot create " + path_string(target) + ": " + libzip_message(code));
    // Declared outside the try block so the states still exist when zip_close reads through them
    // and when their messages are collected below.
    std::vector<std::unique_ptr<FileSource>> files;
    try {
        for (const auto& member : members) add_member(archive, member, level, files, target);
    } catch (...) {
        zip_discard(archive);
        throw;
    }
    // The file contents are read, compressed and written here, so an unreadable input shows up now
    // and not in add_member. A failed close leaves the handle open, which is why it is still
    // discarded below.
    if (zip_close(archive) != 0) {
        std::string reason = libzip_message(archive);
        // A source's own message names the input file and says what went wrong with it, so it
        // replaces libzip's general one.
        for (const auto& file : files)
            if (!file->failure.empty()) reason = file->failure;
        zip_discard(archive);
        throw FileSystemError("cannot write " + path_string(target) + ": " + reason);
    }
}

}  // namespace

// Until the rename, `target` is untouched, so a failure while writing leaves an earlier archive
// there as it was.
void write_zip(const fs::path& target, const std::vector<ZipMember>& members, int level) {
    remove_stale_temporaries(target);
    const fs::path temp = temporary_sibling(target);
    try {
        if (members.empty())
            write_file(temp, std::string_view(EMPTY_ARCHIVE, sizeof EMPTY_ARCHIVE));
        else
            write_members(temp, members, level, target);
        std::error_code ec;
        fs::rename(temp, target, ec);
        if (ec)
            throw FileSystemError("cannot replace " + path_string(target) + ": " + ec.message());
    } catch (...) {
        // A failed removal is ignored so that the exception already under way is the one the
        // caller sees.
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

namespace {

// Covers symbolic links and, through the platform call, reparse points such as Windows junctions.
// Skipping both keeps the recursion from leaving the folder or going round in a loop.
bool is_linked(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_symlink(ec) || platform::has_reparse_point(entry.path());
}

// Adds a folder's files first and then descends into its subfolders, each group sorted by name.
// With prefix "p/", a file z.txt and a subfolder a holding x give "p/z.txt" and then "p/a/x".
// Folders get no member of their own, so an empty one leaves no trace. Names in `skipped` apply at
// every depth, and to folders only.
void collect_folder(const fs::path& folder, const std::string& prefix,
                    const std::vector<std::string>& skipped, std::uint32_t attributes,
                    std::vector<ZipMember>& members) {
    std::vector<std::pair<std::string, fs::path>> files, folders;
    std::error_code ec;
    // An error in opening or advancing ends the loop and is raised after it, so a partly read
    // folder is never taken for a complete one.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_linked(*it)) continue;
        std::string name = path_string(it->path().filename());
        // Kept apart from `ec` so that one entry whose type cannot be read does not end the walk.
        // Such an entry, like anything that is neither folder nor regular file, is left out.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            if (std::find(skipped.begin(), skipped.end(), name) == skipped.end())
                folders.emplace_back(name, it->path());
        } else if (it->is_regular_file(type_ec)) {
            files.emplace_back(name, it->path());
        }
    }
    if (ec) throw FileSystemError("cannot read " + path_string(folder) + ": " + ec.message());
    // Directory order varies between file systems; sorting makes the member order depend on the
    // names alone.
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (auto& [name, path] : files) members.push_back(ZipMember{prefix + name, path, attributes});
    for (auto& [name, path] : folders)
        collect_folder(path, prefix + name + "/", skipped, attributes, members);
}

}  // namespace

// `prefix` is joined to the names as it stands, so it needs its own trailing slash: "app" and "x"
// would give "appx".
std::vector<ZipMember> folder_members(const fs::path& folder, const std::string& prefix,
                                      const std::vector<std::string>& skipped_folders,
                                      std::uint32_t external_attributes) {
    std::vector<ZipMember> members;
    collect_folder(folder, prefix, skipped_folders, external_attributes, members);
    return members;
}

struct ZipReader::Impl {
    zip_t* archive = nullptr;
    fs::path path;

    // Appends the archive's latest error, so it fits only directly after a failed libzip call on
    // that archive.
    [[noreturn]] void fail(const std::string& what) const {
        throw FileSystemError(what + " in " + path_string(path) + ": " + libzip_message(archive));
    }

    // Turns an index past the end into an error naming the index and the archive, before libzip
    // sees it.
    zip_uint64_t checked(std::size_t index) const {
        if (index >= static_cast<std::size_t>(zip_get_num_entries(archive, 0)))
            throw FileSystemError("no member #" + std::to_string(index) + " in " +
                                  path_string(path));
        return index;
    }

    // Opens a member, hands each chunk of its bytes to `sink`, closes it. Data running past the
    // size the member declares is a forged or broken archive, refused before the excess is
    // handed on: libzip itself would only notice at the end, if at all.
    template <typename Sink>
    void stream(std::size_t index, Sink&& sink) const {
        zip_stat_t stat;
        // The declared size must be known, because both length checks below compare against it.
        if (zip_stat_index(archive, checked(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
            fail("cannot read member #" + std::to_string(index));
        zip_file_t* member = zip_fopen_index(archive, checked(index), 0);
        if (!member) fail("cannot open member #" + std::to_string(index));
        // Data moves in pieces of at most 65536 bytes, so memory use here does not grow with the
        // member.
        char buffer[64 * 1024];
        zip_uint64_t total = 0;
        for (;;) {
            zip_int64_t got = zip_fread(member, buffer, sizeof buffer);
            if (got < 0) {
                // Copied before the close, which frees the member that holds the text.
                std::string reason = zip_file_strerror(member);
                zip_fclose(member);
                throw FileSystemError("cannot read member #" + std::to_string(index) + " in " +
                                      path_string(path) + ": " + reason);
            }
            if (got == 0) break;
            total += static_cast<zip_uint64_t>(got);
            // Checked before the chunk is passed on. If a member declares 100 bytes and yields 60
            // and then 50, the sink gets the first 60 and the total of 110 is refused.
            if (total > stat.size) {
                zip_fclose(member);
                throw FileSystemError("member #" + std::to_string(index) + " in " +
                                      path_string(path) + " holds more than the " +
                                      std::to_string(stat.size) + " bytes it declares");
            }
            sink(buffer, static_cast<size_t>(got));
        }
        zip_fclose(member);
        // Too little data has its own exception type, so callers can tell truncation from other
        // failures. By this point the sink has already received everything there was.
        if (total < stat.size)
            throw ZipTruncatedError("member #" + std::to_string(index) + " (" + stat.name +
                                    ") in " + path_string(path) + " is truncated: it declares " +
                                    std::to_string(stat.size) + " bytes and holds " +
                                    std::to_string(total));
    }
};

// When opening fails the destructor does not run, and there is no handle to release; the code from
// zip_open is the only source for the message.
ZipReader::ZipReader(const fs::path& archive) : impl_(std::make_unique<Impl>()) {
    impl_->path = archive;
    int code = 0;
    impl_->archive = zip_open(path_string(archive).c_str(), ZIP_RDONLY, &code);
    if (!impl_->archive)
        throw FileSystemError("cannot open archive " + path_string(archive) + ": " +
                              libzip_message(code));
}

// zip_discard closes the archive without writing anything back.
ZipReader::~ZipReader() {
    if (impl_ && impl_->archive) zip_discard(impl_->archive);
}

std::size_t ZipReader::size() const {
    return static_cast<std::size_t>(zip_get_num_entries(impl_->archive, 0));
}

// Positions in the result equal member indexes, so they can be passed to info, read and
// extract_to. Names that occur twice are listed twice.
std::vector<std::string> ZipReader::names() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < size(); ++i) names.push_back(info(i).name);
    return names;
}

ZipEntryInfo ZipReader::info(std::size_t index) const {
    zip_uint64_t at = impl_->checked(index);
    zip_stat_t stat;
    if (zip_stat_index(impl_->archive, at, 0, &stat) != 0)
        impl_->fail("cannot read member #" + std::to_string(index));
    ZipEntryInfo info;
    info.name = stat.name;
    info.size = stat.size;
    info.compressed_size = stat.comp_size;
    info.compression_method = stat.comp_method;
    if (zip_file_get_external_attributes(impl_->archive, at, 0, &info.host_system,
                                         &info.external_attributes) != 0)
        impl_->fail("cannot read member #" + std::to_string(index));
    // Extra fields can sit in the local header, the central directory or both, and the two are
    // added up: one field present in both places counts as 2.
    zip_int16_t local = zip_file_extra_fields_count(impl_->archive, at, ZIP_FL_LOCAL);
    zip_int16_t central = zip_file_extra_fields_count(impl_->archive, at, ZIP_FL_CENTRAL);
    if (local < 0 || central < 0) impl_->fail("cannot read member #" + std::to_string(index));
    info.extra_fields = local + central;
    return info;
}

// Holds the whole member in memory. A member that is too long or too short throws, so no partial
// content is returned.
std::string ZipReader::read(std::size_t index) const {
    std::string bytes;
    impl_->stream(index, [&](const char* data, size_t size) { bytes.append(data, size); });
    return bytes;
}

// The name must match in full and in case; a missing one throws.
std::string ZipReader::read(const std::string& name) const {
    zip_int64_t index = zip_name_locate(impl_->archive, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) throw FileSystemError("no member " + name + " in " + path_string(impl_->path));
    return read(static_cast<std::size_t>(index));
}

// Opening empties an existing file at `target`, and any failure after that removes it, so a failed
// extraction leaves neither the old content nor a partial file.
void ZipReader::extract_to(std::size_t index, const fs::path& target) const {
    std::FILE* out = platform::open_file(target, "wb");
    if (!out)
        throw FileSystemError("cannot write " + path_string(target) + ": " +
                              std::generic_category().message(errno));
    try {
        impl_->stream(index, [&](const char* data, size_t size) {
            if (std::fwrite(data, 1, size, out) != size)
                throw FileSystemError("cannot write " + path_string(target) + ": " +
                                      std::generic_category().message(errno));
        });
        // Buffered bytes may reach the disk only now, so a full disk can first show here; ignoring
        // the result could pass off a cut file as complete.
        if (std::fclose(out) != 0) {
            // The stream is gone even when fclose fails, and clearing the pointer keeps the
            // handler below from closing it again.
            out = nullptr;
            throw FileSystemError("cannot write " + path_string(target) + ": " +
                                  std::generic_category().message(errno));
        }
    } catch (...) {
        // Closed before the removal because Windows does not normally delete a file that is still
        // open.
        if (out) std::fclose(out);
        std::error_code ignored;
        fs::remove(target, ignored);
        throw;
    }
}

// The reader is a temporary, so the archive is closed again by the time the caller has the names.
std::vector<std::string> zip_member_names(const fs::path& archive) {
    return ZipReader(archive).names();
}

}  // namespace tilvo
