"""The method tables' checks at compile time: small translation units built against the module's
headers and this interpreter's, first as a table the module could have (it compiles), then with
one break each that a table of hand-written fields used to let through, a wrong argument count, a
null body, swapped parameter names, each of which must now fail to compile, with the diagnostic
that says why. The host's C++ compiler and, where the ziglang package is installed, zig's clang;
without a compiler (as on the wheel test machines) the tests skip."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sources")

# A class of three methods in the shapes the module's tables use. Each break puts its lines
# above MARK; the table's first entry is the one a diagnostic must point at when the compiler's
# own message is no text of ours.
UNIT = """
#include "method_object.hpp"

namespace kiv {
namespace {

PyObject *init(Parameters<N::self, N::x, N::y> parameters) noexcept
{
    return parameters.of<N::y>() != nullptr ? parameters.of<N::x>() : nullptr;
}

PyObject *repr(PyObject *self) noexcept
{
    return self;
}

PyObject *cost(Parameters<N::self, N::x, N::locations, N::distances> parameters) noexcept
{
    return parameters.of<N::distances>();
}

using Methods = MethodsOf<N::Position>;

// MARK
constexpr MethodEntry methods[] = {
    Methods::named<N::dunder_init, init>(7),
    Methods::one_argument<N::dunder_repr, repr>(11),
    Methods::named<N::_mse, cost, N::mse, N::idx>(13),
};

MethodObjects objects[std::size(methods)] = {};

// What the factories made of the names and the bodies' signatures.
constexpr bool reads(const char *text, const char *expected)
{
    for (; *expected != '\\0'; ++text, ++expected) {
        if (*text != *expected) {
            return false;
        }
    }
    return *text == '\\0';
}

static_assert(reads(methods[0].function_name, "kiv_debug_engine.Position.__init__") &&
                  reads(methods[0].qualified_name, "Position.__init__") &&
                  reads(function_name_of<N::Position, N::_mse>,
                        "kiv_debug_engine.Position._mse") &&
                  methods[0].function_name == function_name_of<N::Position, N::dunder_init>,
              "function names");
static_assert(methods[0].form == CallingForm::kNamedParameters && methods[0].argument_count == 3 &&
                  methods[0].local_count() == 3 && methods[0].variable_names[1] == N::x &&
                  methods[0].variable_names[2] == N::y,
              "a named method's parameters");
static_assert(methods[1].form == CallingForm::kOneArgument && methods[1].argument_count == 1 &&
                  methods[1].local_count() == 1 && methods[1].variable_names[0] == N::self,
              "a one-argument method");
static_assert(methods[2].argument_count == 4 && methods[2].local_count() == 6 &&
                  methods[2].variable_names[2] == N::locations &&
                  methods[2].variable_names[4] == N::mse,
              "parameters, then locals");

}  // namespace

extern const ClassSpec checked;
const ClassSpec checked = checked_class<N::Position, methods>(5, objects, nullptr);

}  // namespace kiv
"""

# Each break: the lines put above MARK, what takes the place of the table's first entry (None:
# nothing), and what the diagnostics must say; the compiler's own words, NO_MATCH, must be said
# of the first entry's line.
ENTRY = "    Methods::named<N::dunder_init, init>(7),\n"
NO_MATCH = "no matching function for call to"
BREAKS = {
    # The argument count is the body's own: a body cannot read past what it takes, nor take more
    # than the binder holds, nor be a named method of self alone.
    "reads a parameter it does not take": (
        "PyObject *short_init(Parameters<N::self, N::x> parameters) noexcept\n"
        "{\n    return parameters.of<N::y>();\n}\n",
        None,
        "a method body reads a parameter that it does not take",
    ),
    "too many parameters": (
        "PyObject *wide(Parameters<N::self, N::x, N::y, N::z, N::idx> parameters) noexcept;\n",
        "    Methods::named<N::dunder_init, wide>(7),\n",
        "a method takes at most kMaxParameters",
    ),
    "self alone, as a named method": (
        "PyObject *alone(Parameters<N::self> parameters) noexcept;\n",
        "    Methods::named<N::dunder_init, alone>(7),\n",
        "a body of self alone is a one-argument method",
    ),
    "a count given as the table used to": (
        "",
        "    Methods::named<N::dunder_init, init>(7, 3),\n",
        NO_MATCH,
    ),
    "a count of 0, which a null pointer would take": (
        "",
        "    Methods::named<N::dunder_init, init>(7, 0),\n",
        NO_MATCH,
    ),
    "one-argument body as a named one": (
        "",
        "    Methods::named<N::dunder_init, repr>(7),\n",
        "a named-parameter body is PyObject",
    ),
    # A null body.
    "null named body": ("", "    Methods::named<N::dunder_init, nullptr>(7),\n", NO_MATCH),
    "null one-argument body": (
        "",
        "    Methods::one_argument<N::dunder_repr, nullptr>(11),\n",
        NO_MATCH,
    ),
    "null body pointer": (
        "constexpr NamedBody no_body = nullptr;\n",
        "    Methods::named<N::dunder_init, no_body>(7),\n",
        "a method body is a function, not a pointer that could be null",
    ),
    # Swapped parameter names: the names come from the body's signature, so a table that names
    # them again, in any order, names variables twice; a definition whose names are swapped
    # against its declaration is another function, and the table's name then means two.
    "parameters named again in the table": (
        "",
        "    Methods::named<N::dunder_init, init, N::y, N::x>(7),\n",
        "a method's variable names are not all distinct",
    ),
    "definition swapped against its declaration": (
        "PyObject *swapped(Parameters<N::self, N::x, N::y> parameters) noexcept;\n"
        "PyObject *swapped(Parameters<N::self, N::y, N::x> parameters) noexcept\n"
        "{\n    return parameters.of<N::x>();\n}\n",
        "    Methods::named<N::dunder_init, swapped>(7),\n",
        NO_MATCH,
    ),
    "first parameter not self": (
        "PyObject *selfless(Parameters<N::x, N::self> parameters) noexcept;\n",
        "    Methods::named<N::dunder_init, selfless>(7),\n",
        "a method's first parameter is self",
    ),
    # The table's own checks.
    "two methods of one name": (
        "",
        ENTRY + "    Methods::one_argument<N::dunder_init, repr>(11),\n",
        "two methods of a class share a name",
    ),
    "an entry of another class": (
        "",
        "    MethodsOf<N::DebugPostionEngine>::named<N::dunder_init, init>(7),\n",
        "a method entry was made by the factories of another class",
    ),
}


def compilers():
    found = {}
    host = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if host is not None and os.name == "posix":
        found["host"] = [host]
    if importlib.util.find_spec("ziglang") is not None:
        found["zig"] = [sys.executable, "-m", "ziglang", "c++"]
    return found


COMPILERS = compilers()


@pytest.fixture(params=["host", "zig"])
def compiler(request):
    if request.param not in COMPILERS:
        pytest.skip(f"no {request.param} C++ compiler here (zig's comes with pip install ziglang)")
    include = sysconfig.get_paths()["include"]
    if not os.path.exists(os.path.join(include, "Python.h")):
        pytest.skip(f"this interpreter's headers are not installed ({include})")
    if not os.path.exists(os.path.join(SOURCES, "method_object.hpp")):
        pytest.skip("the module's sources are not beside the tests")
    return COMPILERS[request.param] + ["-std=c++17", "-Wall", "-Wextra", "-Werror",
                                       "-I", SOURCES, "-I", include]


def compile_unit(compiler, source, tmp_path):
    path = tmp_path / "table.cpp"
    path.write_text(source)
    process = subprocess.run(compiler + ["-c", str(path), "-o", str(tmp_path / "table.o")],
                             capture_output=True, text=True, timeout=300)
    return process.returncode, process.stdout + process.stderr


def test_a_table_of_both_forms_compiles(compiler, tmp_path):
    status, output = compile_unit(compiler, UNIT, tmp_path)
    assert status == 0, output


@pytest.mark.parametrize("lines, entry, diagnostic", BREAKS.values(), ids=list(BREAKS))
def test_a_broken_table_does_not_compile(compiler, tmp_path, lines, entry, diagnostic):
    source = UNIT.replace("// MARK\n", lines + "// MARK\n")
    if entry is not None:
        source = source.replace(ENTRY, entry)
    status, output = compile_unit(compiler, source, tmp_path)
    assert status != 0, "compiled:\n" + source
    assert diagnostic in output, output
    if diagnostic == NO_MATCH:
        entry_line = source.splitlines().index("// MARK") + 3
        assert re.search(rf"table\.cpp:{entry_line}:\d+: error: {NO_MATCH}", output), output


def test_a_body_defined_apart_keeps_the_declared_parameters(compiler, tmp_path):
    """_mse's entry sees only the declaration in fit_cost.hpp: a definition in fit_cost.cpp whose
    parameter names were swapped would be another function, which the linker of an extension
    leaves undefined until the import fails. fit_cost.cpp's own check makes it a compile error."""
    with open(os.path.join(SOURCES, "fit_cost.cpp")) as file:
        source = file.read()
    definition = "PyObject *engine_mse(MseParameters parameters) noexcept\n"
    guard = "static_assert(std::is_same_v<decltype(engine_mse)"
    assert definition in source and guard in source
    guard_line = source[:source.index(guard)].count("\n") + 1
    status, output = compile_unit(compiler, source, tmp_path)
    assert status == 0, output
    swapped = source.replace(definition, "PyObject *engine_mse(Parameters<N::self, N::locations, "
                                         "N::x, N::distances> parameters) noexcept\n")
    status, output = compile_unit(compiler, swapped, tmp_path)
    assert status != 0, "compiled with swapped parameters"
    assert re.search(rf"table\.cpp:{guard_line}:\d+: error", output), output
