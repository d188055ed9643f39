#!/usr/bin/env python3
"""Checks that the C++ in docs/USING.md is taken from the examples.

    check_using.py [USING.md]

Every ```cpp block of the page must appear in one of examples/*/*.cpp as
consecutive lines (indentation and blank lines aside), so that the page
shows only code that the examples compile. Exits with status 1, naming the
first line of each block that is found nowhere.
"""
import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def lines_of(text):
    return [l.strip() for l in text.splitlines() if l.strip()]


def contains(haystack, needle):
    n = len(needle)
    return any(haystack[i:i + n] == needle for i in range(len(haystack) - n + 1))


def main():
    page = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "USING.md")
    sources = {p: lines_of(open(p, encoding="utf-8").read())
               for p in sorted(glob.glob(os.path.join(ROOT, "examples", "*", "*.cpp")))}
    blocks = re.findall(r"^```cpp\n(.*?)^```", open(page, encoding="utf-8").read(), re.M | re.S)
    missing = [b for b in blocks if not any(contains(src, lines_of(b)) for src in sources.values())]
    for b in missing:
        print(f"{page}: a C++ block that no example holds: {lines_of(b)[0]}", file=sys.stderr)
    if missing or not blocks:
        sys.exit(1)
    print(f"{page}: {len(blocks)} C++ blocks, all taken from the examples")


if __name__ == "__main__":
    main()
