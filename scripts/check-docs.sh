#!/usr/bin/env bash
# Checks every page a reader gets (README.md and each *.md under docs/ and
# examples/, found on disk) for two kinds of rot:
#  - copies: a code block that follows the line
#      <!-- copy of PATH -->
#    (PATH from the tree's root) must hold the lines of that file, all of them;
#  - links: each [text](target) and [label]: target outside code must reach a
#    file or folder of the tree (relative to the page's folder, or to the root
#    when it starts with /), and a #fragment a heading of that page, by
#    GitHub's anchor rule.  http:, https: and mailto: targets are not fetched.
#   scripts/check-docs.sh [ROOT]      check ROOT (default: this tree)
#   scripts/check-docs.sh --self-test break a small temp tree in each way and
#                                     show each break is caught
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec python3 - "$here" "$@" <<'PY'
import difflib, os, re, sys, tempfile
from urllib.parse import unquote

FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})(.*)$")
MARKER = re.compile(r"^<!-- copy of (\S+) -->$")
HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
CODE_SPAN = re.compile(r"(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)", re.S)
LINK = re.compile(r"\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|[^\s)]*)(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
DEFINITION = re.compile(r"^ {0,3}\[([^\]^][^\]]*)\]:\s*(<[^>]*>|\S+)")
ABSOLUTE = re.compile(r"^(https?|mailto):", re.I)


def pages(root):
    """README.md and every *.md under docs/ and examples/, build folders left out."""
    found = ["README.md"]
    for top in ("docs", "examples"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if not d.startswith("build") and d != ".git")
            found += sorted(os.path.relpath(os.path.join(folder, f), root) for f in files if f.endswith(".md"))
    return found


def parse(text):
    """The page's lines with fenced code blanked out, and its fenced blocks as
    (first line index, closing line index or None, lines between the fences)."""
    lines = text.split("\n")
    prose, blocks, i = list(lines), [], 0
    while i < len(lines):
        opener = FENCE.match(lines[i])
        if not opener or (opener[2][0] == "`" and "`" in opener[3]):
            i += 1
            continue
        close = re.compile(r"^\s*" + re.escape(opener[2][0]) + "{%d,}\\s*$" % len(opener[2]))
        end = next((j for j in range(i + 1, len(lines)) if close.match(lines[j])), None)
        last = len(lines) - 1 if end is None else end
        blocks.append((i, end, lines[i + 1:last + (end is None)]))
        prose[i:last + 1] = [""] * (last + 1 - i)
        i = last + 1
    return prose, blocks


def anchors(prose):
    """The anchors GitHub gives the page's headings: lowercase, every character
    but letters, digits, spaces, hyphens and underscores dropped, spaces made
    hyphens, a repeated anchor suffixed -1, -2..."""
    seen = {}
    for line in prose:
        heading = HEADING.match(line)
        if not heading:
            continue
        text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading[2] or "")  # a link shows its text
        text = re.sub(r"<[^>]+>", "", text)
        slug = "".join(c for c in text.lower() if c.isalnum() or c in " -_").replace(" ", "-")
        anchor = slug
        while anchor in seen:
            seen[slug] += 1
            anchor = f"{slug}-{seen[slug]}"
        seen[anchor] = 0
    return set(seen)


def link_targets(prose):
    """(line number, target) of each inline link and reference definition
    outside code; inline code spans are blanked a paragraph at a time."""
    text = "\n".join(prose)
    paragraphs = re.split(r"(\n\s*\n)", text)
    text = "".join(CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m[0]), p) for p in paragraphs)
    for m in LINK.finditer(text):
        yield text.count("\n", 0, m.start(1)) + 1, m[1].strip("<>")
    for number, line in enumerate(text.split("\n"), 1):
        definition = DEFINITION.match(line)
        if definition:
            yield number, definition[2].strip("<>")


