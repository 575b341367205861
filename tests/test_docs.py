"""The documentation's examples say what the module does: the quick start's program and its
output, the figures that explain that output, the errors page's failures with their traceback
entries and messages, and a fit that does not converge; and its code blocks fit the page."""

import contextlib
import io
import math
import pathlib
import re
import sys

import numpy as np
import pytest
from scipy.optimize import minimize

from conftest import run_python
from kiv_debug_engine import DebugPostionEngine, Position

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
SOURCE_FILE = "tarvo_manager\\sources\\kiv_debug_engine"


def code_blocks(text):
    """The page's ``code-block`` directives in order, as (language, dedented body, indent)."""
    blocks = []
    lines = text.splitlines()
    for number, line in enumerate(lines):
        found = re.match(r"( *)\.\. code-block:: (\w+)$", line)
        if not found:
            continue
        indent = len(found.group(1))
        body = []
        for following in lines[number + 1:]:
            if following.strip() and len(following) - len(following.lstrip()) <= indent:
                break
            body.append(following)
        content = [row for row in body if row.strip()]
        margin = min(len(row) - len(row.lstrip()) for row in content)
        blocks.append((found.group(2), "\n".join(row[margin:] for row in body).strip("\n"), indent))
    return blocks


def section(text, title):
    """The text of the section with this title, up to the next title of the same level."""
    found = re.search(rf"^{re.escape(title)}\n(-+)\n(.*?)(?=^[^\n]+\n-+\n|\Z)", text, re.M | re.S)
    assert found, title
    return found.group(2)


def module_lines(traceback_text):
    """The module's entries of a traceback as printed, and its last line."""
    lines = [line.rstrip() for line in traceback_text.strip().splitlines()]
    return [line for line in lines if line.startswith(f'  File "{SOURCE_FILE}"')] + [lines[-1]]


ERRORS = (DOCS / "errors.rst").read_text()
MISTAKES = code_blocks(section(ERRORS, "Common mistakes"))
SETUP = MISTAKES[0][1]
# Each mistake is its code, then the traceback it gives.
CASES = [(code, pytb) for (language, code, _), (next_language, pytb, _) in zip(MISTAKES[1:], MISTAKES[2:])
         if language == "python" and next_language == "pytb"]
CASES += [tuple(block for _, block, _ in code_blocks(section(ERRORS, "What a failure looks like"))[:2])]


def run_documented(code, **names):
    """Runs a snippet of the errors page after its setup, with these names rebound."""
    namespace = {}
    exec(SETUP, namespace)
    namespace.update(names)
    exec(code, namespace)
    return namespace


def test_the_errors_page_has_its_cases():
    assert len(CASES) == 12
    assert len({code for code, _ in CASES}) == len(CASES)


@pytest.mark.parametrize("code, pytb", CASES, ids=[code.splitlines()[-1][:40] for code, _ in CASES])
def test_each_documented_failure_prints_what_the_page_says(code, pytb):
    # As the interpreter prints it, which from 3.10 on adds its suggestion of a similar name,
    # worded otherwise from 3.15 on.
    process = run_python(SETUP + "\n" + code, check=False)
    assert process.returncode == 1, process.stderr
    suggestion = r"\. Did you mean(?::? '\.?(\w+)'| '\.(\w+)' instead of '\.\w+')\?$"
    printed, documented = module_lines(process.stderr), module_lines(pytb)
    said = re.search(suggestion, documented[-1])
    if said:
        found = re.search(suggestion, printed[-1])
        if sys.version_info >= (3, 10):
            assert found and said.group(1) in found.groups(), printed[-1]
        printed[-1] = printed[-1][:found.start()] if found else printed[-1]
        documented[-1] = documented[-1][:said.start()]
    assert printed == documented


def test_the_documented_fit_that_does_not_converge():
    (_, code, _), (_, output, _) = code_blocks(section(ERRORS, "A fit that does not converge"))[:2]
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        namespace = run_documented(code, math=math)
    lines = printed.getvalue().splitlines()
    # SciPy before 1.15 spells its message as the page says it does.
    assert "``ABNORMAL_TERMINATION_IN_LNSRCH`` before" in ERRORS
    lines[0] = lines[0].replace("ABNORMAL_TERMINATION_IN_LNSRCH", "ABNORMAL: ")
    assert [line.rstrip() for line in lines] == [line.rstrip() for line in output.splitlines()]
    fit, start, engine = namespace["fit"], namespace["start"], namespace["engine"]
    assert type(fit) is Position and fit is not start
    assert (type(fit.x), fit.x, fit.y, fit.z) == (np.float64, start.x, start.y, 0)
    assert math.isnan(engine.get_sse())


