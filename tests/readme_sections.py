#!/usr/bin/env python3
"""Checks that no item of the README stands both under "What it does" and under "What it
does not do": a reader must learn from one place whether the program does a thing.

Items are the sections' bullets; two items are the same when a sentence of one (of more
than a few words) is a sentence of the other, white space aside.

Prints every such sentence and exits 1; exits 0 when there is none.

usage: readme_sections.py README | --self-test
"""
import re
import sys

DOES = "What it does"
DOES_NOT = "What it does not do"
MIN_WORDS = 6


def section(text, title):
    """The bullets of the `## title` section, each as one line of normalised text."""
    match = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not match:
        return []
    bullets, current = [], None
    for line in match.group(1).splitlines():
        if line.startswith("- "):
            current = [line[2:]]
            bullets.append(current)
        elif current is not None and line.startswith(" ") and line.strip():
            current.append(line.strip())
        elif not line.strip():
            current = None
    return [" ".join(" ".join(b).split()) for b in bullets]


def sentences(bullet):
    return {s.strip() for s in re.split(r"(?<=[.:;])\s+", bullet) if len(s.split()) >= MIN_WORDS}


def shared_sentences(text):
    does = set().union(*map(sentences, section(text, DOES)))
    does_not = set().union(*map(sentences, section(text, DOES_NOT)))
    return sorted(does & does_not)


def self_test():
    sample = (
        "# T\n\n## What it does\n\n- It reads the files one by one in order.\n- A pause ends the call at once,\n"
        "  but the command itself runs on to its own end.\n\n## What it does not do\n\n"
        "- It writes nothing at all to the disk.\n- A pause ends the call at once, but the command\n"
        "  itself runs on to its own end.\n\n## Other\n\n- It reads the files one by one in order.\n"
    )
    found = shared_sentences(sample)
    assert found == ["A pause ends the call at once, but the command itself runs on to its own end."], found
    clean = sample.replace("- A pause ends the call at once,\n  but the command itself runs on to its own end.\n", "")
    assert shared_sentences(clean) == [], shared_sentences(clean)
    assert section(sample, DOES_NOT)[0] == "It writes nothing at all to the disk."
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    if not section(text, DOES) or not section(text, DOES_NOT):
        print(f"the README lacks the sections '{DOES}' and '{DOES_NOT}'")
        return 1
    found = shared_sentences(text)
    for sentence in found:
        print(f"under both '{DOES}' and '{DOES_NOT}': {sentence}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
