#!/usr/bin/env python3
"""Fills two directories of a 64-bit Windows image that MinGW's ld (binutils 2.40) leaves empty.

The Load Configuration Directory gets the program's _load_config_used, without which Windows
never reads its DependentLoadFlags; the Delay Import Directory gets dlltool's delay-import
descriptors, which lie side by side up to the empty one named tilvo_delay_imports_end, so that PE
tools list the delayed DLLs. Run after the link, on the linked image in place (again is
harmless); the image checksum the linker wrote is brought up to date.
Usage: pe_directories.py --nm <nm program> <image.exe>
"""
import argparse
import array
import struct
import subprocess
import sys

LOAD_CONFIG = "_load_config_used"
LOAD_CONFIG_ENTRY = 10
# DependentLoadFlags is the 16-bit field at 0x4E: a structure too short for it says nothing.
SHORTEST_LOAD_CONFIG = 0x50
DELAY_DESCRIPTOR = "__DELAY_IMPORT_DESCRIPTOR_"
DELAY_END = "tilvo_delay_imports_end"
DELAY_IMPORT_ENTRY = 13
DELAY_DESCRIPTOR_SIZE = 32


def fail(message):
    sys.exit(f"pe_directories: {message}")


def symbols(nm, image):
    """The image's defined symbols: name to address."""
    listing = subprocess.run([nm, "--defined-only", image], check=True, capture_output=True,
                             text=True).stdout
    found = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3:
            found[fields[2]] = int(fields[0], 16)
    return found


class Image:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            fail("not a PE image")
        self.optional = pe + 24
        if struct.unpack_from("<H", data, self.optional)[0] != 0x20B:
            fail("not a 64-bit (PE32+) image")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        self.image_base = struct.unpack_from("<Q", data, self.optional + 24)[0]
        if struct.unpack_from("<I", data, self.optional + 108)[0] <= DELAY_IMPORT_ENTRY:
            fail("the image has too few directory entries")
        table = self.optional + optional_size
        self.sections = [struct.unpack_from("<8xIIII", data, table + 40 * i)
                         for i in range(sections)]

    def file_offset(self, rva):
        for virtual_size, address, raw_size, raw_pointer in self.sections:
            if address <= rva < address + min(virtual_size, raw_size):
                return raw_pointer + rva - address
        fail(f"address {rva:#x} lies in no section's file data")

    def set_directory(self, entry, rva, size):
        struct.pack_into("<II", self.data, self.optional + 112 + 8 * entry, rva, size)

    def update_checksum(self):
        # The sum of the image's 16-bit words with the carries folded back in, the checksum
        # field itself left out, plus the file length.
        field = self.optional + 64
        struct.pack_into("<I", self.data, field, 0)
        words = array.array("H")
        words.frombytes(bytes(self.data) + b"\0" * (len(self.data) % 2))
        if sys.byteorder == "big":
            words.byteswap()
        total = sum(words)
        while total > 0xFFFF:
            total = (total & 0xFFFF) + (total >> 16)
        struct.pack_into("<I", self.data, field, total + len(self.data))


def set_load_config(image, found):
    if LOAD_CONFIG not in found:
        fail(f"the image defines no {LOAD_CONFIG}")
    rva = found[LOAD_CONFIG] - image.image_base
    size = struct.unpack_from("<I", image.data, image.file_offset(rva))[0]
    if size < SHORTEST_LOAD_CONFIG:
        fail(f"{LOAD_CONFIG} says its size is {size:#x}")
    image.set_directory(LOAD_CONFIG_ENTRY, rva, size)


def set_delay_imports(image, found):
    if DELAY_END not in found:
        fail(f"the image defines no {DELAY_END}")
    starts = sorted(address for name, address in found.items()
                    if name.startswith(DELAY_DESCRIPTOR))
    end = found[DELAY_END]
    first = starts[0] if starts else end
    # A gap would make the directory run through something else: the linker laid them out anew.
    if starts != list(range(first, end, DELAY_DESCRIPTOR_SIZE)):
        fail(f"the delay-import descriptors do not lie side by side up to {DELAY_END}")
    if not starts:
        return
    image.set_directory(DELAY_IMPORT_ENTRY, first - image.image_base,
                        end + DELAY_DESCRIPTOR_SIZE - first)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("image")
    arguments = parser.parse_args()
    with open(arguments.image, "rb") as file:
        image = Image(bytearray(file.read()))
    found = symbols(arguments.nm, arguments.image)
    set_load_config(image, found)
    set_delay_imports(image, found)
    image.update_checksum()
    with open(arguments.image, "r+b") as file:
        file.write(image.data)


if __name__ == "__main__":
    main()
