#!/usr/bin/env python3
"""Checks that every relative link and image in Markdown files resolves.

    check_links.py FILE.md ...

A link resolves when its file exists relative to the page that holds it
and, when it names an anchor (#...), the target page has a heading with
that anchor as GitHub spells it (lower case, punctuation dropped, spaces as
hyphens, -1, -2 ... for repeats). Links with a scheme (https:, mailto:) are
not followed; text in code spans and fenced blocks is not a link. Prints
each broken link with its page and line, exits 1 if there is any.
"""
import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")
FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$")


def prose_lines(text):
    """(line number, line with code spans blanked), outside fenced blocks."""
    fenced = None
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if fence:
            if fenced is None:
                fenced = fence.group(1)
            elif fence.group(1) == fenced:
                fenced = None
            continue
        if fenced is None:
            yield number, re.sub(r"`+[^`]*`+", "", line)


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        with open(path, encoding="utf-8") as f:
            for _, line in prose_lines(f.read()):
                heading = HEADING.match(line)
                if not heading:
                    continue
                slug = re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-")
                repeat = seen.get(slug, 0)
                seen[slug] = repeat + 1
                found.add(slug if repeat == 0 else "%s-%d" % (slug, repeat))
        cache[path] = found
    return cache[path]


def broken_links(page):
    with open(page, encoding="utf-8") as f:
        text = f.read()
    for number, line in prose_lines(text):
        for match in LINK.finditer(line):
            target = match.group(1)
            if SCHEME.match(target):
                continue
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(resolved):
                yield number, target, "no such file"
            elif anchor and resolved.endswith(".md") and anchor.lower() not in anchors(resolved):
                yield number, target, "no heading with this anchor"


def main(pages):
    bad = 0
    for page in pages:
        for number, target, why in broken_links(page):
            print("%s:%d: %s: %s" % (page, number, target, why))
            bad += 1
    if bad:
        print("FAIL: %d broken link(s)" % bad)
        return 1
    print("ok: the links of %d page(s) resolve" % len(pages))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
