// A number that changes whenever a watched dict changes, so that a lookup in it can be
// remembered; zero means "no number": the caller then looks up every time. The number must be
// one that no other code can stop from changing, and it must change only once the change is in
// the dict: a lookup made before that, and remembered under the new number, would outlive the
// value it found.
//
// Up to 3.13 it is the dict's own version tag (compat::dict_version_tag), which every dict has
// and which the dict takes only after the change is applied.
//
// 3.14 dropped the tag, and a dict watcher counts the changes instead, for the few dicts this
// module watches (its own namespace, the modules whose attributes the cost reads, and what
// numpy.sum's code reads): one count for all of them, so that a change to any makes every
// remembered lookup stale. A watcher is called before the change is applied, and the watchers of
// a dict are called in the order of their ids: a later one that fails sends its error to
// sys.unraisablehook, whose code could look up and remember the old value under the new count.
// So the module's watcher takes the highest free id, and a dict is trusted only while no watcher
// after it watches that dict, while it still watches it (other code can unwatch any dict), and
// while it is still registered (other code can clear any watcher).
//
// Where there is no GIL (a free-threaded build), a version tag is read whole, and outside the
// dict's critical section only while no other thread holds it (compat::dict_version_tag). Without
// a tag there, no dict is watched and there is no number: the watcher would be called on any
// thread, during another thread's lookups and before the change it counts is in the dict, so a
// count could not vouch for what a lookup read, and every lookup is made afresh.
#ifndef KIV_DICT_WATCH_HPP
#define KIV_DICT_WATCH_HPP

#include <Python.h>

#include <cstdint>

#include "compat.hpp"

namespace kiv {

// The watcher's state, where the dicts have no version tag.
namespace dict_watch {

inline std::uint64_t watched_dict_changes = 1;
inline PyObject *watched_dicts[16];  // borrowed; a slot empties when its dict goes away
inline int watcher_id = -1;  // -1 before one is added or when none was free, -2 once cleared
inline std::uint64_t watcher_bit = 0;  // 1 << watcher_id, in a dict's watcher bits

// Registers the watcher under the highest id free, or under none (an interpreter has eight); no
// exception is left.
void add_last_watcher() noexcept;

// watch_dict's work where dicts have no version tag.
void watch(PyObject *dict) noexcept;

// Whether the watcher's count covers every change of `dict`: the module's watcher watches it,
// no watcher called after it does, and it is still registered (PyDict_Watch refuses an id whose
// watcher was cleared, and setting a bit already set changes nothing). Called with no exception
// set, and leaves none.
inline bool counts_changes_of(PyObject *dict) noexcept
{
    std::uint64_t watchers = compat::dict_watcher_bits(dict);
    if (watchers < watcher_bit || watchers >= 2 * watcher_bit) {
        return false;
    }
    if (PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        // Cleared by other code: whatever changed since went uncounted. dict_version registers
        // the watcher again.
        ++watched_dict_changes;
        watcher_id = -2;
        watcher_bit = 0;
        return false;
    }
    return true;
}

// The count's value for a watched `dict`, or zero for one that is not watched or whose changes
// the count may have missed; watches it again where other code unwatched it.
inline std::uint64_t watched_version(PyObject *dict) noexcept
{
    for (PyObject *watched : watched_dicts) {
        if (watched != dict) {
            continue;
        }
        if (watcher_id == -2) {
            // The watcher that other code cleared is replaced, and watches its dicts again.
            add_last_watcher();
            for (PyObject *other : watched_dicts) {
                if (other != nullptr && watcher_id >= 0 && PyDict_Watch(watcher_id, other) < 0) {
                    PyErr_Clear();
                }
            }
            ++watched_dict_changes;
        } else if (watcher_id >= 0 && (compat::dict_watcher_bits(dict) & watcher_bit) == 0) {
            watch(dict);  // unwatched by other code
        }
        return counts_changes_of(dict) ? watched_dict_changes : 0;
    }
    return 0;
}

}  // namespace dict_watch

// Starts counting every change to `dict`. An interpreter has few dict watchers to give (eight)
// and the module may find them taken, or its own slots full; `dict` then goes without
// (dict_version gives zero) and nothing is raised. Every dict with a version tag has its version
// already.
inline void watch_dict(PyObject *dict) noexcept
{
    if constexpr (compat::kHaveDictVersionTag || compat::kFreeThreaded) {
        (void)dict;
    } else {
        dict_watch::watch(dict);
    }
}

// Whether `dict` still has the nonzero version that dict_version gave. A watched dict's version
// is the shared count, so the dict itself need not be looked for again. Read outside the dict's
// critical section: where there is no GIL, a dict whose lock another thread holds may be
// changing, and counts as changed.
inline bool dict_unchanged(PyObject *dict, std::uint64_t version) noexcept
{
    if constexpr (compat::kHaveDictVersionTag) {
        return version != 0 && compat::dict_version_tag(dict, true) == version;
    } else if constexpr (compat::kFreeThreaded) {
        (void)dict;
        (void)version;
        return false;
    } else {
        return version != 0 && version == dict_watch::watched_dict_changes &&
               dict_watch::counts_changes_of(dict);
    }
}

// Where there is no GIL, read it inside the dict's critical section, together with the contents
// that it vouches for.
inline std::uint64_t dict_version(PyObject *dict) noexcept
{
    if constexpr (compat::kHaveDictVersionTag) {
        return compat::dict_version_tag(dict);
    } else if constexpr (compat::kFreeThreaded) {
        (void)dict;
        return 0;
    } else {
        return dict_watch::watched_version(dict);
    }
}

}  // namespace kiv

#endif  // KIV_DICT_WATCH_HPP
