"""Sphinx configuration: the guide pages, and the API reference read from the type stubs.

The module's classes and methods carry no docstrings at run time, so the reference is made from
`kiv_debug_engine.pyi` by sphinx-autoapi, which reads source files without importing them. It
is given a folder holding the stubs alone, so that nothing else in the repository is scanned.
"""

import ast
import atexit
import pathlib
import re
import shutil
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

project = "kiv_debug_engine"
release = re.search(r'^version = "(.+)"', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
version = release

# MyST reads CHANGELOG.md into the changelog page; the pages themselves are reStructuredText.
extensions = ["autoapi.extension", "myst_parser"]
source_suffix = {".rst": "restructuredtext"}

_stubs = pathlib.Path(tempfile.mkdtemp(prefix="kiv-docs-stubs-"))
shutil.copy(ROOT / "kiv_debug_engine.pyi", _stubs / "kiv_debug_engine.pyi")
atexit.register(shutil.rmtree, _stubs, True)
autoapi_type = "python"
autoapi_dirs = [str(_stubs)]
autoapi_file_patterns = ["*.pyi"]
autoapi_root = "api"
autoapi_add_toctree_entry = False
autoapi_member_order = "bysource"
autoapi_options = ["members", "undoc-members", "private-members", "special-members", "show-module-summary"]
autoapi_python_class_content = "both"
# The module page lists the two classes first, then the classes that exist for type checkers
# only (those the stubs mark @type_check_only), then the module's attributes and private helpers.
autoapi_template_dir = "_templates/autoapi"


def _type_check_only_classes(stubs):
    tree = ast.parse(stubs.read_text())
    return [node.name for node in tree.body if isinstance(node, ast.ClassDef)
            and any(getattr(d, "id", getattr(d, "attr", None)) == "type_check_only" for d in node.decorator_list)]


def autoapi_prepare_jinja_env(jinja_env):
    jinja_env.globals["type_check_only"] = _type_check_only_classes(ROOT / "kiv_debug_engine.pyi")


# The stubs' type variables are their own plumbing, and the protocols' earlier names are kept for
# code that imports them, not to be documented twice.
_HIDDEN = ("_F", "_T_co", "_Anchor", "_StartPosition", "_SizedIterable")


def _skip_plumbing(app, what, name, obj, skip, options):
    return True if name.rsplit(".", 1)[-1] in _HIDDEN else skip


def setup(app):
    app.connect("autoapi-skip-member", _skip_plumbing)

# The stubs' names for numpy.typing's NDArray and the typing helpers are not documented here;
# links in CHANGELOG.md point at files of the repository, for the forge's view of it, and show
# as their text on the changelog page.
suppress_warnings = ["autoapi.python_import_resolution", "myst.xref_missing"]
nitpicky = False

exclude_patterns = ["_build", "_templates"]
# Furo's content column holds the pages' code blocks whole, at up to 90 columns
# (tests/test_docs.py); traceback and console output, and wide tables, wrap (_static/wrap.css).
html_theme = "furo"
html_static_path = ["_static"]
html_css_files = ["wrap.css"]
html_title = f"kiv_debug_engine {release}"
html_show_copyright = False
