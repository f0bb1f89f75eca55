#!/usr/bin/env python3
"""Checks what scripts/setup does for a user who is not root, when packages are missing.

Runs the script with a PATH of its own: the few tools it uses before installing, and
stand-ins that say this is user 1000, that no package is installed and that Node.js 20 is
there. Nothing is installed: apt-get, sudo and su are stand-ins that only write down that
they ran.

- Without sudo (a Debian installed with a root password), the script ends at once with 1,
  names the missing packages and says how to go on: install sudo, or install the packages
  as root; it runs neither apt-get nor anything as root.
- With sudo, it asks sudo to run apt-get, as before.

Prints every fault and exits 1; exits 0 when there is none.

usage: setup_without_sudo.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

TOOLS = ("bash", "env", "grep", "cat", "dirname", "cut", "sha256sum", "printf", "tee", "chmod", "rm")

STANDINS = {
    "id": 'case "$1" in -u) echo 1000 ;; -un) echo newcomer ;; *) echo "uid=1000(newcomer)" ;; esac\n',
    # Every package is missing.
    "dpkg-query": "exit 1\n",
    "node": "echo 20\n",
    "cargo": "exit 0\n",
    "npm": 'echo "npm $*" >> "$RAN"\n',
}
RECORDERS = ("apt-get", "debconf-set-selections", "su", "systemctl")


def write_tool(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def run_setup(source, with_sudo):
    """(exit code, output, what the stand-ins ran) of `scripts/setup --run`."""
    with tempfile.TemporaryDirectory(prefix="tavo-setup-") as scratch:
        folder = os.path.join(scratch, "bin")
        os.mkdir(folder)
        for tool in TOOLS:
            found = shutil.which(tool)
            if found:
                os.symlink(found, os.path.join(folder, tool))
        for name, body in STANDINS.items():
            write_tool(folder, name, body)
        for name in RECORDERS:
            write_tool(folder, name, 'echo "%s $*" >> "$RAN"\nexit 1\n' % name)
        if with_sudo:
            write_tool(folder, "sudo", 'echo "sudo $*" >> "$RAN"\nexit 1\n')
        ran = os.path.join(scratch, "ran")
        env = {"PATH": folder, "HOME": scratch, "RAN": ran}
        done = subprocess.run([os.path.join(folder, "bash"), os.path.join(source, "scripts", "setup"), "--run"],
                              cwd=source, env=env, capture_output=True, text=True, timeout=60)
        commands = open(ran).read().splitlines() if os.path.exists(ran) else []
        return done.returncode, done.stdout + done.stderr, commands


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    source = sys.argv[1]
    faults = []

    code, output, commands = run_setup(source, with_sudo=False)
    if code != 1:
        faults.append("without sudo: exit %d, not 1\n%s" % (code, output))
    for words in ("sudo is not installed", "clang-19", "su -c 'apt-get install -y sudo && /usr/sbin/adduser newcomer sudo'",
                  "su -c 'apt-get update && apt-get install -y --no-install-recommends clang-19"):
        if words not in output:
            faults.append("without sudo: the output does not say %r\n%s" % (words, output))
    if "command not found" in output:
        faults.append("without sudo: a command was missing\n%s" % output)
    if commands:
        faults.append("without sudo: ran %s" % commands)

    code, output, commands = run_setup(source, with_sudo=True)
    if not commands or not commands[0].startswith("sudo apt-get"):
        faults.append("with sudo: apt-get was not asked for through sudo (ran %s)\n%s" % (commands, output))
    if "sudo is not installed" in output:
        faults.append("with sudo: it says sudo is missing\n%s" % output)

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