def check(root):
    failures, copies, links, absolute = [], 0, 0, 0
    cache = {}

    def page(path):
        if path not in cache:
            with open(os.path.join(root, path), encoding="utf-8") as f:
                cache[path] = parse(f.read())
        return cache[path]

    def fail(where, line, subject, why):
        failures.append(f"{where}:{line}: {subject}: {why}")

    listed = pages(root)
    if not os.path.isfile(os.path.join(root, "README.md")):
        return ["README.md:0: the tree's README: missing"], listed, 0, 0, 0
    for where in listed:
        prose, blocks = page(where)
        starts = {block[0]: block for block in blocks}
        for i, line in enumerate(prose):
            marker = MARKER.match(line)
            if not marker:
                if line.lstrip().startswith("<!--") and "copy of" in line:
                    fail(where, i + 1, line.strip(), "not a marker of the form <!-- copy of PATH -->")
                continue
            copies += 1
            path, subject = marker[1], f"copy of {marker[1]}"
            block = starts.get(i + 1)
            inside = os.path.normpath(path)
            if os.path.isabs(path) or inside == ".." or inside.startswith("../"):
                # Only a file of the tree is shown; nothing outside it is read.
                fail(where, i + 1, subject, "leaves the tree")
            elif not os.path.isfile(os.path.join(root, path)):
                fail(where, i + 1, subject, "no such file")
            elif block is None:
                fail(where, i + 1, subject, "the marker is not followed by a code block")
            elif block[1] is None:
                fail(where, i + 1, subject, "the code block is not closed")
            else:
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    want = f.read().splitlines()
                if block[2] != want:
                    diff = difflib.unified_diff(want, block[2], path, f"{where} (copy)", lineterm="")
                    fail(where, i + 1, subject, "differs from the file (- file, + copy):\n" + "\n".join(diff))
        for line, target in link_targets(prose):
            if ABSOLUTE.match(target):
                absolute += 1
                continue
            links += 1
            path, _, fragment = target.partition("#")
            path, fragment = unquote(path), unquote(fragment)
            if path.startswith("/"):
                resolved = os.path.normpath(path.lstrip("/"))
            else:
                resolved = os.path.normpath(os.path.join(os.path.dirname(where), path or os.path.basename(where)))
            if resolved == ".." or resolved.startswith("../"):
                fail(where, line, f"link {target}", "leaves the tree")
            elif not os.path.exists(os.path.join(root, resolved)):
                fail(where, line, f"link {target}", f"no such file or folder {resolved}")
            elif fragment and resolved.endswith(".md") and fragment not in anchors(page(resolved)[0]):
                fail(where, line, f"link {target}", f"no heading with anchor #{fragment} in {resolved}")
    # A tree that lost its markers would pass the copy check vacuously.
    if copies == 0:
        fail("README.md", 0, "copies", "no page holds a <!-- copy of PATH --> marker")
    return failures, listed, copies, links, absolute


def run(root):
    failures, listed, copies, links, absolute = check(root)
    for failure in failures:
        print(f"check-docs: {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"check-docs: {len(listed)} page(s), {copies} copied file(s) and {links} link(s) hold"
          f" ({absolute} absolute URL(s) not fetched)")
    return 0


