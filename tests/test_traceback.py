import traceback

import pytest

from helpers import SOURCE_PATH, module_entries, module_frames


def failing_frames(exc):
    return [frame for frame, _ in module_frames(exc)]


def test_entry_renders_in_the_standard_traceback(Position):
    with pytest.raises(TypeError) as info:
        Position(1, 2)
    text = "".join(traceback.format_exception(info.type, info.value, info.value.__traceback__))
    assert (
        '  File "tarvo_manager\\sources\\kiv_debug_engine", line 6, in '
        "kiv_debug_engine.Position.__init__\n"
    ) in text
    assert text.endswith("TypeError: __init__() takes exactly 4 positional arguments (3 given)\n")


def test_entry_frame_fields(kde, Position):
    with pytest.raises(AttributeError) as info:
        repr(object.__new__(Position))
    (frame,) = failing_frames(info.value)
    code = frame.f_code
    assert code.co_filename == SOURCE_PATH
    assert code.co_name == "kiv_debug_engine.Position.__repr__"
    assert code.co_firstlineno == 12
    assert frame.f_lineno == 12
    assert (code.co_argcount, code.co_kwonlyargcount, code.co_nlocals) == (0, 0, 0)
    assert code.co_consts == () and code.co_varnames == () and code.co_freevars == ()
    assert frame.f_globals is vars(kde)


def test_repeated_failures_at_one_line_share_the_code_object(engine):
    codes = []
    for _ in range(3):
        with pytest.raises(TypeError) as info:
            engine.set_anchor_positions()
        (frame,) = failing_frames(info.value)
        codes.append(frame.f_code)
    assert codes[0] is codes[1] is codes[2]


def test_the_pending_exception_is_passed_on_unchanged(engine):
    error = KeyError("mine")

    class Anchors:
        def __iter__(self):
            raise error

    with pytest.raises(KeyError) as info:
        engine._mse([0, 0], Anchors(), [])
    assert info.value is error
    assert info.value.__context__ is None and info.value.__cause__ is None
    assert module_entries(info.value) == [("kiv_debug_engine.DebugPostionEngine._mse", 30)]