def test_the_documented_way_to_tell_a_failed_fit():
    (_, code, _) = code_blocks(section(ERRORS, "A fit that does not converge"))[2]
    for ranges, failed in (([5.0, 8.06, 6.71, 9.22], False), ([5.0, math.nan, 6.71, 9.22], True)):
        namespace = run_documented(code.replace("...  # a fit not to use", "rejected = True"),
                                   math=math, ranges=ranges)
        assert namespace.get("rejected", False) is failed


INDEX = (DOCS / "index.rst").read_text()


def test_the_quick_start_is_the_example_program_and_prints_what_it_says(capsys):
    (_, program, _), (_, output, _) = code_blocks(section(INDEX, "Quick start"))[:2]
    example = (ROOT / "examples" / "readme_usage.py").read_text().split('"""', 2)[2]
    assert program.split() == example.split()
    exec(program, {})
    printed = capsys.readouterr().out
    number = r"-?\d+\.\d+(?:e-?\d+)?"
    # The last digits depend on the SciPy release, as the page says.
    assert re.sub(number, "#", printed.strip()) == re.sub(number, "#", output)
    assert [float(v) for v in re.findall(number, printed)] == pytest.approx(
        [float(v) for v in re.findall(number, output)], rel=1e-6, abs=1e-8)


def test_the_figures_that_explain_the_quick_start():
    anchors = [Position(0.0, 0.0, 0), Position(10.0, 0.0, 0), Position(0.0, 10.0, 0), Position(10.0, 10.0, 0)]
    ranges = [5.0, 8.06, 6.71, 9.22]
    engine = DebugPostionEngine(len(anchors))
    engine.set_anchor_positions(anchors)

    def cost(vector):
        return float(engine._mse(vector, anchors, ranges))

    steps = []
    start = np.array([5.0, 5.0, 0.0, 0.0, 0.0, 0.0])
    result = minimize(engine._mse, start, args=(anchors, ranges), method="L-BFGS-B",
                      options={"ftol": 0.1, "maxiter": 100}, callback=lambda v: steps.append(v.copy()))
    begin = Position(5.0, 5.0, 0)
    begin.corrections = [0.0] * 4
    fit = engine.compute_tag_position(ranges, begin)
    assert list(result.x) == [fit.x, fit.y, *fit.corrections]
    text = " ".join(section(INDEX, "Quick start").split())

    def said(value, digits):
        assert f"{value:.{digits}f}".replace("-", "−") in text, (value, digits)

    said(cost(start), 2)
    for step in steps:
        said(cost(step), 3)
    for correction in steps[0][2:]:
        said(correction, 2)
    assert cost(steps[3]) < 0.1 and len(steps) == 5
    said(cost(steps[3]) - cost(steps[4]), 3)
    penalty = float(np.sum(np.abs(result.x[2:]))) ** 2 / 4
    said(float(np.sum(np.abs(result.x[2:]))), 2)
    said(penalty, 4)
    said(result.fun, 4)
    said(result.fun - penalty, 4)
    tight = minimize(engine._mse, start, args=(anchors, ranges), method="L-BFGS-B",
                     options={"ftol": 1e-15, "gtol": 1e-12, "maxiter": 10000})
    said(tight.x[0], 4)
    said(tight.x[1], 4)
    assert max(abs(tight.x[2:])) < 0.0005
    assert "cost " + re.sub(r"e-0*", "e-", f"{tight.fun:.0e}") in text
    at_tag = Position(3.0, 4.0, 0)
    at_tag.corrections = [0.0] * 4
    refit = engine.compute_tag_position(ranges, at_tag)
    said(refit.x, 4)
    said(refit.y, 4)
    assert max(abs(refit.corrections)) < 0.001


@pytest.mark.parametrize("page", sorted(DOCS.glob("*.rst")), ids=lambda page: page.name)
def test_code_blocks_fit_the_page(page):
    # The theme's column holds 90 columns of code at the top level of a page, and a few less in a
    # list; traceback and console output wraps instead (docs/_static/wrap.css).
    for language, body, indent in code_blocks(page.read_text()):
        if language in ("pytb", "text"):
            continue
        limit = 90 if indent == 0 else 86
        assert [line for line in body.splitlines() if len(line) > limit] == [], (page.name, language)

