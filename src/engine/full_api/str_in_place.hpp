// Python str objects' UTF-8 bytes read straight from the objects, with no call into the
// interpreter, so that several threads may read them while the caller holds the GIL (which
// keeps every object alive and unchanged meanwhile). Only where this module knows the running
// interpreter's layout of str; elsewhere the bytes must be asked for under the GIL.
#pragma once

#include "accumulate/labels.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kova::engine {

// An object array as its buffer holds it: `size` pointers, `stride` bytes apart.
struct ObjectItems {
    const char* first;
    std::ptrdiff_t stride;
    std::size_t size;

    PyObject* operator[](std::size_t i) const;
};

// Whether str objects can be read in place here; decided once, under the GIL.
bool str_readable_in_place();

// Rows [begin, end) whose objects cannot be read in place (not an exact str, or non-ASCII
// text whose UTF-8 form the interpreter has not made yet), appended to `rows`.
void find_unreadable_in_place(const ObjectItems& items, std::size_t begin, std::size_t end,
                              std::vector<std::size_t>& rows);

// All rows' labels, read in place on the numbering's threads, added to `numbering` (numbers
// into `numbers`). False at an object that cannot be read in place, which spoils the numbering.
// Needs str_readable_in_place() and the GIL.
bool number_in_place(const ObjectItems& items, kova::TextNumbering& numbering, int64_t* numbers);

}  // namespace kova::engine
