// Built against the interpreter's full C API, outside the stable ABI that the rest of the
// module keeps to. The layout of str is not in that ABI, but it is fixed within a minor version
// of CPython: it is read here only on a version known to share it with the headers this file
// was built with, and only once a few probe strings read here as the interpreter gives them.
// Everything called from the interpreter is in the stable ABI; the rest is inline field reads.
#include "engine/full_api/str_in_place.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace kova::engine {

namespace {

// Minor versions of CPython 3 with one layout of str where the GIL is kept (PyASCIIObject,
// PyCompactUnicodeObject and the object header before them, as their headers define them):
// 3.12's and 3.13's headers compared, 3.14's as published.
constexpr unsigned long kSameStrLayout[] = {12, 13, 14};

bool shares_layout(unsigned long minor) {
    return std::find(std::begin(kSameStrLayout), std::end(kSameStrLayout), minor) != std::end(kSameStrLayout);
}

bool layout_known(unsigned long running_version) {
    const unsigned long major = running_version >> 24, minor = (running_version >> 16) & 0xFF;
    if (major != PY_MAJOR_VERSION) return false;
    return minor == PY_MINOR_VERSION || (shares_layout(minor) && shares_layout(PY_MINOR_VERSION));
}

bool read_one(PyObject* item, std::string_view& view) {
    if (!PyUnicode_CheckExact(item)) return false;
    if (PyUnicode_IS_COMPACT_ASCII(item)) {  // ASCII is its own UTF-8
        view = std::string_view(static_cast<const char*>(PyUnicode_DATA(item)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)));
        return true;
    }
    // Other text, compact or not, keeps its UTF-8 form here once it is made.
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(item);
    if (compact->utf8 == nullptr) return false;  // made on first asking, which needs the GIL
    view = std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
    return true;
}

// Whether probe strings of each kind of storage read here as the interpreter gives them.
bool probes_read_alike() {
    const std::string texts[] = {"",
                                 "a",
                                 "speaker 042",
                                 std::string(300, 'k'),
                                 "Jos\xc3\xa9",
                                 "\xe2\x82\xac 12",
                                 "\xf0\x9f\x98\x80 \xe2\x82\xac \xc3\xa9"};
    for (const std::string& text : texts) {
        PyObject* probe = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (probe == nullptr) {
            PyErr_Clear();
            return false;
        }
        Py_ssize_t size = 0;
        const char* expected = PyUnicode_AsUTF8AndSize(probe, &size);  // makes the UTF-8 form of other text
        std::string_view got;
        const bool alike = expected != nullptr && read_one(probe, got) && got.data() == expected &&
                           got.size() == static_cast<std::size_t>(size) && got == text;
        if (expected == nullptr) PyErr_Clear();
        Py_DecRef(probe);
        if (!alike) return false;
    }
    PyObject* number = PyLong_FromLong(42);
    if (number == nullptr) {
        PyErr_Clear();
        return false;
    }
    std::string_view unused;
    const bool refused = !read_one(number, unused);
    Py_DecRef(number);
    return refused;
}

}  // namespace

bool str_readable_in_place() {
#ifdef Py_GIL_DISABLED
    return false;  // without the GIL, nothing keeps the objects as they are while threads read them
#else
    static const bool readable = layout_known(Py_Version) && probes_read_alike();
    return readable;
#endif
}

PyObject* ObjectItems::operator[](std::size_t i) const {
    PyObject* item;
    std::memcpy(&item, first + static_cast<std::ptrdiff_t>(i) * stride, sizeof item);
    return item;
}

void find_unreadable_in_place(const ObjectItems& items, std::size_t begin, std::size_t end,
                              std::vector<std::size_t>& rows) {
    std::string_view unused;
    for (std::size_t i = begin; i < end; ++i)
        if (!read_one(items[i], unused)) rows.push_back(i);
}

bool number_in_place(const ObjectItems& items, kova::TextNumbering& numbering, int64_t* numbers) {
    struct Unreadable {};
    try {
        numbering.add(
            items.size,
            [&items](std::size_t i) {
                std::string_view view;
                if (!read_one(items[i], view)) throw Unreadable{};
                return view;
            },
            numbers);
    } catch (const Unreadable&) {
        return false;
    }
    return true;
}

}  // namespace kova::engine
