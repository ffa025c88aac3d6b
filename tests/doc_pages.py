"""The documentation as the tests read it: README.md and the pages under docs/, each section
found by its page and its heading line."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").rglob("*.md"))


def text(page):
    """The text of a page, by its path from the checkout's root ("docs/risk.md")."""
    return (ROOT / page).read_text()


def section(page, heading):
    """The text of the section of `page` that begins with the line `heading` ("## Fees"), up to
    the next heading of its level or above."""
    whole = "\n" + text(page)
    start = whole.index("\n" + heading + "\n") + len(heading) + 2
    level = heading.split(" ")[0]
    ends = [whole.find("\n" + h + " ", start) for h in ("#" * n for n in range(1, len(level) + 1))]
    return whole[start:min([e for e in ends if e >= 0], default=len(whole))]


def table(page, heading, n=0):
    """The body rows of the n-th table of a section, as lists of cell texts."""
    tables, rows = [], []
    for line in section(page, heading).splitlines() + [""]:
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            tables.append(rows[2:])
            rows = []
    return tables[n]


def examples(page, heading):
    """(code, output) of each example of a section: a python block and the plain block after it."""
    blocks = re.findall(r"```(python)?\n(.*?)```", section(page, heading), re.S)
    return [(code, shown) for (lang, code), (plain, shown) in zip(blocks, blocks[1:]) if lang and not plain]


def headings(page):
    """The heading lines of a page, outside its code blocks."""
    found, fenced = [], False
    for line in text(page).splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,6} ", line):
            found.append(line)
    return found


def anchor(heading):
    """The anchor a heading line gets where markdown is shown (GitHub's rule): its text in lower
    case, without what is neither a letter, digit, space, "-" nor "_", spaces made "-"."""
    title = heading.lstrip("#").strip().replace("`", "").lower()
    return re.sub(r"[^\w\- ]", "", title).replace(" ", "-")


def links(page):
    """(link text, target) of every inline link of a page, outside its code."""
    prose = re.sub(r"```.*?```", "", text(page), flags=re.S)
    prose = re.sub(r"`[^`]*`", "", prose)
    return re.findall(r"\[([^\]]+)\]\(([^)\s]+)\)", prose)
