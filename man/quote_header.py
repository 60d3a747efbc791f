#!/usr/bin/env python3
"""vorn.h is the one source of the transport contract and of every
function's promise: vorn(3) and the README quote it instead of restating it.

Each quoted part sits between two marker lines (scdoc comments in the
manual page, HTML comments in the README) naming what it holds:

    ; quoted from vorn.h: NAME          <!-- quoted from vorn.h: NAME -->
    ...                                 ...
    ; end of quote                      <!-- end of quote -->

  quote_header.py --write   rewrites every quoted part from include/vorn.h
  quote_header.py --check   fails (exit 1, with a diff) when one differs
"""
import difflib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
HEADER = ROOT / "include" / "vorn.h"
PAGES = {  # file: (marker start, marker end, fence)
    ROOT / "man" / "vorn.3.scd": ("; quoted from vorn.h: ", "; end of quote", "```"),
    ROOT / "README.md": ("<!-- quoted from vorn.h: ", "<!-- end of quote -->", "```c"),
}
BANNER = re.compile(r"/\* -{20,}\n((?: \*(?! -{20,}).*\n)*) \* -{20,} \*/\n")
# The header's own plumbing after a section's declarations, never quoted.
PLUMBING = re.compile(r"^#if defined\(VORN_BUILDING_LIBRARY\)|^#ifdef __cplusplus", re.M)


def sections(header):
    """(title, text) of each banner section, the banner included."""
    found = list(BANNER.finditer(header))
    out = []
    for i, m in enumerate(found):
        end = found[i + 1].start() if i + 1 < len(found) else len(header)
        body = header[m.end() : end]
        cut = PLUMBING.search(body)
        if cut:
            body = body[: cut.start()]
        title = m.group(1).split("\n")[0][3:].split(":")[0].split(" (")[0].split(";")[0]
        out.append((title.strip(), (m.group(0) + body).rstrip() + "\n"))
    return out


def declarations(text):
    """The VORN_API declarations of text, one line each, without VORN_API."""
    decls = re.findall(r"^VORN_API ([^;]*);", text, re.M)
    return [re.sub(r"\s+", " ", d).replace("( ", "(") for d in decls]


def names(text):
    return re.findall(r"\b(vorn_\w+)\(", "\n".join(declarations(text)))


def quotes(header):
    """What each quoted part holds, by name, for the manual page and the README."""
    parts = dict(sections(header))
    overview = header[: header.index("*/") + 2] + "\n"
    functions = ["Lifecycle", "Settings", "Reading and positioning", "Errors and status",
                 "Statistics and report", "Simulated transport"]
    for t in functions + ["Version", "Error codes", "The transport"]:
        if t not in parts:
            sys.exit(f"quote_header.py: no section '{t}' in {HEADER}")

    def block(fence, text):
        return f"{fence}\n{text}```\n"

    man = {
        "overview": block("```", overview),
        "synopsis": block("```", "#include <vorn.h>\n\n" +
                          "".join(d + ";\n" for d in declarations(header))),
        "transport": block("```", parts["The transport"]),
        "errors": block("```", parts["Error codes"]),
        "version": block("```", parts["Version"]),
        "functions": "\n".join(
            f"## {t}\n\n" + ", ".join(f"*{n}*" for n in names(parts[t])) + "\n\n" +
            block("```", parts[t]) for t in functions),
    }
    readme = {
        "transport": block("```c", parts["The transport"]),
        "errors": block("```c", parts["Error codes"]),
    }
    return {ROOT / "man" / "vorn.3.scd": man, ROOT / "README.md": readme}


def requote(path, text, wanted):
    start, end, _ = PAGES[path]
    out, lines, i, seen = [], text.split("\n"), 0, set()
    while i < len(lines):
        line = lines[i]
        out.append(line)
        i += 1
        if not line.startswith(start):
            continue
        name = line[len(start) :].removesuffix(" -->").strip()
        if name not in wanted:
            sys.exit(f"quote_header.py: {path.name}: no quote named '{name}'")
        seen.add(name)
        while i < len(lines) and lines[i] != end:
            i += 1
        if i == len(lines):
            sys.exit(f"quote_header.py: {path.name}: quote '{name}' has no end marker")
        out.extend(wanted[name].rstrip("\n").split("\n"))
    missing = set(wanted) - seen
    if missing:
        sys.exit(f"quote_header.py: {path.name}: no marker for {', '.join(sorted(missing))}")
    return "\n".join(out)


def main():
    mode = sys.argv[1] if len(sys.argv) == 2 else ""
    if mode not in ("--write", "--check"):
        sys.exit("usage: quote_header.py --write | --check")
    header = HEADER.read_text()
    failed = False
    for path, wanted in quotes(header).items():
        old = path.read_text()
        new = requote(path, old, wanted)
        if new == old:
            continue
        if mode == "--write":
            path.write_text(new)
            print(f"quote_header.py: rewrote {path.relative_to(ROOT)}")
        else:
            failed = True
            rel = str(path.relative_to(ROOT))
            sys.stdout.writelines(difflib.unified_diff(
                old.splitlines(True), new.splitlines(True), rel, rel + " (from vorn.h)"))
    if failed:
        print("quote_header.py: the quotes differ from include/vorn.h; "
              "run man/quote_header.py --write")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
