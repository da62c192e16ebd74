#!/usr/bin/env python3
"""Renders the user's guide from Markdown to one self-contained HTML file.

    render_guide.py CMARK_GFM GUIDE.md GUIDE.html

CMARK_GFM (GitHub's CommonMark renderer, with its table extension) turns the
Markdown into HTML. Its headings carry no ids, so each gets the id that the
guide's `#anchor` links use: the heading's text in lower case, with every
character but letters, digits, '-' and '_' left out and each blank made a '-'
("Checking the setup: --check" is "checking-the-setup---check"); a second
heading of the same id gets "-1" after it, a third "-2". A table whose first
column is "log line" gets the class "log". The page is wrapped in a document
with its own style sheet: no scripts, nothing loaded from elsewhere.
The output depends on the Markdown alone and has Windows line ends, like the
other text files of the download; it is written beside GUIDE.html and renamed,
so that it is never left half written.
"""
import html
import os
import re
import subprocess
import sys

# The text runs in a column of 60em. A code block is as wide as its longest
# line, centred on the column and at most as wide as the window, so that a
# sample of the panel's output keeps its columns on one line where the window
# has the room; where it has not, the lines wrap rather than hide behind a
# scroll bar. The tables of log lines take the window's width in the same way,
# and their "log line" column a good part of it. Long inline code breaks
# anywhere rather than pushing the page sideways.
STYLE = """
body { font-family: "Segoe UI", Arial, sans-serif; line-height: 1.45; margin: 2em auto; max-width: 60em; padding: 0 1em; color: #1b1b1b; }
h1, h2, h3 { line-height: 1.2; }
h2 { border-bottom: 1px solid #ccc; padding-bottom: 0.2em; margin-top: 2em; }
code { font-family: Consolas, "DejaVu Sans Mono", monospace; font-size: 0.92em; background: #f2f2f2; padding: 0.05em 0.25em; overflow-wrap: anywhere; }
pre { background: #f2f2f2; padding: 0.6em 0.8em; box-sizing: border-box; white-space: pre-wrap; overflow-wrap: anywhere; }
pre code { padding: 0; background: none; font-size: 0.8em; }
body > pre { width: max-content; min-width: 100%; max-width: calc(100vw - 3em); position: relative; left: 50%; transform: translateX(-50%); }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #bbb; padding: 0.3em 0.5em; vertical-align: top; text-align: left; }
th { background: #e8e8e8; }
table.log { width: calc(100vw - 3em); min-width: 100%; max-width: 80em; position: relative; left: 50%; transform: translateX(-50%); }
table.log td:first-child { width: 38%; }
"""
HEADING = re.compile(r"<h([1-6])>(.*?)</h\1>", re.S)
TAG = re.compile(r"<[^>]*>")


def text_of(fragment):
    """The text an HTML fragment shows: tags left out, entities decoded."""
    return html.unescape(TAG.sub("", fragment))


def slug(text):
    """The id of a heading of this text, as the guide's `#anchor` links write it."""
    kept = re.sub(r"[^a-z0-9 _-]", "", text.strip().lower())
    return kept.replace(" ", "-")


def with_heading_ids(body):
    used = {}

    def add_id(match):
        base = slug(text_of(match.group(2)))
        count = used.get(base, 0)
        used[base] = count + 1
        heading_id = base if count == 0 else f"{base}-{count}"
        return f'<h{match.group(1)} id="{heading_id}">{match.group(2)}</h{match.group(1)}>'

    return HEADING.sub(add_id, body)


# A table whose first column is "log line": each row's first cell is a whole
# line of the log, which wraps a word or two a line unless the column is given
# the width (the style's table.log).
LOG_TABLE = re.compile(r"<table>(\s*<thead>\s*<tr>\s*<th>log line</th>)")


def with_table_classes(body):
    return LOG_TABLE.sub(r'<table class="log">\1', body)


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: render_guide.py CMARK_GFM GUIDE.md GUIDE.html")
    cmark, source, target = argv
    with open(source, "rb") as markdown:
        body = subprocess.run([cmark, "--extension", "table", "--to", "html"], stdin=markdown,
                              stdout=subprocess.PIPE, check=True).stdout.decode("utf-8")
    body = with_table_classes(with_heading_ids(body))
    first = HEADING.search(body)
    title = text_of(first.group(2)) if first else "lumenport"
    page = ("<!DOCTYPE html>\n"
            '<html lang="en">\n'
            "<head>\n"
            '<meta charset="utf-8">\n'
            '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f"<title>{html.escape(title, quote=False)}</title>\n"
            f"<style>{STYLE}</style>\n"
            "</head>\n"
            "<body>\n"
            f"{body}"
            "</body>\n"
            "</html>\n")
    partial = target + ".partial"
    with open(partial, "wb") as out:
        out.write(page.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8"))
    os.replace(partial, target)


if __name__ == "__main__":
    main(sys.argv[1:])
