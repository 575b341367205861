#include "traceback_entry.hpp"

#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <cstring>

#include "compat.hpp"
#include "kiv_debug_engine.hpp"
#include "py_ref.hpp"

namespace kiv {
namespace {

// One code object per failing line, for the life of the process: a statement that fails again
// costs one search and one frame. The key is the line alone, so every entry at a line shares
// the name of the first one recorded there.
struct CacheEntry {
    std::int32_t line;
    PyObject *code;  // owned by the cache
};

struct CodeCache {
    std::int32_t count;
    std::int32_t capacity;
    CacheEntry *entries;  // sorted by line, ascending
};

constexpr std::int32_t kCacheGrowth = 64;

CodeCache code_cache = {0, 0, nullptr};

// Where there is no GIL, held while the cache is searched or extended, which runs no Python code;
// only a failing statement takes it. A code object once in the cache stays there for the life of
// the process, so one that a search found stays alive after the lock is let go.
compat::Mutex code_cache_lock;

// Lowest position whose line is not below `line`. Lines mostly arrive in ascending order, so
// the end is tried before bisecting.
std::int32_t cache_position(std::int32_t line) noexcept
{
    if (code_cache.count > 0 && line > code_cache.entries[code_cache.count - 1].line) {
        return code_cache.count;
    }
    std::int32_t low = 0;
    std::int32_t high = code_cache.count;
    while (low < high) {
        std::int32_t middle = low + (high - low) / 2;
        if (code_cache.entries[middle].line < line) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

PyObject *cache_lookup(std::int32_t line) noexcept
{
    compat::MutexHold hold(code_cache_lock);
    std::int32_t position = cache_position(line);
    if (position < code_cache.count && code_cache.entries[position].line == line) {
        return code_cache.entries[position].code;
    }
    return nullptr;
}

// Storage that cannot be had only costs the cache: the entry is then made without it. A line
// that another failure recorded while this one made its code object keeps the first code.
void cache_insert(std::int32_t line, PyObject *code) noexcept
{
    compat::MutexHold hold(code_cache_lock);
    if (code_cache.entries == nullptr) {
        auto *entries = static_cast<CacheEntry *>(PyMem_Malloc(kCacheGrowth * sizeof(CacheEntry)));
        if (entries == nullptr) {
            return;
        }
        Py_INCREF(code);
        entries[0] = CacheEntry{line, code};
        code_cache = CodeCache{1, kCacheGrowth, entries};
        return;
    }
    std::int32_t position = cache_position(line);
    if (position < code_cache.count && code_cache.entries[position].line == line) {
        return;
    }
    if (code_cache.count == code_cache.capacity) {
        std::int32_t capacity = code_cache.capacity + kCacheGrowth;
        auto *entries = static_cast<CacheEntry *>(
            PyMem_Realloc(code_cache.entries, static_cast<size_t>(capacity) * sizeof(CacheEntry)));
        if (entries == nullptr) {
            return;
        }
        code_cache.entries = entries;
        code_cache.capacity = capacity;
    }
    std::memmove(&code_cache.entries[position + 1], &code_cache.entries[position],
                 static_cast<size_t>(code_cache.count - position) * sizeof(CacheEntry));
    Py_INCREF(code);
    code_cache.entries[position] = CacheEntry{line, code};
    code_cache.count += 1;
}

// PyCode_NewEmpty gives, from 3.11 on, a code object whose one instruction maps to its first
// line; a code object without bytecode would make the interpreter report no line and make the
// traceback module fail while rendering the entry.
PyObject *make_code(const char *function_name, int line) noexcept
{
    return reinterpret_cast<PyObject *>(PyCode_NewEmpty(kSourcePath, function_name, line));
}

}  // namespace

void add_traceback_entry(const char *function_name, int line) noexcept
{
    // The code object and frame are made with the exception set aside, as the interpreter
    // expects of calls that may run Python machinery.
    Ref saved = Ref::steal(PyErr_GetRaisedException());
    Ref code = Ref::borrow(line != 0 ? cache_lookup(line) : nullptr);
    if (!code) {
        code = Ref::steal(make_code(function_name, line));
        if (!code) {
            return;
        }
        if (line != 0) {
            cache_insert(line, code.get());
        }
    }
    Ref frame = Ref::steal(reinterpret_cast<PyObject *>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()),
                    shared.module_namespace, nullptr)));
    if (!frame) {
        return;
    }
    compat::frame_set_line(reinterpret_cast<PyFrameObject *>(frame.get()), line);
    PyErr_SetRaisedException(saved.release());
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

}  // namespace kiv
