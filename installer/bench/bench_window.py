#!/usr/bin/env python3
"""Start-up of the installer window against a Python/Tk window, measured in the same run.

The offline launcher (the snapshot carried inside it) runs over a throwaway home with
TILVO_QUIT_WHEN_SHOWN set: it prints a line when its window is first drawn, then quits. The
reference is `python3 -c "import tkinter, json, zipfile, ssl, urllib.request; r = tkinter.Tk();
r.update(); r.destroy()"`. Runs alternate between them; each figure is a median. Peak memory
is the largest resident set of the launcher's process over its runs. The order of the starts
turns by one each round.

Usage: installer/bench/bench_window.py [build folder] [runs] [--keep-path] [--plain]
                                       [--snapshot=<folder>]
The launcher gets the search path /usr/local/bin:/usr/bin:/bin unless --keep-path is given.
--snapshot names the snapshot the offline launcher carries (default: the shared sample).
--plain adds the build's own launcher, which shows the snapshot of its source tree
(installer/dist, built from the sample products for the run when absent and removed after).
Needs an X display: without DISPLAY it runs itself again under xvfb-run.
Goals: the offline launcher's window shown in at most 0.4x the Python time, and in at most 1.1x
the plain launcher's with --plain; its peak memory under 64 MB.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TK_SCRIPT = ("import tkinter, json, zipfile, ssl, urllib.request; "
             "r = tkinter.Tk(); r.update(); r.destroy()")
SHOWN_LINE = b"window shown\n"


def tk_python():
    """The interpreter behind `python3` when it has tkinter, else the system's."""
    for candidate in (shutil.which("python3"), "/usr/bin/python3"):
        if not candidate:
            continue
        probe = subprocess.run([candidate, "-c", "import tkinter, sys; print(sys.executable)"],
                               capture_output=True, text=True)
        if probe.returncode == 0:
            return probe.stdout.strip()
    sys.exit("no python3 with tkinter (package python3-tk)")


def timed_run(argv, env, until_line=None):
    """(seconds to the line or to the end, seconds to the end, peak resident set in KiB)."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = None
    if until_line is not None:
        for line in child.stdout:
            if line == until_line:
                seen = time.perf_counter() - start
                break
    child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    ended = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0 or (until_line is not None and seen is None):
        sys.exit(f"{argv[0]} failed (status {child.returncode})")
    return (seen if seen is not None else ended), ended, usage.ru_maxrss


def main():
    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            sys.exit("no DISPLAY and no xvfb-run (package xvfb)")
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                               sys.executable, *sys.argv])
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    flags = [arg for arg in sys.argv[1:] if arg.startswith("--")]
    args = [arg for arg in sys.argv[1:] if not arg.startswith("--")]
    build = os.path.abspath(args[0] if args else os.path.join(root, "build"))
    runs = int(args[1]) if len(args) > 1 else 15
    snapshot = next((flag.split("=", 1)[1] for flag in flags if flag.startswith("--snapshot=")),
                    None)
    plain = "--plain" in flags
    source_dist = os.path.join(root, "installer", "dist")
    made_source_dist = plain and not os.path.isdir(source_dist)
    python = tk_python()

    with tempfile.TemporaryDirectory(prefix="tilvo-bench-window-") as sandbox:
        launcher = os.path.join(sandbox, "tilvo-tools-installer")
        subprocess.run([os.path.join(build, "make_offline_launcher"), launcher]
                       + ([os.path.abspath(snapshot)] if snapshot else []), check=True)
        # The launcher just written is still being flushed: its start is measured, not that.
        os.sync()
        if made_source_dist:
            subprocess.run([os.path.join(build, "tilvo-tools-build"), "--dist", source_dist],
                           check=True, stdout=subprocess.DEVNULL)
        runtime = os.path.join(sandbox, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=os.path.join(sandbox, "home"),
                   XDG_CONFIG_HOME=os.path.join(sandbox, "home", ".config"),
                   XDG_RUNTIME_DIR=runtime,
                   TILVO_TOOLS_MANIFEST_DIR=os.path.join(sandbox, "state"),
                   TILVO_QUIT_WHEN_SHOWN="1")
        env.pop("QT_QPA_PLATFORM", None)
        if "--keep-path" not in flags:
            # The search path of an artist's machine: the launcher's Python 3.9 probe runs what
            # it finds there, and a version manager's shims cost seconds per interpreter.
            env["PATH"] = "/usr/local/bin:/usr/bin:/bin"
        os.makedirs(env["HOME"])

        windows = [("offline launcher", launcher)]
        if plain:
            windows.append(("plain launcher", os.path.join(build, "tilvo-tools-installer")))
        shown = {name: [] for name, _ in windows}
        ended = {name: [] for name, _ in windows}
        peak = {name: 0 for name, _ in windows}
        theirs, theirs_rss = [], []
        try:
            for _, exe in windows:  # warm-up: page cache, font cache
                timed_run([exe], env, SHOWN_LINE)
            timed_run([python, "-c", TK_SCRIPT], env)
            # Whichever start follows the Python one runs measurably slower (10 ms here), so the
            # order turns by one each round: every start follows each other equally often.
            order = [exe for _, exe in windows] + [None]
            for round_number in range(runs):
                turn = round_number % len(order)
                for exe in order[turn:] + order[:turn]:
                    if exe is None:
                        _, end, rss = timed_run([python, "-c", TK_SCRIPT], env)
                        theirs.append(end)
                        theirs_rss.append(rss)
                        continue
                    name = next(name for name, path in windows if path == exe)
                    seen, end, rss = timed_run([exe], env, SHOWN_LINE)
                    shown[name].append(seen)
                    ended[name].append(end)
                    peak[name] = max(peak[name], rss)
        finally:
            if made_source_dist:
                shutil.rmtree(source_dist, ignore_errors=True)

    python_ms = statistics.median(theirs) * 1000
    print(f"runs                         : {runs} each, alternating")
    for name, _ in windows:
        print(f"{name + ', window shown':<29}: {statistics.median(shown[name]) * 1000:7.1f} ms"
              f" median (process ended {statistics.median(ended[name]) * 1000:.1f} ms,"
              f" peak {peak[name] / 1024:.1f} MB)")
    print(f"python3 + tkinter, whole run : {python_ms:7.1f} ms median"
          f" (peak {max(theirs_rss) / 1024:.1f} MB)")
    window_ms = statistics.median(shown["offline launcher"]) * 1000
    peak_mb = peak["offline launcher"] / 1024
    met = window_ms <= 0.4 * python_ms and peak_mb < 64
    print(f"offline / python             : {window_ms / python_ms:7.2f}x (goal <= 0.4x)")
    if plain:
        plain_ms = statistics.median(shown["plain launcher"]) * 1000
        met = met and window_ms <= 1.1 * plain_ms
        print(f"offline / plain              : {window_ms / plain_ms:7.2f}x (goal <= 1.1x)")
    print(f"offline launcher peak memory : {peak_mb:7.1f} MB max RSS (goal < 64 MB)")
    print("goals met" if met else "GOAL MISSED")
    return 0 if met else 1

if __name__ == "__main__":
    sys.exit(main())
