#!/usr/bin/env python3
"""The frozen launcher's quick modes and offline install against the plain launcher, in one run.

Three offline launchers are made with the build's make_offline_launcher: carrying the sample
snapshot (25 KB, "0 MB"), and the sample plus 20 MB and 200 MB of incompressible files (100 KB
each) in the Puppet Forge Harmony bundle. `--version`, `--list` and `--selftest` of each run
interleaved with the plain launcher of the build (which reads the sample snapshot from its source
tree's installer/dist; built there for the run when absent, and removed again); each figure is a
median. Goal: every frozen figure at most 1.1x the plain launcher's.

Then the 200 MB launcher is made a second time with every member deflated, and the silent install
of the one Harmony pair from each (whole processes) runs interleaved with `cp -a` of the same
unpacked payload into the same sandboxed Harmony folder: the figures that decide how the
payload is carried (goal for the stored form: at most 1.2x `cp -a`, peak memory under 64 MB).

Usage: installer/bench/bench_frozen.py [build folder] [runs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MODES = ("--version", "--list", "--selftest")
FILE_BYTES = 100 * 1000
BUNDLE = os.path.join("tpf", "harmony", "tilvoPuppetForge")
SCRIPTS = os.path.join("home", ".config", "Toon Boom Animation", "Toon Boom Harmony Premium",
                       "2500-scripts")
INSTALL_RUNS = 5


def run(argv, env):
    """(seconds, peak resident set in MB) of one whole process; stops the run when it fails."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    taken = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed (status {os.waitstatus_to_exitcode(status)})")
    return taken, usage.ru_maxrss / 1024


def add_bulk(dist, megabytes):
    """Adds `megabytes` MB of incompressible files, 100 per folder, to the Harmony bundle."""
    bulk = os.path.join(dist, BUNDLE, "bulk")
    for i in range(megabytes * 1000 * 1000 // FILE_BYTES):
        folder = os.path.join(bulk, f"d{i // 100}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i}.bin"), "wb") as out:
            out.write(os.urandom(FILE_BYTES))


