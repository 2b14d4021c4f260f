// Text labels numbered where they lie: Arrow's string buffers read in place without the
// interpreter, and object arrays of Python str read under it.
#include "accumulate/labels.hpp"
#include "engine/engine.hpp"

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

    std::size_t size() const { return static_cast<std::size_t>(view.shape[0]); }
    PyObject* operator[](std::size_t i) const {
        PyObject* item;
        std::memcpy(&item, static_cast<const char*>(view.buf) + static_cast<Py_ssize_t>(i) * view.strides[0],
                    sizeof item);
        return item;
    }

    Py_buffer view{};
};

}  // namespace

nb::object number_text_objects(nb::handle values, Counts& numbers, bool sorted, unsigned threads) {
    const ObjectBuffer objects(values);
    const std::size_t n_rows = objects.size();
    require_numbers_for(numbers, n_rows, "number_text_objects");
    int64_t* out = numbers.data();
    // Each str read as its UTF-8 bytes (ASCII text in place; other text encoded once and
    // kept by the object), so that rows of one label in separate objects still compare
    // quickly, and the labels sort by their bytes, which is Python's order of str. The
    // bytes are gathered here a block at a time and numbered by the core without the
    // interpreter, which other threads (a Dask worker's, or kova's numbering another column)
    // may use meanwhile. Blocks this large keep the hand-overs of the interpreter few, and give
    // each of the numbering's threads a long run of rows.
    kova::TextNumbering numbering(threads);
    constexpr std::size_t kBlock = 1 << 18;
    std::vector<std::string_view> block(std::min(kBlock, n_rows));
    PyObject* previous = nullptr;
    std::size_t first = 0;
    while (first < n_rows) {
        const std::size_t n = std::min(kBlock, n_rows - first);
        for (std::size_t k = 0; k < n; ++k) {
            PyObject* item = objects[first + k];
            if (item == previous) {
                block[k] = block[k == 0 ? kBlock - 1 : k - 1];
                continue;
            }
            // Anything but exact str (None, NaN, numbers, subclasses) is left to the caller,
            // as is text that UTF-8 cannot hold (lone surrogates).
            if (!PyUnicode_CheckExact(item)) return nb::none();
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item, &size);
            if (text == nullptr) {
                PyErr_Clear();
                return nb::none();
            }
            block[k] = std::string_view(text, static_cast<std::size_t>(size));
            previous = item;
        }
        // The objects stay alive (the array holds them) and their bytes unchanged meanwhile.
        released([&] { numbering.add(block.data(), n, out + first); });
        first += n;
    }
    return nb::cast(index_array(released([&] { return numbering.finish(sorted, out, n_rows); })));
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
