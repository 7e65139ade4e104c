/*
 * Checks read_pe_layout and signed_end against images built in memory, so no real executable is
 * needed. headers() writes a minimal image through put_le, and the tests vary or damage it. The
 * layout read from the image then goes to signed_end with a file size, and an unreadable layout
 * goes there too.
 */
#include <gtest/gtest.h>

#include "pe_image.hpp"

namespace tilvo {
namespace {

// Overwrites `width` bytes from `at`, lowest byte first: 0x20b with width 2 becomes 0b 02. The
// string must already be long enough, as nothing here grows it.
void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Headers with the PE signature at 0x80, the optional header's magic, and `directories` data
// directories whose certificate table entry (the fifth) names 0x1000 and 0x200 when present.
std::string headers(std::uint16_t magic, std::uint32_t directories = 16) {
    std::string bytes(0x400, '\0');
    bytes.replace(0, 2, "MZ");
    put_le(bytes, 0x3C, 0x80, 4);
    bytes.replace(0x80, 4, std::string("PE\0\0", 4));
    // The 4-byte signature and the 20-byte COFF header come first, so this is 0x98, the base of
    // the offsets expected below.
    const std::size_t optional = 0x80 + 24;
    put_le(bytes, optional, magic, 2);
    const std::size_t count = optional + (magic == 0x20b ? 108 : 92);
    put_le(bytes, count, directories, 4);
    if (directories > 4) {
        // Entries take 8 bytes and follow the 4-byte count, so the fifth starts 4 * 8 = 32 bytes
        // in.
        put_le(bytes, count + 4 + 32, 0x1000, 4);
        put_le(bytes, count + 4 + 36, 0x200, 4);
    }
    return bytes;
}

TEST(PeImage, FindsTheFieldsInBothOptionalHeaders) {
    struct Case {
        const char* name;
        std::uint16_t magic;
        std::uint64_t security_entry;
    };
    for (const Case& c :
         {Case{"PE32+", 0x20b, 0x98 + 112 + 32}, Case{"PE32", 0x10b, 0x98 + 96 + 32}}) {
        SCOPED_TRACE(c.name);
        const std::optional<PeLayout> layout = read_pe_layout(headers(c.magic));
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->pe32_plus, c.magic == 0x20b);
        EXPECT_EQ(layout->checksum_field, 0x98u + 64);
        EXPECT_EQ(layout->subsystem_field, 0x98u + 68);
        EXPECT_EQ(layout->security_entry, c.security_entry);
        EXPECT_EQ(layout->certificate_offset, 0x1000u);
        EXPECT_EQ(layout->certificate_size, 0x200u);
        // The table fills 0x1000 to 0x1200, so it just fits this size.
        EXPECT_EQ(signed_end(layout, 0x1200), 0x1000u);
        EXPECT_EQ(signed_end(layout, 0x0800), std::nullopt);  // a table past the end
    }
}

TEST(PeImage, AnythingElseIsNoWindowsExecutable) {
    std::string bad_magic = headers(0x20b);
    put_le(bad_magic, 0x98, 0x107, 2);
    std::string far_header = headers(0x20b);
    // Adding 24 to this offset in 32 bits would wrap round to 8 and seem to lie inside the file.
    put_le(far_header, 0x3C, 0xFFFFFFF0, 4);
    for (const std::string& bytes : {std::string("#!/bin/sh\n"), std::string("MZ"),
                                     headers(0x20b).substr(0, 0x100), bad_magic, far_header}) {
        EXPECT_FALSE(read_pe_layout(bytes));
        EXPECT_EQ(signed_end(read_pe_layout(bytes), 42), 42u);  // the whole file is its own
    }
    const std::optional<PeLayout> few = read_pe_layout(headers(0x20b, 4));
    ASSERT_TRUE(few);  // no certificate table entry at all: unsigned
    EXPECT_EQ(few->security_entry, 0u);
    EXPECT_EQ(signed_end(few, 42), 42u);
}

}  // namespace
}  // namespace tilvo