def sandbox_env(root):
    env = dict(os.environ, HOME=os.path.join(root, "home"),
               XDG_CONFIG_HOME=os.path.join(root, "home", ".config"),
               TMPDIR=os.path.join(root, "tmp"), TILVO_TOOLS_MANIFEST_DIR=os.path.join(root, "state"),
               ProgramFiles="", PATH="/usr/local/bin:/usr/bin:/bin")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    for folder in ("home/.config", "tmp", "state"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    return env


def reset_destination(root):
    shutil.rmtree(os.path.join(root, "home"), ignore_errors=True)
    shutil.rmtree(os.path.join(root, "state"), ignore_errors=True)
    os.makedirs(os.path.join(root, SCRIPTS))
    os.makedirs(os.path.join(root, "state"))
    os.sync()


def quick_modes(plain, launchers, env, runs):
    """{(name, mode): [seconds]} of interleaved runs; name "plain" is the plain launcher."""
    everyone = [("plain", plain)] + launchers
    times = {(name, mode): [] for name, _ in everyone for mode in MODES}
    for name, exe in everyone:  # warm-up: page cache
        for mode in MODES:
            run([exe, mode], env)
    # A start runs slower after some others than after the rest, so the order turns by one each
    # round: every launcher follows each other equally often.
    for round_number in range(runs):
        turn = round_number % len(everyone)
        for mode in MODES:
            for name, exe in everyone[turn:] + everyone[:turn]:
                times[(name, mode)].append(run([exe, mode], env)[0])
    return times


def installs(launchers, payload, root, env):
    """{name: ([seconds], peak MB)} of the silent install of the one pair, and of cp -a."""
    installed = os.path.join(root, SCRIPTS, "tilvoPuppetForge", "bulk", "d19", "f1999.bin")
    figures = {name: ([], 0.0) for name, _ in launchers + [("cp -a", None)]}
    for _ in range(INSTALL_RUNS):
        for name, exe in launchers + [("cp -a", None)]:
            reset_destination(root)
            argv = (["/bin/cp", "-a", payload + "/.", os.path.join(root, SCRIPTS)] if exe is None
                    else [exe, "--silent", "--products", "tpf", "--dccs", "harmony"])
            taken, peak = run(argv, env)
            if os.path.getsize(installed) != FILE_BYTES:
                sys.exit(f"{name} did not install the payload")
            times, most = figures[name]
            times.append(taken)
            figures[name] = (times, max(most, peak))
    reset_destination(root)
    if os.listdir(os.path.join(root, "tmp")):
        sys.exit("an offline launcher left its staging behind")
    return figures


def main():
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    args = sys.argv[1:]
    build = os.path.abspath(args[0] if args else os.path.join(root, "build"))
    runs = int(args[1]) if len(args) > 1 else 21
    plain = os.path.join(build, "tilvo-tools-installer")
    source_dist = os.path.join(root, "installer", "dist")
    made_source_dist = not os.path.isdir(source_dist)

    with tempfile.TemporaryDirectory(prefix="tilvo-bench-frozen-") as work:
        sample = os.path.join(work, "dist-0")
        subprocess.run([os.path.join(build, "tilvo-tools-build"), "--dist", sample],
                       check=True, stdout=subprocess.DEVNULL)
        if made_source_dist:
            shutil.copytree(sample, source_dist, symlinks=True)
        try:
            launchers = []
            for megabytes in (0, 20, 200):
                dist = os.path.join(work, f"dist-{megabytes}")
                if megabytes:
                    shutil.copytree(sample, dist, symlinks=True)
                    add_bulk(dist, megabytes)
                exe = os.path.join(work, f"frozen-{megabytes}", "tilvo-tools-installer")
                os.makedirs(os.path.dirname(exe))
                subprocess.run([os.path.join(build, "make_offline_launcher"), exe, dist],
                               check=True)
                launchers.append((f"{megabytes} MB", exe))
            deflated = os.path.join(work, "deflated-200", "tilvo-tools-installer")
            os.makedirs(os.path.dirname(deflated))
            subprocess.run([os.path.join(build, "make_offline_launcher"), "--deflate", deflated,
                            os.path.join(work, "dist-200")], check=True)

            # The launchers just written are still being flushed: their starts are measured,
            # not that.
            os.sync()
            box = os.path.join(work, "sandbox")
            env = sandbox_env(box)
            times = quick_modes(plain, launchers, env, runs)
            install = installs([("stored", launchers[2][1]), ("deflated", deflated)],
                               os.path.join(work, "dist-200", "tpf", "harmony"), box, env)
        finally:
            if made_source_dist:
                shutil.rmtree(source_dist, ignore_errors=True)
        sizes = {name: os.path.getsize(exe) / 1e6
                 for name, exe in (("stored", launchers[2][1]), ("deflated", deflated))}

    met = True
    print(f"quick modes: {runs} interleaved runs each, medians in ms (goal: frozen <= 1.1x plain)")
    print(f"{'mode':<12}{'plain':>9}" + "".join(f"{name:>16}" for name, _ in launchers))
    for mode in MODES:
        base = statistics.median(times[("plain", mode)])
        cells = []
        for name, _ in launchers:
            value = statistics.median(times[(name, mode)])
            met = met and value <= 1.1 * base
            cells.append(f"{value * 1000:8.1f} ({value / base:4.2f}x)")
        print(f"{mode:<12}{base * 1000:9.1f}" + "".join(f"{cell:>16}" for cell in cells))

    copy = statistics.median(install["cp -a"][0])
    print(f"\noffline install of one 200 MB, 2,000-file pair: {INSTALL_RUNS} interleaved runs,"
          " medians (goal: stored <= 1.2x cp -a, peak < 64 MB)")
    print(f"{'cp -a':<10}{copy * 1000:9.1f} ms   peak {install['cp -a'][1]:5.1f} MB")
    for name in ("stored", "deflated"):
        value = statistics.median(install[name][0])
        print(f"{name:<10}{value * 1000:9.1f} ms   peak {install[name][1]:5.1f} MB"
              f"   ratio {value / copy:4.2f}x   launcher {sizes[name]:6.1f} MB")
    stored = statistics.median(install["stored"][0])
    met = met and stored <= 1.2 * copy and install["stored"][1] < 64
    print("goals met" if met else "GOAL MISSED")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
