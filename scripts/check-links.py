#!/usr/bin/env python3
"""Every relative link in the tracked Markdown files names a file that exists, and a #fragment a
heading of that file, so a page moved or a heading renamed cannot leave a reader at a dead end.
Links to other sites are not followed: the check needs no network."""
import pathlib
import re
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parent.parent
link = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
fence = re.compile(r"^\s*(```|~~~)")


def prose(path):
    """The lines outside fenced code blocks, where a link is meant as a link."""
    inside = False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if fence.match(line):
            inside = not inside
        elif not inside:
            yield number, line


def anchors(path):
    """The fragments the headings of a page get, as the usual Markdown renderers make them."""
    seen = {}
    result = set()
    for _, line in prose(path):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        slug = re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else f"{slug}-{count}")
    return result


def main():
    listed = subprocess.run(["git", "ls-files", "-z", "*.md"], cwd=root, check=True,
                            capture_output=True, text=True).stdout
    pages = [root / name for name in listed.split("\0") if name]
    faults = 0
    checked = 0
    for page in pages:
        if not page.is_file():
            continue
        for number, line in prose(page):
            for target in link.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                    continue
                checked += 1
                name, _, fragment = target.partition("#")
                goal = (page.parent / name).resolve() if name else page
                where = f"{page.relative_to(root)}:{number}"
                if not goal.exists():
                    print(f"{where}: {target}: no such file", file=sys.stderr)
                    faults += 1
                elif fragment and goal.suffix == ".md" and fragment not in anchors(goal):
                    print(f"{where}: {target}: no heading makes #{fragment}", file=sys.stderr)
                    faults += 1
    if faults:
        print(f"check-links: {faults} broken of {checked} links", file=sys.stderr)
        return 1
    print(f"check-links: {checked} links in {len(pages)} pages lead somewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main())
