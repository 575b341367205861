// The frame that every failure inside the module adds to the pending exception's traceback.
#ifndef KIV_TRACEBACK_ENTRY_HPP
#define KIV_TRACEBACK_ENTRY_HPP

namespace kiv {

// Called with an exception pending. Leaves it pending, with a frame for `function_name` at
// `line` of the module's source on top of its traceback; if memory runs out on the way, the
// MemoryError replaces it.
void add_traceback_entry(const char *function_name, int line) noexcept;

}  // namespace kiv

#endif  // KIV_TRACEBACK_ENTRY_HPP
