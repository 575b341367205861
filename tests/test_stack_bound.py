"""The stack bound behind RecursionError, in a plain program built with the module's own query
(tests/stack_probe): with this system's C library, and, where zig's C++ compiler is installed
(`pip install ziglang`), statically with musl, whose account of the main thread's stack differs,
for x86-64, 32-bit x86 and aarch64 (under qemu-user) as far as this machine runs them.

The probe recurses a kibibyte a frame until the bound says stop. It must stop (not die of
SIGSEGV) and no earlier than a margin above the stack's end: the bound is the end of the stack
the system allows, not the part mapped so far.
"""

import importlib.util
import os
import resource
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = [os.path.join(HERE, "stack_probe", "stack_probe.cpp"),
           os.path.join(HERE, "..", "sources", "stack_bound.cpp")]
INCLUDE = os.path.join(HERE, "..", "sources")
MIB = 1 << 20
MARGIN = 256 * 1024  # the bound's margin above the stack's end, or an eighth of a small stack
SLACK = 64 * 1024  # what lies between a stack's end and the probe's first frame

# Each toolchain: how to compile, and how to run what it builds (None: natively).
TOOLCHAINS = {
    "host": None,
    "x86_64-linux-musl": None,
    "x86-linux-musl": None,
    "aarch64-linux-musl": "qemu-aarch64",
}
CASES = {
    "main thread, 8 MiB limit": ("main", 8 * MIB),
    "main thread, 32 MiB limit": ("main", 32 * MIB),
    "thread of 1 MiB": ("thread", MIB),
    "thread of 256 KiB": ("thread", 256 * 1024),
}


def build(toolchain, directory):
    output = os.path.join(directory, "stack_probe-" + toolchain)
    if toolchain == "host":
        compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
        if compiler is None or not sys.platform.startswith("linux"):
            pytest.skip("needs a C++ compiler on Linux")
        command = [compiler, "-pthread"]
    else:
        if importlib.util.find_spec("ziglang") is None:
            pytest.skip("needs zig's C++ compiler (pip install ziglang)")
        command = [sys.executable, "-m", "ziglang", "c++", "-target", toolchain, "-static"]
    command += ["-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-I", INCLUDE, *SOURCES,
                "-o", output]
    subprocess.run(command, check=True, capture_output=True, timeout=300, cwd=directory)
    return output


@pytest.fixture(scope="module", params=TOOLCHAINS)
def probe(request, tmp_path_factory):
    toolchain = request.param
    program = [build(toolchain, str(tmp_path_factory.mktemp("stack-probe")))]
    emulator = TOOLCHAINS[toolchain]
    if emulator is not None:
        found = shutil.which(emulator) or shutil.which(emulator + "-static")
        if found is None:
            pytest.skip(f"needs {emulator} to run {toolchain} programs")
        program.insert(0, found)
    try:
        subprocess.run(program + ["thread", str(MIB)], capture_output=True, timeout=60)
    except OSError as exc:  # a kernel without 32-bit support, say
        pytest.skip(f"this machine does not run {toolchain} programs: {exc}")
    return program


@pytest.mark.parametrize("case", CASES)
def test_the_bound_stops_recursion_near_the_end_of_the_stack(probe, case):
    where, size = CASES[case]
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if where == "main" and hard != resource.RLIM_INFINITY and hard < size:
        pytest.skip(f"the hard limit on the stack's size is below {size} bytes")
    if where == "main" and size > 8 * MIB and os.environ.get("KIV_EMULATOR") == "qemu-user":
        # Seen under qemu-user: the bound of a glibc program's main thread stays at 8 MiB
        # whatever limit it is started with, which stops the recursion early but safely.
        pytest.skip("under qemu-user a glibc main thread's stack is found at 8 MiB, not its limit")

    def limit_the_main_stack():
        if where == "main":
            resource.setrlimit(resource.RLIMIT_STACK, (size, hard))

    arguments = ["main"] if where == "main" else ["thread", str(size)]
    process = subprocess.run(probe + arguments, capture_output=True, text=True, timeout=60,
                             preexec_fn=limit_the_main_stack)
    # A recursion past the stack's end would have died of SIGSEGV.
    assert process.returncode == 0, (process.returncode, process.stderr)
    reached = int(process.stdout)
    assert reached >= size - min(size // 8, MARGIN) - SLACK, (reached, size)
