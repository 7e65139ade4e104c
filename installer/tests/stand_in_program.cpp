// A stand-in for the programs the installer starts (Blender, Python, the Python installer),
// for the suites: records its arguments, each ended by a NUL, into the file that STAND_IN_ARGS
// names and its process id into the file STAND_IN_PID names, prints STAND_IN_OUT and STAND_IN_ERR,
// then behaves as STAND_IN_MODE says or ends with STAND_IN_EXIT. A real program rather than a
// script, so that on Windows it receives its arguments as the real one would: cmd.exe cannot hand
// quotes or a line of Python to a batch file unchanged, and Windows starts a downloaded installer
// only as a program.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "platform.hpp"
#include "textio.hpp"

namespace {

// Ends the process as a crashing Blender would look to its parent: killed by SIGSEGV on POSIX
// (outside the sanitizers, which would report the fault and exit instead); on Windows the exit
// status of an access violation, because under Wine a real fault starts Wine's debugger, whose
// report would land in the captured output.
[[gnu::no_sanitize("address", "undefined")]] void crash() {
    constexpr unsigned ACCESS_VIOLATION = 0xC0000005;
    if (tilvo::current_os() == tilvo::Os::windows) std::_Exit(static_cast<int>(ACCESS_VIOLATION));
    std::signal(SIGSEGV, SIG_DFL);
    volatile int* nowhere = nullptr;
    *nowhere = 0;
}

}  // namespace

int main(int argc, char** argv) {
    using tilvo::platform::getenv;
    if (const auto record = getenv("STAND_IN_ARGS")) {
        std::ofstream out(tilvo::to_path(*record), std::ios::binary | std::ios::trunc);
        for (const std::string& arg : tilvo::platform::program_arguments(argc, argv))
            out << arg << '\0';
    }
    if (const auto pid = getenv("STAND_IN_PID")) {
        std::ofstream out(tilvo::to_path(*pid), std::ios::binary | std::ios::trunc);
        out << tilvo::platform::current_process_id();
    }
    // Any program's answer: these texts, then the mode, then this exit code.
    if (const auto out = getenv("STAND_IN_OUT")) std::cout << *out << std::flush;
    if (const auto err = getenv("STAND_IN_ERR")) std::cerr << *err << std::flush;
    const std::string mode = getenv("STAND_IN_MODE").value_or("");
    if (mode == "ok") {
        std::cout << "Blender quit\n";
        return 0;
    }
    if (mode == "missing") {
        std::cout << "Blender 4.5.0\nError: module not found\n";
        return 3;
    }
    if (mode == "stderr") {
        std::cerr << "ImportError: cannot import name 'x'\n";
        return 3;
    }
    if (mode == "silent") return 5;
    if (mode == "crash") crash();
    if (mode == "hang") std::this_thread::sleep_for(std::chrono::seconds(30));
    if (mode == "await") {
        // Waits (20 s at most) for the file STAND_IN_AWAIT names, which only a parent that
        // reads the output above while this program runs can make, then says so.
        const std::filesystem::path awaited = tilvo::to_path(getenv("STAND_IN_AWAIT").value_or(""));
        for (int i = 0; i < 200 && !std::filesystem::exists(awaited); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!std::filesystem::exists(awaited)) return 4;
        std::cout << "seen\n";
        return 0;
    }
    if (mode == "copy_input") {
        // Its whole standard input, then the same bytes again on standard error.
        std::string input(std::istreambuf_iterator<char>(std::cin), {});
        std::cout << input << std::flush;
        std::cerr << input << std::flush;
        return 0;
    }
    if (mode == "flood") {
        std::cout << "ValueError: early\n" << std::string(3000, 'x');
        return 3;
    }
    if (const auto code = getenv("STAND_IN_EXIT")) return std::stoi(*code);
    return 99;
}
