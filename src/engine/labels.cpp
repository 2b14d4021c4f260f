// Text labels numbered where they lie: Arrow's string buffers read in place without the
// interpreter, and object arrays of Python str read while it is held.
#include "accumulate/labels.hpp"
#include "engine/engine.hpp"
#include "engine/full_api/str_in_place.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::engine {

namespace {

py::IndexArray index_array(std::vector<int64_t>&& values) {
    auto owned = std::make_unique<std::vector<int64_t>>(std::move(values));
    int64_t* data = owned->data();
    const std::size_t size = owned->size();
    nb::capsule owner(owned.get(), [](void* held) noexcept { delete static_cast<std::vector<int64_t>*>(held); });
    owned.release();
    return py::IndexArray(data, {size}, owner);
}

void require_numbers_for(const Counts& numbers, std::size_t n_rows, const char* where) {
    if (numbers.shape(0) != n_rows)
        throw std::invalid_argument(std::string(where) + ": numbers must hold one entry per row");
}

// An object array's buffer, released however the numbering ends.
struct ObjectBuffer {
    explicit ObjectBuffer(nb::handle values) {
        if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) throw nb::python_error();
        if (view.ndim != 1 || view.format == nullptr || std::strcmp(view.format, "O") != 0 ||
            view.itemsize != static_cast<Py_ssize_t>(sizeof(PyObject*))) {
            PyBuffer_Release(&view);
            throw std::invalid_argument("number_text_objects: values must be a 1-D array of Python objects");
        }
    }
    ~ObjectBuffer() { PyBuffer_Release(&view); }
    ObjectBuffer(const ObjectBuffer&) = delete;
    ObjectBuffer& operator=(const ObjectBuffer&) = delete;

    ObjectItems items() const {
        return {static_cast<const char*>(view.buf), view.strides[0], static_cast<std::size_t>(view.shape[0])};
    }

    Py_buffer view{};
};

// The bytes of an exact str through the interpreter (which makes and keeps the UTF-8 form of
// non-ASCII text); false for anything else (None, NaN, numbers, subclasses), which the caller
// leaves to pandas, and for text that UTF-8 cannot hold (lone surrogates).
bool read_through_interpreter(PyObject* item, std::string_view& view) {
    if (!PyUnicode_CheckExact(item)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    view = std::string_view(text, static_cast<std::size_t>(size));
    return true;
}

// Every object made readable in place (the UTF-8 form of non-ASCII text made), the rows found
// on the numbering's threads; false at an object that no str form fits.
bool make_readable_in_place(const ObjectItems& items, kova::TextNumbering& numbering, unsigned threads) {
    constexpr std::size_t kRowsPerThread = 1 << 15;
    const std::size_t parts = std::clamp<std::size_t>(items.size / kRowsPerThread, 1, std::max(threads, 1u));
    std::vector<std::vector<std::size_t>> unreadable(parts);
    numbering.crew(parts).run(static_cast<unsigned>(parts), [&](unsigned t) {
        find_unreadable_in_place(items, items.size * t / parts, items.size * (t + 1) / parts, unreadable[t]);
    });
    std::string_view unused;
    for (const std::vector<std::size_t>& rows : unreadable)
        for (const std::size_t i : rows)
            if (!read_through_interpreter(items[i], unused)) return false;
    return true;
}

}  // namespace

nb::object number_text_objects(nb::handle values, Counts& numbers, bool sorted, unsigned threads, bool in_place) {
    const ObjectBuffer objects(values);
    const ObjectItems items = objects.items();
    require_numbers_for(numbers, items.size, "number_text_objects");
    int64_t* out = numbers.data();
    // Each str read as its UTF-8 bytes, so that rows of one label in separate objects still
    // compare quickly, and the labels sort by their bytes, which is Python's order of str. The
    // GIL is held throughout: the labels are views into the array's objects, which another
    // thread could replace, freeing them.
    auto finished = [&](kova::TextNumbering& numbering) {
        return nb::cast(index_array(numbering.finish(sorted, out, items.size)));
    };
    if (in_place && str_readable_in_place()) {
        kova::TextNumbering numbering(threads);
        if (number_in_place(items, numbering, out)) return finished(numbering);
        // Some text is not readable so (non-ASCII text met for the first time): made so, and
        // the rows numbered afresh.
        if (!make_readable_in_place(items, numbering, threads)) return nb::none();
        kova::TextNumbering afresh(threads);
        return number_in_place(items, afresh, out) ? finished(afresh) : nb::none();
    }
    // Read here through the interpreter a block at a time, to keep the views few; a row that
    // holds the row before's object (a column made by repeating objects) is not read again.
    kova::TextNumbering numbering(threads);
    constexpr std::size_t kBlock = 1 << 18;
    std::vector<std::string_view> block(std::min(kBlock, items.size));
    PyObject* previous = nullptr;
    std::string_view previous_view;
    for (std::size_t first = 0; first < items.size; first += kBlock) {
        const std::size_t n = std::min(kBlock, items.size - first);
        for (std::size_t k = 0; k < n; ++k) {
            PyObject* item = items[first + k];
            if (item != previous) {
                if (!read_through_interpreter(item, previous_view)) return nb::none();
                previous = item;
            }
            block[k] = previous_view;
        }
        numbering.add(block.data(), n, out + first);
    }
    return finished(numbering);
}

