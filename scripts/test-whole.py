#!/usr/bin/env python3
"""Runs each test program of a preset's build once whole: all its tests in one process, in an
order shuffled with one seed.

ctest starts a process for each test, which hides a test that passes only after another one, or
only without it: a value one test held for the life of the process, a variable or file it left
behind. Here every test runs after the others of its program in some order, so such a test
fails. The seed is printed; give it again to run the same orders.

  scripts/test-whole.py                              the default build, a new seed
  scripts/test-whole.py asan --seed 4242             the asan build, seed 4242
  scripts/test-whole.py default kelo_connect http    only these programs (tests/<name>/)

The preset is built first (scripts/build.sh; nothing to do after scripts/test.sh). Each program
runs as ctest runs its tests (the same working folder, KELO_TEST_BIN_DIR and the test preset's
environment), up to as many at a time as there are cores, each for at most PROGRAM_TIMEOUT
seconds. Exits 0 when every program passed, 1 after printing the output of each that failed.
"""

import argparse
import concurrent.futures
import json
import os
import random
import signal
import subprocess
import sys
import time

# The longest a whole program may run: the longest take under a minute in the normal build,
# about one under AddressSanitizer.
PROGRAM_TIMEOUT = 1200
# The lines of a failed program's output printed (all of it is in its log).
SHOWN_LINES = 400

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_preset_environment(preset):
    with open(os.path.join(ROOT, "CMakePresets.json"), encoding="utf-8") as f:
        presets = json.load(f)
    for test_preset in presets.get("testPresets", []):
        if test_preset["name"] == preset:
            return test_preset.get("environment", {})
    return {}


def programs_of(preset):
    """Each test program ctest knows, once: its path, working folder and environment."""
    listing = subprocess.run(["ctest", "--preset", preset, "--show-only=json-v1"], cwd=ROOT, check=True,
                             capture_output=True, text=True).stdout
    programs = {}
    for test in json.loads(listing)["tests"]:
        if "command" not in test:
            continue  # a program not built ("kelo_x_tests_NOT_BUILT")
        path = test["command"][0]
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        program = programs.setdefault(path, {"path": path, "tests": 0,
                                             "cwd": properties.get("WORKING_DIRECTORY", ROOT),
                                             "environment": properties.get("ENVIRONMENT", [])})
        program["tests"] += 1
    return list(programs.values())


def run(program, seed, environment, log_folder):
    env = dict(os.environ)
    env.update(environment)
    env.update(entry.split("=", 1) for entry in program["environment"])
    name = os.path.basename(program["path"])
    log = os.path.join(log_folder, name + ".log")
    command = [program["path"], "--gtest_shuffle", f"--gtest_random_seed={seed}"]
    started = time.monotonic()
    with open(log, "w", encoding="utf-8") as out:
        # A session of its own, so that a timeout ends the programs a test started too.
        process = subprocess.Popen(command, cwd=program["cwd"], env=env, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            code = process.wait(timeout=PROGRAM_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            out.write(f"\ntest-whole.py: {name} ran over {PROGRAM_TIMEOUT} s and was ended\n")
            code = "timeout"
    return name, code, time.monotonic() - started, log


def main():
    parser = argparse.ArgumentParser(description="Runs each test program once whole, its tests shuffled.")
    parser.add_argument("preset", nargs="?", default="default")
    parser.add_argument("programs", nargs="*", help="test programs by folder (kelo_connect, workflow/perio)")
    parser.add_argument("--seed", type=int, help="the order's seed, 1 to 99999 (default: a new one)")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randint(1, 99999)
    if not 1 <= seed <= 99999:
        parser.error("the seed is 1 to 99999")

    for name in args.programs:
        if name in ("common", "fakes") or not os.path.isdir(os.path.join(ROOT, "tests", name)):
            print(f"test-whole.py: no test program for '{name}' (tests/<name>/)", file=sys.stderr)
            return 2
    build = [os.path.join(ROOT, "scripts", "build.sh"), args.preset]
    wanted = {"kelo_" + name.replace("/", "_") + "_tests" for name in args.programs}
    if wanted:
        build += ["--target", *sorted(wanted)]
    subprocess.run(build, check=True)
    programs = [p for p in programs_of(args.preset) if not wanted or os.path.basename(p["path"]) in wanted]
    missing = wanted - {os.path.basename(p["path"]) for p in programs}
    if missing:
        print(f"test-whole.py: no test program {', '.join(sorted(missing))}", file=sys.stderr)
        return 2

    log_folder = os.path.join(ROOT, "build", args.preset, "test-whole")
    os.makedirs(log_folder, exist_ok=True)
    environment = test_preset_environment(args.preset)
    print(f"test-whole.py: {len(programs)} programs of the {args.preset} build, shuffled with seed {seed} "
          f"(again: scripts/test-whole.py {' '.join([args.preset, *args.programs])} --seed {seed})", flush=True)
    # The programs with the most tests first, so that the longest do not start last.
    programs.sort(key=lambda p: -p["tests"])
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        runs = [pool.submit(run, program, seed, environment, log_folder) for program in programs]
        for done in concurrent.futures.as_completed(runs):
            name, code, seconds, log = done.result()
            print(f"  {'passed' if code == 0 else 'FAILED'} {name} ({seconds:.0f} s)", flush=True)
            if code != 0:
                failed.append((name, log))
    for name, log in sorted(failed):
        with open(log, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        print(f"\n==> {name}, seed {seed} (the last {min(len(lines), SHOWN_LINES)} lines of {log})")
        sys.stdout.writelines(lines[-SHOWN_LINES:])
    if failed:
        print(f"\ntest-whole.py: {len(failed)} of {len(programs)} programs failed with seed {seed}: "
              f"{', '.join(sorted(name for name, _ in failed))}")
        return 1
    print(f"test-whole.py: every program passed with seed {seed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
