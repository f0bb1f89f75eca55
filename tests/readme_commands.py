#!/usr/bin/env python3
"""Checks that the commands the README gives a newcomer work as written in a checkout.

- `scripts/setup --run` names a part of what `scripts/setup` names, and the README says
  how many Debian packages each asks apt for.
- `make run` sets up with `scripts/setup --run` (not the whole setup), builds the program
  in build/rel and starts build/rel/src/tavo-remote, which is where the build puts the
  program (BUILD_DIR's program is PROGRAM).
- Every line of the README's ```sh blocks is a command a checkout has: a make target,
  scripts/setup with options it takes, or the program make run builds (with options it
  takes). A bare `tavo-remote` is none of them: nothing puts it on PATH.

Prints every fault and exits 1; exits 0 when there is none.

usage: readme_commands.py SOURCE_DIR BUILD_DIR PROGRAM
"""
import os
import re
import shlex
import subprocess
import sys

# Asked for only where the machine lacks them (Node.js 18 with its npm; a cargo).
ON_DEMAND = {"nodejs", "npm", "cargo"}
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")


def run(argv, cwd, env=None):
    """`argv`'s exit code and output (both streams), within 60 s."""
    done = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout + done.stderr


def make_env():
    """This environment without the make that may have started us (its jobserver, flags)."""
    env = dict(os.environ)
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"):
        env.pop(name, None)
    return env


def sh_blocks(readme):
    """The lines of the README's ```sh blocks, without comments and empty lines."""
    lines = []
    for block in re.findall(r"^```sh\n(.*?)^```$", readme, re.S | re.M):
        for line in block.splitlines():
            words = shlex.split(line, comments=True)
            if words:
                lines.append((line, words))
    return lines


def check_setup(source, readme, faults):
    lists = {}
    for name, args in (("full", ["--list"]), ("run", ["--run", "--list"])):
        code, out = run(["scripts/setup", *args], source)
        if code != 0:
            faults.append(f"scripts/setup {' '.join(args)} failed ({code}): {out}")
            return
        lists[name] = out.split()
        if len(set(lists[name])) != len(lists[name]):
            faults.append(f"scripts/setup {' '.join(args)} names a package twice")
    full, only_run = set(lists["full"]), set(lists["run"])
    if not only_run or not only_run < full:
        faults.append(f"the --run setup is not a part of the whole one: {sorted(only_run - full)}")
    for name, names in (("the program's setup", only_run), ("the whole setup", full)):
        count = len(names - ON_DEMAND)
        if f"{count} Debian packages" not in readme:
            faults.append(f"the README does not say that {name} asks for {count} Debian packages")


def make_run_program(source, faults):
    """The program `make run` starts, as make would run it; None when it is not found."""
    code, out = run(["make", "-n", "run"], source, make_env())
    if code != 0:
        faults.append(f"make -n run failed ({code}): {out}")
        return None
    steps = [line.strip() for line in out.splitlines() if line.strip()]
    if "scripts/setup --run" not in steps:
        faults.append(f"make run does not set up with scripts/setup --run: {steps}")
    if "scripts/setup" in steps:
        faults.append("make run runs the whole setup")
    if not any(s.startswith("cmake --build build/rel ") for s in steps):
        faults.append(f"make run builds no release tree in build/rel: {steps}")
    return steps[-1] if steps else None


def check_program_place(started, build, program, faults):
    placed = os.path.relpath(program, build)
    if started != os.path.join("build/rel", placed):
        faults.append(f"make run starts {started}, but the build puts its program at {placed}")


def check_readme_commands(source, readme, started, program, faults):
    lines = sh_blocks(readme)
    if not any(words[:2] == ["make", "run"] for _, words in lines):
        faults.append("the README's commands do not include make run")
    for line, words in lines:
        while words and ASSIGNMENT.match(words[0]):
            words = words[1:]
        if not words:
            continue
        command, args = words[0], words[1:]
        if command == "make":
            code, out = run(["make", "-n", *args], source, make_env())
        elif command == "scripts/setup":
            code, out = run(["scripts/setup", *args, "--list"], source)
        elif command == started:
            # The options a newcomer is shown that end at once; anything else would start it.
            if any(a not in ("--help", "--version") for a in args):
                faults.append(f"README command {line!r}: the check runs only --help and --version")
                continue
            code, out = run([program, *args] if args else [program, "--version"], source)
        else:
            faults.append(f"README command {line!r}: {command} is no make target, scripts/setup or {started}")
            continue
        if code != 0:
            faults.append(f"README command {line!r} failed ({code}): {out[-400:]}")


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, build, program = argv[1:]
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    faults = []
    check_setup(source, readme, faults)
    started = make_run_program(source, faults)
    if started is not None:
        check_program_place(started, build, program, faults)
        check_readme_commands(source, readme, started, program, faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
