"""The file lists of the README ("Layout") and of the maintainer's page (docs/internals.rst, "The
files") against the tree: one line per entry, every source file named once, every top-level
entry named, nothing named that is not there, and the same entries in both lists, in the same order.

An entry is the first path of its line, in backquotes; `sources/x.{hpp,cpp}` names a header and
its source together. The tree is what git would hold: names that .gitignore matches are left
out, and so are hidden top-level entries (tools' caches), which a list may name but need not.
"""

import collections
import fnmatch
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Each list: the page, the text of its section, and how a line names its entry.
LISTS = {
    "README.md": (r"^## Layout\n(.*?)(?=^## |\Z)", r"- `([^`]+)`: \S"),
    "docs/internals.rst": (r"^The files\n-+\n(.*?)(?=^[^\n]+\n-+\n|\Z)", r"- ``([^`]+)``: \S"),
}


def listed(page):
    """The entries of a page's list, in order, and the lines of the list that name none."""
    section, entry = LISTS[page]
    found = re.search(section, (ROOT / page).read_text(), re.M | re.S)
    assert found, page
    entries, strays = [], []
    for line in found.group(1).splitlines():
        if line.startswith("- "):
            named = re.match(entry, line)
            if named:
                entries.append(named.group(1))
            else:
                strays.append(line)
        elif line.startswith(" "):
            strays.append(line)  # an entry carried on to a second line
    return entries, strays


def paths(entry):
    """The paths an entry names: `a.{hpp,cpp}` is `a.hpp` and `a.cpp`."""
    braces = re.search(r"\{([^{}]*)\}", entry)
    if not braces:
        return [entry.rstrip("/")]
    return [entry[:braces.start()] + part + entry[braces.end():] for part in braces.group(1).split(",")]


def ignored(name):
    """Whether .gitignore leaves out a name at the top of the tree or in sources/."""
    patterns = [line.strip().rstrip("/") for line in (ROOT / ".gitignore").read_text().splitlines()]
    return name == ".git" or any(
        fnmatch.fnmatch(name, pattern) for pattern in patterns if pattern and "/" not in pattern)


def named_paths(page):
    return [path for entry in listed(page)[0] for path in paths(entry)]


@pytest.mark.parametrize("page", LISTS)
def test_each_line_of_the_list_names_one_entry(page):
    entries, strays = listed(page)
    assert entries and strays == []
    assert [entry for entry, count in collections.Counter(named_paths(page)).items() if count > 1] == []


@pytest.mark.parametrize("page", LISTS)
def test_the_list_names_every_source_file_and_no_other(page):
    in_tree = {f"sources/{path.name}" for path in (ROOT / "sources").iterdir() if not ignored(path.name)}
    assert {path for path in named_paths(page) if path.startswith("sources/")} == in_tree


@pytest.mark.parametrize("page", LISTS)
def test_the_list_names_every_top_level_entry_and_only_what_exists(page):
    named = named_paths(page)
    assert [path for path in named if not (ROOT / path).exists()] == []
    in_tree = {path.name for path in ROOT.iterdir() if not path.name.startswith(".") and not ignored(path.name)}
    assert {path.split("/")[0] for path in named if not path.startswith(".")} == in_tree


def test_both_lists_name_the_same_entries():
    assert listed("README.md")[0] == listed("docs/internals.rst")[0]