COPIED = "int main() {\n  return 0;\n}\n"
GOOD = {
    "examples/a.cpp": COPIED,
    "README.md": "# Title\n\n<!-- copy of examples/a.cpp -->\n```cpp\n" + COPIED + "```\n\n"
                 "See [the guide](docs/guide/USAGE.md#the-start-call-step-2) and [its notes](docs/guide/USAGE.md#notes-1),\n"
                 "[the copy](#title), [the examples](examples/), [the site](https://example.invalid/x).\n",
    "docs/guide/USAGE.md": "# Usage\n\n## The `start()` call, step 2!\n\n## Notes\n\n## Notes\n\n"
                           "Back to [the README](../../README.md#title), [the steps](#the-start-call-step-2)\n"
                           "and [the code][code]; `[not a link](missing.md)` is code.\n\n"
                           "```md\n[not a link](missing.md)\n# Not a heading\n```\n\n[code]: ../../examples/a.cpp\n",
    "examples/build-x/NOTES.md": "A build folder's copy of a page is not read: [gone](missing.md).\n",
}
# Each break: (what it is, file, text replaced, replacement, what the check must say).
BREAKS = [
    ("a line of the copy changed", "README.md", "```cpp\nint main() {\n  return 0;", "```cpp\nint main() {\n  return 1;",
     "README.md:3: copy of examples/a.cpp: differs"),
    ("a line of the copy dropped", "README.md", "```cpp\nint main() {\n  return 0;\n", "```cpp\nint main() {\n",
     "README.md:3: copy of examples/a.cpp: differs"),
    ("a line added to the copy", "README.md", "```cpp\nint main() {\n", "```cpp\nint main() {\n  int unused = 0;\n",
     "README.md:3: copy of examples/a.cpp: differs"),
    ("the copy's block left open", "README.md", "}\n```\n", "}\n", "README.md:3: copy of examples/a.cpp: the code block is not closed"),
    ("the only marker gone", "README.md", "<!-- copy of examples/a.cpp -->\n", "", "no page holds a <!-- copy of PATH --> marker"),
    ("the marker misspelt", "README.md", "<!-- copy of examples/a.cpp -->", "<!-- copy of examples/a.cpp-->",
     "README.md:3: <!-- copy of examples/a.cpp-->: not a marker"),
    ("the copied file changed", "examples/a.cpp", "return 0;", "return 2;", "README.md:3: copy of examples/a.cpp: differs"),
    ("the copied file gone", "examples/a.cpp", COPIED, None, "README.md:3: copy of examples/a.cpp: no such file"),
    ("a copy of a file outside the tree", "README.md", "<!-- copy of examples/a.cpp -->",
     "<!-- copy of ../outside.cpp -->", "README.md:3: copy of ../outside.cpp: leaves the tree"),
    ("a link to a missing page", "README.md", "(docs/guide/USAGE.md#notes-1)", "(docs/USAGE.md#notes-1)",
     "README.md:10: link docs/USAGE.md#notes-1: no such file"),
    ("a link to a missing heading of another page", "README.md", "#the-start-call-step-2)", "#the-start-call)",
     "README.md:10: link docs/guide/USAGE.md#the-start-call: no heading"),
    ("a link to a missing heading of the same page", "docs/guide/USAGE.md", "(#the-start-call-step-2)", "(#steps)",
     "docs/guide/USAGE.md:9: link #steps: no heading"),
    ("a link to a heading that is only in a code block", "docs/guide/USAGE.md", "(#the-start-call-step-2)",
     "(#not-a-heading)", "docs/guide/USAGE.md:9: link #not-a-heading: no heading"),
    ("a link of a page in a subfolder made from the root", "docs/guide/USAGE.md", "(../../README.md#title)", "(README.md#title)",
     "docs/guide/USAGE.md:9: link README.md#title: no such file"),
    ("a reference definition to a missing file", "docs/guide/USAGE.md", "[code]: ../../examples/a.cpp", "[code]: ../examples/a.cpp",
     "docs/guide/USAGE.md:17: link ../examples/a.cpp: no such file"),
]


def self_test():
    def check_tree(files):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                if text is not None:
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as f:
                        f.write(text)
            return check(root)[0]

    status = 0
    failures = check_tree(GOOD)
    if failures:
        print("self-test: the good tree was refused:", *failures, sep="\n  ", file=sys.stderr)
        status = 1
    else:
        print("self-test: the good tree passes (copy, anchors with code and punctuation, a repeated heading's -1,"
              " links in code and build folders ignored)")
    for name, path, old, new, expected in BREAKS:
        assert old in GOOD[path], name
        broken = dict(GOOD, **{path: None if new is None else GOOD[path].replace(old, new, 1)})
        failures = check_tree(broken)
        said = next((f for f in failures if expected in f), None)
        if said:
            first, *rest = said.splitlines()
            changed = [line for line in rest[2:] if line[:1] in "+-"]  # a copy's differing lines
            print(f"self-test: {name} fails the check: {first}", *changed)
        else:
            print(f"self-test: {name} was not caught as expected ({expected}); the check said:",
                  *failures, sep="\n  ", file=sys.stderr)
            status = 1
    return status


here, args = sys.argv[1], sys.argv[2:]
if args == ["--self-test"]:
    sys.exit(self_test())
sys.exit(run(os.path.realpath(args[0] if args else here)))
PY
