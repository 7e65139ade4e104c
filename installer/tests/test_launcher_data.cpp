/*
 * Exercises how an executable carries a ZIP archive and a trailer after its own bytes, and how
 * installer sources are read back out of it. write_carrying_executable joins launcher and members,
 * read_carried_trailer locates the archive, and CarriedArchive reads its directory and members.
 * CarriedSource stages a product and host pair into a temporary folder, from which deploy_spec
 * fills the destination. Many tests share the Carrier fixture, while helpers patch ZIP and PE
 * fields at fixed offsets to imitate damage, deception or signing. The later tests use a small
 * synthetic PE header, because window mode and signatures depend on its fields.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "carried_archive.hpp"
#include "carried_source.hpp"
#include "deploy.hpp"
#include "digest.hpp"
#include "errors.hpp"
#include "launcher_data.hpp"
#include "pe_image.hpp"
#include "platform.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write;

// This is a script and not a PE image, so tests built on it take the path without a subsystem or
// security directory. Tests that need those fields start from pe_header instead.
const std::string LAUNCHER_BYTES = "#!/bin/sh\necho launcher\n";
// The trailing slash lets member names be joined on directly. Its length also serves as an index:
// the character at BUNDLE.size() in a name is the first one below this folder.
const std::string BUNDLE = "dist/tpf/harmony/tilvoPuppetForge/";

// Stored bytes lie unchanged in the executable, so tests can search for them there and deployment
// can copy them straight from it.
ZipMember stored(std::string name, std::string bytes) {
    ZipMember member{std::move(name), std::move(bytes)};
    member.compression = ZipCompression::stored;
    return member;
}

// Leaves the compression at ZipMember's default, which the directory then reports as not stored.
ZipMember deflated(std::string name, std::string bytes) {
    return ZipMember{std::move(name), std::move(bytes)};
}

// Covers the shapes staging must tell apart: a member outside dist, a large stored one, a deflated
// one, an empty one, a file beside the bundle folder and a second product. Counts and listings in
// the tests depend on this set, so adding a member under dist/tpf changes the expected 5 in
// below("dist/tpf") and the staged listing.
std::vector<ZipMember> sample_members() {
    return {stored("installer/assets/tilvo_tools_icon.png", "icon bytes"),
            stored(BUNDLE + "_tpf_version.txt", "1.2.3\n"),
            stored(BUNDLE + "core/big.bin", std::string(300000, 'b')),
            deflated(BUNDLE + "core/packed.py", std::string(5000, 'p')),
            stored(BUNDLE + "empty.txt", ""),
            stored("dist/tpf/harmony/Loose.js", "loose"),
            stored("dist/tsf/maya/tsf.mod", "mod")};
}

// A launcher frozen with members, the temporary folder its sources stage into, and the folder a
// hostile member would reach.
struct Carrier {
    // Must stay the first field: the paths below are initialised from it in declaration order.
    TempDir dir;
    fs::path launcher = dir / "launcher";
    fs::path frozen = dir / "frozen";
    fs::path temp = dir / "tmp";

    // The launcher must be on disk with its permissions set before freezing, since a test expects
    // the frozen file to have the same ones.
    explicit Carrier(const std::vector<ZipMember>& members = sample_members()) {
        write(launcher, LAUNCHER_BYTES);
        fs::permissions(launcher, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(temp);
        write_carrying_executable(launcher, members, frozen);
    }
    // Reads the trailer afresh on each call, so an archive taken after a rewrite sees the new
    // digest. The file must hold a trailer, because the optional is dereferenced unchecked; damage
    // that changes the length surfaces here as CarriedDataError.
    CarriedArchive archive() const { return CarriedArchive(frozen, *read_carried_trailer(frozen)); }
    // A path below a regular file, so nothing can exist there on disk. It names where the carried
    // data seems to lie, and an accidental read from it would fail.
    fs::path place() const { return frozen / "dist"; }
    std::vector<std::string> in_temp() const { return test_support::list_files(temp); }
    // Counts direct children, so an empty staging folder left behind is noticed too, which a
    // listing of files would not show.
    std::size_t entries_in_temp() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(temp), fs::directory_iterator()));
    }

    // Rewrites the carried archive's bytes and gives the trailer their new SHA-256, as a
    // launcher made to deceive would have it.
    void rewrite(const std::function<void(std::string& archive)>& change) const {
        // The frozen file here is unsigned, so the trailer ends the file and its last 32 bytes are
        // the digest. The change must keep the archive's length, because the length and offset in
        // the trailer are not updated.
        std::string bytes = read_file(frozen);
        const CarriedTrailer trailer = *read_carried_trailer(frozen);
        std::string archive = bytes.substr(trailer.offset, trailer.length);
        change(archive);
        bytes.replace(trailer.offset, trailer.length, archive);
        // Without the new digest each altered archive would fail as a SHA-256 mismatch, and the
        // checks on its structure would not be reached.
        bytes.replace(bytes.size() - 32, 32, sha256(archive));
        write(frozen, bytes);
    }
};

// Starts with the highest byte and shifts it up: 80 1A 06 00 gives 0x00061A80, which is 400000.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the value.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// Overwrites four bytes in place, lowest first, so the string keeps its length and later offsets
// stay valid.
void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The offset of the directory entry of `name` in an archive.
std::size_t central_entry(const std::string& archive, const std::string& name) {
    // The end record is the last 22 bytes when the archive has no comment, and its field at 16 is
    // the directory's offset. Searching from there skips the copy of the name in the local header.
    const std::size_t directory = le32(archive, archive.size() - 22 + 16);
    const std::size_t at = archive.find(name, directory);
    EXPECT_NE(at, std::string::npos) << name;
    // The name follows the 46 fixed bytes of a directory entry, so stepping back over them gives
    // the entry's start. The search takes the first match, so the name must not occur inside an
    // earlier entry's name.
    return at - 46;
}

// The offset of the local header of `name` in an archive.
std::size_t local_header(const std::string& archive, const std::string& name) {
    // Field 42 of a directory entry holds the local header's offset from the start of the archive,
    // not of the executable.
    return le32(archive, central_entry(archive, name) + 42);
}

TEST(CarriedData, ReadsTheDirectoryAndMembersWhereTheyLie) {
    Carrier carrier;
    const std::string bytes = read_file(carrier.frozen);
    EXPECT_TRUE(bytes.starts_with(LAUNCHER_BYTES));  // still the same program
    if (test_support::has_permission_bits()) {
        EXPECT_EQ(fs::status(carrier.frozen).permissions(), fs::perms::owner_all);
    }
    const CarriedArchive archive = carrier.archive();
    std::vector<std::string> names;
    for (const CarriedMember& member : archive.members()) names.emplace_back(member.name);
    std::vector<std::string> expected;
    for (const ZipMember& member : sample_members()) expected.push_back(member.name);
    EXPECT_EQ(names, expected);  // archive order: assets first, as written

    ASSERT_TRUE(archive.find(BUNDLE + "core/packed.py"));
    EXPECT_FALSE(archive.find(BUNDLE + "core/packed.py")->stored);
    EXPECT_EQ(archive.read(*archive.find(BUNDLE + "core/packed.py")), std::string(5000, 'p'));
    EXPECT_EQ(archive.read(*archive.find("installer/assets/tilvo_tools_icon.png")), "icon bytes");
    // Folders are not members: find gives nothing for one, and has_folder derives it from the
    // names below it. Matching is by whole path parts, so "dis" is no folder although "dist"
    // begins with it, and a file such as core/big.bin is not one either.
    EXPECT_FALSE(archive.find(BUNDLE + "core"));
    EXPECT_TRUE(archive.has_folder(BUNDLE + "core"));
    EXPECT_TRUE(archive.has_folder("dist"));
    EXPECT_FALSE(archive.has_folder("dis"));
    EXPECT_FALSE(archive.has_folder(BUNDLE + "core/big.bin"));
    // The five are the version file, big.bin, packed.py, empty.txt and Loose.js; the icon and the
    // tsf member lie elsewhere.
    EXPECT_EQ(archive.below("dist/tpf").size(), 5u);
    EXPECT_NO_THROW(archive.verify());
    EXPECT_EQ(carrier.entries_in_temp(), 0u);  // reading writes nothing
}

TEST(CarriedData, PlainExecutableCarriesNothing) {
    Carrier carrier;
    // Having no trailer is an ordinary answer, an empty optional, while a trailer that does not
    // fit its file throws CarriedDataError.
    EXPECT_FALSE(read_carried_trailer(carrier.launcher));
}

TEST(CarriedData, SnapshotAnswersTheListingAndTheSelfCheck) {
    Carrier carrier;
    const CarriedArchive archive = carrier.archive();
    // The snapshot takes paths relative to dist, so "tpf/harmony" here is "dist/tpf/harmony" in
    // the archive.
    const CarriedSnapshot snapshot(archive, carrier.place());
    EXPECT_EQ(snapshot.place(), path_string(carrier.place()));
    EXPECT_TRUE(snapshot.exists());
    EXPECT_TRUE(snapshot.has_folder("tpf/harmony/tilvoPuppetForge"));
    EXPECT_TRUE(snapshot.has_folder("tsf/maya"));
    EXPECT_FALSE(snapshot.has_folder("tsf/harmony"));
    // The member holds "1.2.3\n", so the line end must be dropped from the version.
    EXPECT_EQ(bundled_version("tpf", snapshot), "1.2.3");

    // An archive can be whole and still hold nothing under dist; the snapshot then reports that it
    // does not exist.
    Carrier thin({stored("installer/assets/tilvo_tools_icon.png", "icon")});
    const CarriedArchive thin_archive = thin.archive();
    EXPECT_FALSE(CarriedSnapshot(thin_archive, thin.place()).exists());
}

// The bytes of a stored member reach the destination from the executable itself: the staging
// folder holds only placeholders of the right size.
TEST(CarriedSource, StagesPlaceholdersThatDeploymentFillsFromTheExecutable) {
    Carrier carrier;
    const CarriedArchive archive = carrier.archive();
    CarriedSource source(archive, carrier.place(), carrier.temp);
    EXPECT_EQ(source.kind(), SOURCE_BUNDLED);
    EXPECT_EQ(source.version("tpf"), "1.2.3");
    EXPECT_TRUE(source.available("tpf", "harmony"));

    const fs::path staged = source.stage("tpf", "harmony");
    EXPECT_EQ(staged.parent_path(), carrier.temp);
    EXPECT_TRUE(path_string(staged.filename()).starts_with(CARRIED_STAGING_PREFIX));
    EXPECT_EQ(test_support::list_files(staged),
              (std::vector<std::string>{
                  "Loose.js", "tilvoPuppetForge/_tpf_version.txt", "tilvoPuppetForge/core/big.bin",
                  "tilvoPuppetForge/core/packed.py", "tilvoPuppetForge/empty.txt"}));
    const fs::path big = staged / "tilvoPuppetForge/core/big.bin";
    EXPECT_EQ(fs::file_size(big), 300000u);
    // The size is right but every byte is zero, so copying the staged file by itself would deploy
    // blank content. The range recorded for its path says where the real bytes are.
    EXPECT_EQ(read_file(big), std::string(300000, '\0'));  // nothing of it written
    EXPECT_TRUE(staged_range(big));
    // A deflated member does not lie unpacked in the executable, so staging has to write its real
    // content.
    EXPECT_EQ(read_file(staged / "tilvoPuppetForge/core/packed.py"), std::string(5000, 'p'));

    TempDir dest;
    // Deployment is given the staged folder and no archive, so it must run before cleanup, while
    // the recorded ranges still stand.
    deploy_spec(&*products::payload("tpf", "harmony"), staged, dest.path());
    EXPECT_EQ(read_file(dest / "tilvoPuppetForge/core/big.bin"), std::string(300000, 'b'));
    EXPECT_EQ(read_file(dest / "tilvoPuppetForge/core/packed.py"), std::string(5000, 'p'));
    EXPECT_EQ(read_file(dest / "tilvoPuppetForge/_tpf_version.txt"), "1.2.3\n");
    EXPECT_EQ(read_file(dest / "tilvoPuppetForge/empty.txt"), "");

    source.cleanup();
    EXPECT_FALSE(fs::exists(staged));
    // The range is forgotten together with the folder, so the path no longer leads to bytes in the
    // executable.
    EXPECT_FALSE(staged_range(big));
    EXPECT_EQ(carrier.entries_in_temp(), 0u);
}

// A name written twice (one of them not yet normal) is the later member's, as extraction would
// leave it, for a lookup and for staging alike.
TEST(CarriedSource, LaterMemberOfANameWins) {
    // The second name reduces to the first: "./core/../twice.txt" drops "." and then "core/..",
    // which leaves "twice.txt". The third member shows that a neighbour is unaffected by the
    // clash.
    Carrier carrier({stored(BUNDLE + "twice.txt", "first"),
                     stored(BUNDLE + "./core/../twice.txt", "second"),
                     stored(BUNDLE + "once.txt", "only")});
    const CarriedArchive archive = carrier.archive();
    ASSERT_TRUE(archive.find(BUNDLE + "twice.txt"));
    EXPECT_EQ(archive.read(*archive.find(BUNDLE + "twice.txt")), "second");
    CarriedSource source(archive, carrier.place(), carrier.temp);
    TempDir dest;
    deploy_spec(&*products::payload("tpf", "harmony"), source.stage("tpf", "harmony"), dest.path());
    EXPECT_EQ(read_file(dest / "tilvoPuppetForge/twice.txt"), "second");
    EXPECT_EQ(read_file(dest / "tilvoPuppetForge/once.txt"), "only");
}

TEST(CarriedSource, PairNotCarriedIsLeftToDeploymentToReport) {
    Carrier carrier;
    const CarriedArchive archive = carrier.archive();
    CarriedSource source(archive, carrier.place(), carrier.temp);
    // No exception is raised for a pair the archive lacks: stage returns the path where it would
    // have been, which does not exist, and creates no folder. A product name that climbs out of
    // its folder is refused as InvalidRequest instead.
    EXPECT_EQ(source.stage("tsf", "harmony"), carrier.place() / "tsf" / "harmony");
    EXPECT_EQ(carrier.entries_in_temp(), 0u);
    EXPECT_THROW(source.stage("../tpf", "harmony"), InvalidRequest);
}

TEST(CarriedSource, DestructionRemovesItsStaging) {
    Carrier carrier;
    const CarriedArchive archive = carrier.archive();
    {
        // The inner scope ends the source's life while the carrier is still there to be inspected.
        // Two stagings make two separate folders, and the destructor must remove both without a
        // call to cleanup.
        CarriedSource source(archive, carrier.place(), carrier.temp);
        source.stage("tpf", "harmony");
        source.stage("tsf", "maya");
        EXPECT_EQ(carrier.entries_in_temp(), 2u);
    }
    EXPECT_EQ(carrier.entries_in_temp(), 0u);
}

// Each damage leaves a trailer in place, so the launcher knows it should carry data.
TEST(CarriedData, MissingOrAddedBytesAreFoundFromTheTrailerAlone) {
    struct Case {
        std::string name;
        std::function<void(std::string& bytes)> damage;
    };
    // Both changes alter the distance between the launcher and the trailer but leave the trailer's
    // own bytes alone, the first by 30 bytes fewer and the second by 2 more. The mismatch shows
    // without hashing the archive, and both directions give the same message.
    const std::vector<Case> cases = {
        {"bytes cut out of the archive",
         [](std::string& bytes) { bytes.erase(LAUNCHER_BYTES.size() + 10, 30); }},
        {"bytes added before the trailer",
         [](std::string& bytes) { bytes.insert(bytes.size() - CARRIED_TRAILER_SIZE, "xx"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Carrier carrier;
        std::string bytes = read_file(carrier.frozen);
        c.damage(bytes);
        write(carrier.frozen, bytes);
        // Caught by hand because the message matters as well as the type; ADD_FAILURE reports the
        // case in which nothing was thrown.
        try {
            read_carried_trailer(carrier.frozen);
            ADD_FAILURE() << "damaged data accepted";
        } catch (const CarriedDataError& error) {
            EXPECT_NE(std::string(error.what()).find("archive truncated"), std::string::npos)
                << error.what();
        }
    }
}

TEST(CarriedSource, DamagedBytesAreFoundBeforeAnythingIsStaged) {
    Carrier carrier;
    std::string bytes = read_file(carrier.frozen);
    const CarriedTrailer trailer = *read_carried_trailer(carrier.frozen);
    // The run of 100 letters b occurs in big.bin's stored content, and find gives a position
    // relative to the archive, so the offset is added back. Flipping one bit keeps every length,
    // so the trailer and directory still read well and the digest alone can tell.
    bytes[trailer.offset + bytes.substr(trailer.offset).find(std::string(100, 'b'))] ^= 0x01;
    write(carrier.frozen, bytes);
    const CarriedArchive archive = carrier.archive();
    EXPECT_NO_THROW(archive.members());  // the directory is whole
    CarriedSource source(archive, carrier.place(), carrier.temp);
    // The second attempt shows that a failed check is not remembered as done: staging must refuse
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            source.stage("tpf", "harmony");
            ADD_FAILURE() << "damaged data staged";
        } catch (const CarriedDataError& error) {
            EXPECT_NE(std::string(error.what()).find("SHA-256 mismatch"), std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(carrier.entries_in_temp(), 0u);
}

// Archives whose digest matches but that were made to reach outside their place: each is
// refused by the directory or by staging, and nothing is written anywhere.
TEST(CarriedSource, HostileArchiveIsRefusedBeforeAnythingIsWritten) {
    const std::string big = BUNDLE + "core/big.bin";
    const std::string packed = BUNDLE + "core/packed.py";
    struct Case {
        std::string name;
        std::vector<ZipMember> members;
        std::function<void(std::string& archive)> change;
        std::string message;
    };
    // Cases with an empty change are hostile through their member names, while the others patch
    // sample_members after freezing. The climbing name has three folders and four "..", so it ends
    // one level above the root. In the clash of file and folder, "." (0x2E) sorts before "/"
    // (0x2F), which puts core.txt between core and core/inside.txt, so comparing sorted neighbours
    // alone would miss it.
    const std::vector<Case> cases = {
        {"a name climbing out of its folder",
         {stored(BUNDLE + "a.txt", "a"), stored("dist/tpf/harmony/../../../../escaped.txt", "out")},
         {},
         "unsafe member name"},
        {"an absolute name", {stored("/escaped.txt", "out")}, {}, "unsafe member name"},
        {"a file where another member needs a folder",
         // "core.txt" sorts between the file and what needs the folder.
         {stored(BUNDLE + "core", "a file"), stored(BUNDLE + "core.txt", "beside it"),
          stored(BUNDLE + "core/inside.txt", "under it")},
         {},
         "is a file where another member needs a folder"},
        {"a member whose header lies past the directory", sample_members(),
         [&](std::string& archive) {
             // Ten bytes before the end lies inside the 22-byte end record, where no local header
             // can start.
             put_le32(archive, central_entry(archive, big) + 42,
                      static_cast<std::uint32_t>(archive.size() - 10));
         },
         "lies outside its place"},
        {"a member running into the next one", sample_members(),
         [&](std::string& archive) {
             // Both sizes are raised from 300000 to 400000 so that they agree with each other.
             // Raising the size alone is the next case and gives a different message.
             const std::size_t entry = central_entry(archive, big);
             put_le32(archive, entry + 20, 400000);  // packed size
             put_le32(archive, entry + 24, 400000);  // size
         },
         "lies outside its place"},
        {"a stored member declaring more than it holds", sample_members(),
         [&](std::string& archive) { put_le32(archive, central_entry(archive, big) + 24, 400000); },
         "declares 400000 bytes and holds 300000"},
        {"a deflated member unpacking to more than it declares", sample_members(),
         [&](std::string& archive) {
             // The size is changed in the directory and in the local header (field 22), or the two
             // would disagree and that check would answer first. The 5000 bytes then unpack past
             // the declared 100, which must stop the unpacking.
             put_le32(archive, central_entry(archive, packed) + 24, 100);
             put_le32(archive, local_header(archive, packed) + 22, 100);
         },
         "holds more than the 100 bytes it declares"},
        {"a local header naming another file", sample_members(),
         [&](std::string& archive) {
             // The name starts 30 bytes into the local header, so this turns "core/big.bin" below
             // the bundle into "Xore/big.bin" there, while the directory keeps the right name.
             archive[local_header(archive, big) + 30 + BUNDLE.size()] = 'X';
         },
         "disagrees with the directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Carrier carrier(c.members);
        if (c.change) carrier.rewrite(c.change);
        // Stands outside the try because creating the archive must succeed even for a hostile
        // directory: refusal is expected from the source or from staging.
        const CarriedArchive archive = carrier.archive();
        try {
            CarriedSource source(archive, carrier.place(), carrier.temp);
            source.stage("tpf", "harmony");
            ADD_FAILURE() << "hostile archive staged";
        } catch (const CarriedDataError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        EXPECT_EQ(carrier.entries_in_temp(), 0u);
        // The carrier's folder is the parent of the temporary one, so a file that climbed out of
        // temp would show here.
        EXPECT_FALSE(fs::exists(carrier.dir / "escaped.txt"));
    }
}

// The directory is read once: its failure comes back from every later call, whichever asks.
TEST(CarriedData, DirectoryFailureIsThrownAgainOnEveryCall) {
    Carrier carrier({stored("/escaped.txt", "out")});
    const CarriedArchive archive = carrier.archive();
    for (int call = 0; call < 3; ++call) {
        try {
            // The first two calls use members and the third uses find. The lookup must throw as
            // well: an empty answer would pass an unreadable directory off as one that lacks the
            // name.
            call == 2 ? (void)archive.find("escaped.txt") : (void)archive.members();
            ADD_FAILURE() << "call " << call << " read a hostile directory";
        } catch (const CarriedDataError& error) {
            EXPECT_NE(std::string(error.what()).find("unsafe member name"), std::string::npos)
                << error.what();
        }
    }
}

TEST(CarriedData, WriterRefusesMoreMembersThanTheLauncherReads) {
    TempDir dir;
    write(dir / "launcher", LAUNCHER_BYTES);
    std::vector<ZipMember> members;
    // Makes 65535 members. The ZIP end record counts entries in 16 bits, and 0xFFFF there is the
    // marker for ZIP64, so 65534 is the most a plain archive can state.
    for (int i = 0; i < 0xFFFF; ++i) members.push_back(stored(std::to_string(i), ""));
    EXPECT_THROW(write_carrying_executable(dir / "launcher", members, dir / "frozen"),
                 InvalidRequest);
    // Refusal must leave no frozen file behind, not even a partial one.
    EXPECT_EQ(test_support::list_files(dir.path()), std::vector<std::string>{"launcher"});
}

// What a killed launcher leaves is removed by the next start; what a live one uses, and
// anything not ours, stays.
TEST(CarriedData, LeftoversOfKilledLaunchersAreRemoved) {
    TempDir temp;
    // An hour beyond a day, so the age is clearly past the limit however long the test runs.
    const auto day_old = fs::file_time_type::clock::now() - std::chrono::hours(25);
    const std::string own_pid = std::to_string(platform::current_process_id());
    const std::string dead_pid = std::to_string(test_support::ended_process_id());
    const std::string live_pid = std::to_string(test_support::other_running_process_id());
    struct Case {
        std::string name;
        bool folder;
        bool old;
        bool removed;
    };
    // For a carried folder, a dead process id is enough for removal, a live one needs a day's age,
    // and the running process's own is kept even when old. A tilvo_launcher_ folder has no process
    // id, so age decides, and its name must have the expected form. A plain file is kept even
    // under a dead process's name.
    const std::vector<Case> cases = {
        {"tilvo_carried_" + dead_pid + "_0a1b2c3d", true, false, true},
        {"tilvo_carried_" + own_pid + "_0a1b2c3d", true, true, false},
        {"tilvo_carried_" + live_pid + "_0a1b2c3d", true, false, false},
        {"tilvo_carried_" + live_pid + "_0a1b2c3e", true, true, true},  // live, but a day old
        {"tilvo_carried_" + dead_pid + "_file", false, false, false},
        {"tilvo_launcher_0123456789ab", true, true, true},
        {"tilvo_launcher_0123456789ac", true, false, false},
        {"tilvo_launcher_notours", true, true, false},
        {"someone_else_0a1b2c3d", true, true, false},
    };
    for (const Case& c : cases) {
        const fs::path path = temp / c.name;
        if (c.folder) {
            fs::create_directories(path / "inside");
            write(path / "inside" / "file", "x");
        } else {
            write(path, "x");
        }
        // Through the platform layer: the library cannot set a folder's time on Windows.
        if (c.old) {
            // Set after the contents are written, because creating something inside a folder
            // renews the folder's own time. A false result means success.
            ASSERT_FALSE(platform::set_modification_time(path, day_old)) << c.name;
        }
    }
    if (test_support::can_make_links()) {
        TempDir target;
        write(target / "kept", "x");
        // The link bears a dead process's name, so only its being a link protects it. Following it
        // would delete files in a folder that belongs to someone else.
        fs::create_directory_symlink(target.path(), temp / ("tilvo_carried_" + dead_pid + "_link"));
        remove_stale_carried(temp.path());
        EXPECT_TRUE(fs::exists(target / "kept"));
        EXPECT_TRUE(fs::is_symlink(temp / ("tilvo_carried_" + dead_pid + "_link")));
    } else {
        remove_stale_carried(temp.path());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(temp / c.name), !c.removed);
    }
}

// A minimal 64-bit Windows executable header: "MZ", the offset of "PE\0\0" at 0x3C, the optional
// header's magic 24 bytes after it, its subsystem field 68 bytes further, and 16 data directories.
constexpr std::size_t PE_AT = 0x80;
// With PE_AT at 0x80 this is 0x98: 4 bytes of signature and 20 of file header come first.
constexpr std::size_t OPTIONAL_AT = PE_AT + 24;
// Data directories start 112 bytes into a 64-bit optional header and take 8 bytes each, so entry
// 4, the security directory, is at 0x98 + 112 + 32 = 0x128. It holds the certificate table's file
// offset and then its size.
constexpr std::size_t SECURITY_ENTRY_AT = OPTIONAL_AT + 112 + 4 * 8;

std::string pe_header(std::uint8_t subsystem) {
    // All other fields stay zero, including the security directory, so the header reads as
    // unsigned.
    std::string bytes(0x200, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[0x3C] = static_cast<char>(PE_AT);
    // The length is given explicitly because a plain literal would end at its first zero byte.
    bytes.replace(PE_AT, 4, std::string("PE\0\0", 4));
    // These two bytes are the magic 0x20B in little-endian order, which marks the 64-bit layout
    // that the offsets above rely on.
    bytes[OPTIONAL_AT] = 0x0b;
    bytes[OPTIONAL_AT + 1] = 0x02;
    bytes[OPTIONAL_AT + 68] = static_cast<char>(subsystem);
    bytes[OPTIONAL_AT + 108] = 16;
    return bytes;
}

TEST(CarriedData, WindowModeSetsTheWindowsSubsystemOnly) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string launcher;
        LauncherWindow window;
        std::string expected_head;
    };
    // In the PE format subsystem 2 is windowed and 3 is console, and the writer switches between
    // those two. Any other value, here 9, stays as it is even when a window mode is asked for, and
    // so does a launcher that is no PE image.
    const std::vector<Case> cases = {
        {"console to windowed", pe_header(3), LauncherWindow::windowed, pe_header(2)},
        {"windowed to console", pe_header(2), LauncherWindow::console, pe_header(3)},
        {"other subsystem kept", pe_header(9), LauncherWindow::windowed, pe_header(9)},
        {"not a Windows executable", LAUNCHER_BYTES, LauncherWindow::windowed, LAUNCHER_BYTES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(dir / "launcher", c.launcher);
        write_carrying_executable(dir / "launcher", {}, dir / "frozen", c.window);
        // Comparing the whole 0x200-byte header, not just the subsystem field, shows that no other
        // byte of it moved.
        EXPECT_EQ(read_file(dir / "frozen").substr(0, c.expected_head.size()), c.expected_head);
    }
}

}  // namespace
}  // namespace tilvo

namespace tilvo {
namespace {

// What a signer does to a frozen executable: the certificate table appended at the end (the
// file's length is already a multiple of 8, so no padding comes first) and named by the security
// directory. `table` stands for the signature.
void sign_in_place(const fs::path& frozen, const std::string& table) {
    std::string bytes = read_file(frozen);
    ASSERT_EQ(bytes.size() % CARRIED_ALIGNMENT, 0u);
    // The size is taken before the table is appended, so it is the offset where the table will
    // begin. A 520-byte file with a 16-byte table gets offset 520 and size 16, and grows to 536.
    put_le32(bytes, SECURITY_ENTRY_AT, static_cast<std::uint32_t>(bytes.size()));
    put_le32(bytes, SECURITY_ENTRY_AT + 4, static_cast<std::uint32_t>(table.size()));
    write(frozen, bytes + table);
}

// Signing leaves the carried data readable, and nothing after the signed bytes is ever taken for
// it: an archive and a trailer injected into the certificate table (which a signature does not
// cover) are not read, and a table said to lie past the end is damage.
TEST(CarriedData, OnlyTheBytesASignatureCoversAreRead) {
    TempDir dir;
    write(dir / "launcher", pe_header(3) + "program");
    const std::vector<ZipMember> own = {stored("dist/tpf/harmony/Own.js", "own")};
    write_carrying_executable(dir / "launcher", own, dir / "frozen");
    const CarriedTrailer before = *read_carried_trailer(dir / "frozen");
    write_carrying_executable(dir / "launcher", {stored("dist/tpf/harmony/Evil.js", "evil")},
                              dir / "evil");
    // Both files come from the same launcher, so their archives start at the same offset and this
    // cut takes the other archive whole, with its trailer.
    const std::string injected = read_file(dir / "evil").substr(before.offset);

    // The injected trailer now ends the file, so a reader that looked at the last bytes would find
    // Evil.js. The right one looks just before the certificate table.
    sign_in_place(dir / "frozen", std::string(24, 's') + injected);
    const std::optional<CarriedTrailer> after = read_carried_trailer(dir / "frozen");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->offset, before.offset);
    EXPECT_EQ(after->sha256, before.sha256);
    const CarriedArchive archive(dir / "frozen", *after);
    ASSERT_EQ(archive.members().size(), 1u);
    EXPECT_EQ(archive.members()[0].name, "dist/tpf/harmony/Own.js");
    EXPECT_NO_THROW(archive.verify());

    std::string bytes = read_file(dir / "frozen");
    // Moves the table's stated start 8 bytes past the end of the file. This must throw and not
    // return an empty optional, which would mean a launcher that carries nothing.
    put_le32(bytes, SECURITY_ENTRY_AT, static_cast<std::uint32_t>(bytes.size() + 8));
    write(dir / "frozen", bytes);
    EXPECT_THROW(read_carried_trailer(dir / "frozen"), CarriedDataError);
}

// Freezing a launcher that was signed already would leave its data after a signature that covers
// none of it: the old signature goes, and the frozen file reads as unsigned.
TEST(CarriedData, FreezingDropsASignatureTheLauncherHadAlready) {
    TempDir dir;
    // Eight bytes of program make the launcher 0x200 + 8 = 520 bytes, a multiple of 8, as
    // sign_in_place requires.
    write(dir / "launcher", pe_header(3) + "program!");
    sign_in_place(dir / "launcher", std::string(16, 's'));
    const std::vector<ZipMember> own = {stored("dist/tpf/harmony/Own.js", "own")};
    write_carrying_executable(dir / "launcher", own, dir / "frozen");
    const std::string bytes = read_file(dir / "frozen");
    // The header equals the unsigned one again, so the security directory was zeroed as well as
    // the table removed. An entry left behind would point into the carried data.
    EXPECT_EQ(bytes.substr(0, 0x200 + 8), pe_header(3) + "program!");
    EXPECT_EQ(read_pe_layout(bytes)->certificate_offset, 0u);
    const std::optional<CarriedTrailer> trailer = read_carried_trailer(dir / "frozen");
    ASSERT_TRUE(trailer);
    EXPECT_EQ(CarriedArchive(dir / "frozen", *trailer).members().size(), 1u);
}

TEST(CarriedData, FrozenLengthIsAMultipleOfTheSignersBoundary) {
    TempDir dir;
    // Launcher lengths run upwards from 0x200 one byte at a time, and the member grows by three
    // bytes a round, from an empty one at first, so the padding needed differs between rounds.
    for (std::size_t extra = 0; extra < CARRIED_ALIGNMENT; ++extra) {
        SCOPED_TRACE(extra);
        write(dir / "launcher", pe_header(3) + std::string(extra, 'x'));
        write_carrying_executable(dir / "launcher", {stored("a", std::string(extra * 3, 'a'))},
                                  dir / "frozen");
        EXPECT_EQ(fs::file_size(dir / "frozen") % CARRIED_ALIGNMENT, 0u);
        // The launcher's bytes stay unchanged at the front, so padding has to come after them, and
        // the trailer must still be found.
        EXPECT_EQ(read_file(dir / "frozen").substr(0, 0x200 + extra),
                  pe_header(3) + std::string(extra, 'x'));
        EXPECT_TRUE(read_carried_trailer(dir / "frozen"));
    }
}

}  // namespace
}  // namespace tilvo
