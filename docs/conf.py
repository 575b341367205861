"""Sphinx configuration: the guide pages, and the API reference read from the type stubs.

The module's classes and methods carry no docstrings at run time, so the reference is made from
`kiv_debug_engine.pyi` by sphinx-autoapi, which reads source files without importing them. It
is given a folder holding the stubs alone, so that nothing else in the repository is scanned.
"""

import atexit
import pathlib
import re
import shutil
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

project = "kiv_debug_engine"
release = re.search(r'^version = "(.+)"', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
version = release

extensions = ["autoapi.extension"]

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


# The stubs' type variables are their own plumbing, and the protocols' earlier names are kept for
# code that imports them, not to be documented twice.
_HIDDEN = ("_F", "_T_co", "_Anchor", "_StartPosition", "_SizedIterable")


def _skip_plumbing(app, what, name, obj, skip, options):
    return True if name.rsplit(".", 1)[-1] in _HIDDEN else skip


def setup(app):
    app.connect("autoapi-skip-member", _skip_plumbing)

# The stubs' names for numpy.typing's NDArray and the typing helpers are not documented here.
suppress_warnings = ["autoapi.python_import_resolution"]
nitpicky = False

exclude_patterns = ["_build"]
html_theme = "alabaster"
html_theme_options = {
    "description": "Tag positioning from anchor distances",
    "fixed_sidebar": True,
    "page_width": "1100px",
    "sidebar_width": "260px",
}
html_title = f"kiv_debug_engine {release}"