py::IndexArray number_arrow_text(const std::vector<TextBuffer>& offsets, const std::vector<Bytes>& data,
                                 Counts& numbers, bool sorted, unsigned threads) {
    if (offsets.size() != data.size())
        throw std::invalid_argument("number_arrow_text: one text buffer per offsets buffer");
    kova::TextChunks chunks;
    std::size_t n_rows = 0;
    for (std::size_t c = 0; c < offsets.size(); ++c) {
        const TextBuffer& bounds = offsets[c];
        if (bounds.shape(0) == 0) throw std::invalid_argument("number_arrow_text: an offsets buffer is empty");
        const std::size_t length = bounds.shape(0) - 1;
        const auto* text = reinterpret_cast<const char*>(data[c].data());
        const std::size_t text_size = data[c].shape(0);
        if (bounds.dtype() == nb::dtype<int32_t>()) {
            chunks.narrow.push_back({static_cast<const int32_t*>(bounds.data()), length, text, text_size});
        } else if (bounds.dtype() == nb::dtype<int64_t>()) {
            chunks.wide.push_back({static_cast<const int64_t*>(bounds.data()), length, text, text_size});
        } else {
            throw std::invalid_argument("number_arrow_text: offsets must be int32 or int64");
        }
        n_rows += length;
    }
    if (!chunks.narrow.empty() && !chunks.wide.empty())
        throw std::invalid_argument("number_arrow_text: chunks of one column hold one kind of offsets");
    require_numbers_for(numbers, n_rows, "number_arrow_text");
    int64_t* out = numbers.data();
    return index_array(released([&] { return kova::number_text(chunks, sorted, out, threads); }));
}

// Rows numbered by several columns' numbers at once, through a table over their joined range.
py::IndexArray number_joined(const std::vector<Indices>& parts, const std::vector<int64_t>& sizes, Counts& numbers) {
    if (parts.empty() || parts.size() != sizes.size())
        throw std::invalid_argument("number_joined: give one size per part, and at least one part");
    const std::size_t n_rows = parts[0].shape(0);
    require_numbers_for(numbers, n_rows, "number_joined");
    int64_t range = 1;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (parts[k].shape(0) != n_rows) throw std::invalid_argument("number_joined: the parts differ in length");
        if (sizes[k] < 1 || range > std::numeric_limits<int64_t>::max() / sizes[k] / 2)
            throw std::invalid_argument("number_joined: each size must be at least 1, and their product small");
        range *= sizes[k];
    }
    std::vector<const int64_t*> digits;
    for (const Indices& part : parts) digits.push_back(part.data());
    int64_t* out = numbers.data();
    return index_array(released([&] {
        // The joined number of each row, in mixed radix with the first part most significant,
        // so that the joined order is the parts' lexicographic order.
        std::vector<uint8_t> present(static_cast<std::size_t>(range), 0);
        for (std::size_t i = 0; i < n_rows; ++i) {
            int64_t joined = 0;
            for (std::size_t k = 0; k < digits.size(); ++k) {
                const int64_t digit = digits[k][i];
                if (digit < 0 || digit >= sizes[k])
                    throw std::invalid_argument("number_joined: part " + std::to_string(k) + " holds " +
                                                std::to_string(digit) + ", outside 0 .. size - 1");
                joined = joined * sizes[k] + digit;
            }
            out[i] = joined;
            present[static_cast<std::size_t>(joined)] = 1;
        }
        std::vector<int64_t> number_of(static_cast<std::size_t>(range)), keys;
        for (int64_t key = 0; key < range; ++key)
            if (present[static_cast<std::size_t>(key)]) {
                number_of[static_cast<std::size_t>(key)] = static_cast<int64_t>(keys.size());
                keys.push_back(key);
            }
        for (std::size_t i = 0; i < n_rows; ++i) out[i] = number_of[static_cast<std::size_t>(out[i])];
        return keys;
    }));
}

}  // namespace kova::engine
