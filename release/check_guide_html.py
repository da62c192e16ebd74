#!/usr/bin/env python3
"""Checks the HTML guide against the Markdown it was rendered from.

    check_guide_html.py GUIDE.md GUIDE.html

Fails (exit 1, one line per fault, each starting with FAIL) unless:
- every table of the Markdown is in the HTML, in the same order, with the same
  header, the same number of rows, and in each cell the same words;
- every link to a place in the page (href="#...") has an element of that id,
  and no id is given twice;
- every heading has an id;
- every table whose first column is "log line" is of the class "log", which
  gives that column its width;
- the contents at the top (the list after the paragraph "Contents") link every
  section and subsection heading (h2, h3), in the page's order;
- the page is self-contained: no script, and nothing loaded from elsewhere
  (no src=, no <link>, no url() or @import in its style).
"""
import html
import re
import sys

TAG = re.compile(r"<[^>]*>")
DELIMITER_ROW = re.compile(r"^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def words(text):
    """The words and numbers of a cell, whatever markup carries them."""
    return re.findall(r"[A-Za-z0-9]+", text)


def markdown_cells(line):
    """The cells of a Markdown table row: split at each '|' not escaped."""
    row = line.strip()
    if row.startswith("|"):
        row = row[1:]
    if row.endswith("|") and not row.endswith("\\|"):
        row = row[:-1]
    cells = re.split(r"(?<!\\)\|", row)
    # A link's target is not shown: [text](#place) shows "text".
    return [words(re.sub(r"\]\([^)]*\)", "]", cell.replace("\\|", "|"))) for cell in cells]


def markdown_tables(text):
    """Each table of the Markdown as a list of rows (the header first)."""
    lines = text.splitlines()
    tables = []
    fenced = False
    i = 0
    while i < len(lines):
        if FENCE.match(lines[i]):
            fenced = not fenced
        elif (not fenced and lines[i].lstrip().startswith("|") and i + 1 < len(lines)
              and DELIMITER_ROW.match(lines[i + 1])):
            rows = [markdown_cells(lines[i])]
            i += 2
            while i < len(lines) and lines[i].lstrip().startswith("|"):
                rows.append(markdown_cells(lines[i]))
                i += 1
            tables.append(rows)
            continue
        i += 1
    return tables


def html_tables(page):
    """Each <table> of the page as a list of rows of cells' words."""
    tables = []
    for table in re.findall(r"<table(?:\s[^>]*)?>(.*?)</table>", page, re.S):
        rows = []
        for row in re.findall(r"<tr>(.*?)</tr>", table, re.S):
            cells = re.findall(r"<t[hd][^>]*>(.*?)</t[hd]>", row, re.S)
            rows.append([words(html.unescape(TAG.sub("", cell))) for cell in cells])
        tables.append(rows)
    return tables


CONTENTS = "<p><strong>Contents</strong></p>"


def contents_faults(page):
    """What the contents at the top leave out or list out of order."""
    start = page.find(CONTENTS)
    if start < 0:
        return ["the page has no contents: no paragraph \"Contents\" with a list after it"]
    after = start + len(CONTENTS)
    # The list runs up to the next paragraph or heading.
    end = re.compile(r"<p>|<h[1-6]").search(page, after)
    listed = re.findall(r'href="#([^"]*)"', page[after:end.start() if end else len(page)])
    headings = [(level, heading_id, html.unescape(TAG.sub("", text)))
                for level, heading_id, text in re.findall(r'<h([23]) id="([^"]*)">(.*?)</h\1>', page, re.S)]
    found = []
    for level, heading_id, text in headings:
        if heading_id not in listed:
            found.append(f'the contents do not list the heading "{text}" (h{level}, #{heading_id})')
    wanted = [heading_id for _, heading_id, _ in headings]
    in_order = [heading_id for heading_id in listed if heading_id in wanted]
    if not found and in_order != wanted:
        found.append(f"the contents list the headings in another order than the page: {in_order}")
    return found


def faults(markdown, page):
    found = []
    expected, rendered = markdown_tables(markdown), html_tables(page)
    if not expected:
        found.append("the Markdown has no table: the check cannot tell whether tables survive")
    if len(rendered) != len(expected):
        found.append(f"the Markdown has {len(expected)} tables, the HTML {len(rendered)}")
    for number, (want, got) in enumerate(zip(expected, rendered), start=1):
        header = " | ".join(" ".join(cell) for cell in want[0])
        if len(got) != len(want):
            found.append(f"table {number} ({header}): {len(want)} rows in the Markdown, {len(got)} in the HTML")
            continue
        for row_number, (want_row, got_row) in enumerate(zip(want, got)):
            if want_row != got_row:
                found.append(f"table {number} ({header}), row {row_number}: "
                             f"{[' '.join(c) for c in want_row]} became {[' '.join(c) for c in got_row]}")

    ids = re.findall(r'\sid="([^"]*)"', page)
    for twice in sorted({i for i in ids if ids.count(i) > 1}):
        found.append(f'the id "{twice}" is given more than once')
    for target in sorted(set(re.findall(r'href="#([^"]*)"', page))):
        if target not in ids:
            found.append(f'the link to "#{target}" has no element of that id')
    for heading in re.findall(r"<h[1-6](?:\s[^>]*)?>", page):
        if " id=" not in heading:
            found.append(f"a heading without an id: {heading}")

    for number, (attributes, first) in enumerate(
            re.findall(r"<table((?:\s[^>]*)?)>\s*<thead>\s*<tr>\s*<th[^>]*>(.*?)</th>", page, re.S), start=1):
        if html.unescape(TAG.sub("", first)).strip() == "log line" and 'class="log"' not in attributes:
            found.append(f'table {number} (log line ...) is not of the class "log": its log lines get no width')
    found.extend(contents_faults(page))

    for pattern, what in ((r"<script", "a script"), (r"\ssrc=", "a src= attribute"),
                          (r"<link\b", "a <link> element"), (r"url\(", "a url() in the style"),
                          (r"@import", "an @import in the style")):
        if re.search(pattern, page, re.I):
            found.append(f"the page is not self-contained: it has {what}")
    return found


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: check_guide_html.py GUIDE.md GUIDE.html")
    with open(argv[0], encoding="utf-8") as source:
        markdown = source.read()
    with open(argv[1], encoding="utf-8") as rendered:
        page = rendered.read()
    found = faults(markdown, page)
    for fault in found:
        print(f"FAIL: {fault}")
    if found:
        return 1
    links = set(re.findall(r'href="#([^"]*)"', page))
    print(f"{len(markdown_tables(markdown))} tables and {len(links)} links to places in the page checked")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
