// The dict watcher's registration, and what it does when a watched dict changes.
#include "dict_watch.hpp"

#include <Python.h>

#include <cstdint>

#include "compat.hpp"

namespace kiv {

namespace dict_watch {

namespace {

int count_dict_change(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) noexcept
{
    ++watched_dict_changes;
    if (event == PyDict_EVENT_DEALLOCATED) {
        for (PyObject *&watched : watched_dicts) {
            if (watched == dict) {
                watched = nullptr;
            }
        }
    }
    return 0;
}

}  // namespace

void add_last_watcher() noexcept
{
    // Free ids are given lowest first; the last one given is the highest.
    int ids[8];
    int count = 0;
    while (count < 8) {
        int id = PyDict_AddWatcher(count_dict_change);
        if (id < 0) {
            PyErr_Clear();
            break;
        }
        ids[count++] = id;
    }
    for (int i = 0; i + 1 < count; ++i) {
        if (PyDict_ClearWatcher(ids[i]) < 0) {
            PyErr_Clear();
        }
    }
    watcher_id = count > 0 ? ids[count - 1] : -1;
    watcher_bit = count > 0 ? static_cast<std::uint64_t>(1) << watcher_id : 0;
}

void watch(PyObject *dict) noexcept
{
    // Whatever was remembered about a dict watched before no longer holds.
    ++watched_dict_changes;
    if (watcher_id == -1) {
        add_last_watcher();
    }
    if (watcher_id < 0) {
        return;
    }
    for (PyObject *&watched : watched_dicts) {
        if (watched == dict || watched == nullptr) {
            if (PyDict_Watch(watcher_id, dict) == 0) {
                watched = dict;
            } else {
                PyErr_Clear();
            }
            return;
        }
    }
}

}  // namespace dict_watch

}  // namespace kiv
