#!/usr/bin/env python3
"""Tells where each output of a handled crash went and prints the crashing thread's stack.

Usage: demo-crash-summary.py <demo folder> <build bin folder>

The demo folder holds run.txt (what the game and the handler printed), reports/ (the crash report
path), crash.qvr, report.json and BugReporter.exe.args.txt. Frames of the sample game are
symbolised with the cross toolchain's addr2line from the program's own debug information.
"""
import glob
import json
import os
import re
import struct
import subprocess
import sys


def unix_path(windows_path):
    try:
        return subprocess.run(["winepath", "-u", windows_path], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return windows_path


def image_base(program):
    with open(program, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<Q", data, pe + 24 + 24)[0]


def symbolise(program, addresses):
    try:
        out = subprocess.run(["x86_64-w64-mingw32-addr2line", "-f", "-C", "-e", program]
                             + ["0x%x" % a for a in addresses], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return [("??", "??:0")] * len(addresses)
    return [(out[i], out[i + 1]) for i in range(0, len(out) - 1, 2)]


def main():
    folder, bin_folder = sys.argv[1], sys.argv[2]
    run = open(os.path.join(folder, "run.txt"), encoding="utf-8", errors="replace").read()
    print("-- where each output went:")
    for crash in sorted(glob.glob(os.path.join(folder, "reports", "Crash_*"))):
        print("   crash folder %s: %s" % (crash, ", ".join(sorted(os.listdir(crash)))))
    cached = re.search(r'Crash report cached at "([^"]*)"', run)
    if cached:
        path = unix_path(cached.group(1))
        meta = path[: -len(".gz")] + ".meta"
        if os.path.exists(path):
            print("   cached report %s (%d bytes), companion %s: %s" % (
                path, os.path.getsize(path), os.path.basename(meta),
                "present" if os.path.exists(meta) else "missing"))
        else:
            # The relaunched upload run may already have sent it and deleted both files.
            print("   cached report %s with companion %s: already sent by the relaunched upload run" % (
                path, os.path.basename(meta)))
    report_path = os.path.join(folder, "report.json")
    report = None
    if os.path.exists(report_path):
        report = json.load(open(report_path, encoding="utf-8"))
        print("   report file %s (client_report_id %s)" % (report_path, report["client_report_id"]))
    qvr = os.path.join(folder, "crash.qvr")
    if os.path.exists(qvr):
        lines = open(qvr, encoding="utf-8").read().split("\n", 1)
        details = json.loads(json.loads(lines[1])["msg"]["eventData"]["value"])
        print("   QVR crash file %s: last stage \"%s\", errors %s, %d ms" % (
            qvr, details["debug_hint"], details["errors"] or "none", details["total_processing_time_ms"]))
    args_path = os.path.join(folder, "BugReporter.exe.args.txt")
    if os.path.exists(args_path):
        args = open(args_path, encoding="utf-8").read().splitlines()[2:]
        files = [args[i + 1] for i in range(len(args) - 1) if args[i] == "--file"]
        for f in files:
            if "BugReporterCrashReportJson" in f:
                print("   details file %s (%s)" % (f, "present" if os.path.exists(unix_path(f)) else "missing"))
        print("   bug reporter started with: %s" % " ".join(args))
    if report is None:
        return
    program = os.path.join(bin_folder, "SampleGame.exe")
    base = image_base(program)
    for thread in report["native_crash"]["threads"]:
        if not thread["crashed"]:
            continue
        print("-- the crashing thread (%s), innermost frame first:" % thread["name"])
        frames = thread["frames"]
        ours = [f for f in frames if f["image_name"].lower() == "samplegame"]
        names = dict(zip([id(f) for f in ours], symbolise(
            program, [f["relative_pc"] + base - (0 if i == 0 else 1) for i, f in enumerate(ours)])))
        for i, f in enumerate(frames):
            where = "%s+0x%x" % (f["image_name"], f["relative_pc"])
            if id(f) in names:
                function, line = names[id(f)]
                where += "  %s  %s" % (function, os.path.basename(line))
            print("   #%-2d 0x%016x %s" % (i, f["absolute_pc"], where))


if __name__ == "__main__":
    main()
