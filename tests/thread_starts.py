#!/usr/bin/env python3
"""Checks that every thread of the program starts through src/base/thread.*.

The helpers there give each thread its name, its alternate signal stack and its crash
record; a thread started any other way has none of them. Flags, outside those two files,
a std::thread or std::jthread constructed with arguments and every call of
pthread_create (comments and string literals are ignored). Declaring, moving or joining
a std::thread stays allowed. Prints every offending line and exits 1; exits 0 when there
is none.

usage: thread_starts.py SRC_DIR
       thread_starts.py --self-test
"""
import os
import re
import sys

ALLOWED = ("base/thread.hpp", "base/thread.cpp")

# A comment, or a string or character literal (kept: only their text is blanked).
LEXEMES = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)

STARTS = [
    # std::thread(f), std::jthread{f}: a temporary with something to run.
    re.compile(r'\bstd::j?thread\s*[({]\s*[^\s)}]'),
    # std::thread t(f), std::jthread t{f}: a named one, unless what follows the name is
    # a parameter list ("Type name"): that declares a function returning a thread.
    re.compile(r'\bstd::j?thread\s+\w+\s*(?:\{|\((?!\s*(?:const\s+)?[\w:<>]+[\s&*]+\w+\s*[,)=]))\s*[^\s)}]'),
    re.compile(r'\bpthread_create\s*\('),
]


def blank(text):
    """`text` with comments and literals replaced by spaces, line breaks kept."""
    return LEXEMES.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)


def offending_lines(text):
    """The 1-based numbers of the lines of `text` that start a thread themselves."""
    code = blank(text)
    lines = set()
    for pattern in STARTS:
        for m in pattern.finditer(code):
            lines.add(code.count("\n", 0, m.start()) + 1)
    return sorted(lines)


def check(src):
    problems = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            if rel in ALLOWED:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            lines = text.split("\n")
            for n in offending_lines(text):
                problems.append(f"{rel}:{n}: starts a thread outside base/thread: {lines[n - 1].strip()}")
    return problems


SELF_TEST = [
    ("thread_ = std::thread([this] { run(); });", True),
    ("auto t = std::jthread{[] {}};", True),
    ("std::thread worker(&Pump::run, this);", True),
    ("std::jthread t{body};", True),
    ("std::thread t(\n    [] {});", True),
    ("::pthread_create(&id, nullptr, &run, arg);", True),
    ("pthread_create (&id, nullptr, &run, arg);", True),
    ("std::thread t(std::move(body));", True),
    ("std::thread thread_;", False),
    ("std::thread owned_thread(std::string name, std::function<void()> body);", False),
    ("std::thread make(const Options& o);", False),
    ("std::thread t = start_thread(\"name\", [] {});", False),
    ("std::vector<std::thread> workers;", False),
    ("void add_reader(std::thread thread, int done);", False),
    ("const unsigned n = std::thread::hardware_concurrency();", False),
    ("thread_ = std::thread();", False),
    ("// std::thread([] {}) would have no signal stack", False),
    ("/* pthread_create(&t, 0, f, 0) */", False),
    ("log(\"std::thread(f) refused\");", False),
]


def self_test():
    failures = [f"{'missed' if want else 'flagged'}: {code!r}"
                for code, want in SELF_TEST if bool(offending_lines(code)) != want]
    lines = offending_lines("int a;\n// std::thread(f)\nauto t = std::thread(f);\n")
    if lines != [3]:
        failures.append(f"line numbers: {lines} instead of [3]")
    return failures


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    problems = self_test() if sys.argv[1] == "--self-test" else check(sys.argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
