// The lines behind one connection: the focal lines of a frame at which accumulation counts
// it, read from the connection's two code columns in place.
#include "accumulate/lines.hpp"
#include "engine/engine.hpp"

#include <stdexcept>
#include <utility>

namespace kova::engine {

namespace {

// A vector handed to NumPy without a copy: the array owns it.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> owned_array(std::vector<T>&& values) {
    // The vector moves to the heap so that its buffer outlives this call. The capsule deletes it
    // once the last array that refers to it is gone, so the array's data pointer stays valid until
    // then.
    auto* held = new std::vector<T>(std::move(values));
    nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(held->data(), {held->size()}, owner);
}

}  // namespace

nb::tuple connection_lines(const std::vector<Column>& code_columns, const std::optional<Indices>& line_order,
                           const Indices& conversation_starts, const std::optional<LineFlags>& candidates,
                           int32_t window_back, int32_t window_forward, bool binary, bool ordered, unsigned threads) {
    // The offsets hold one entry more than there are conversations: {0, 3, 7} means two, {0} means
    // none. An empty array would take the subtraction below under zero.
    if (conversation_starts.shape(0) == 0)
        throw std::invalid_argument("connection_lines: conversation_starts must hold at least one offset");
    kova::ConversationLines lines;
    // With no code columns there are no lines, so candidates, if given, must then be empty too.
    lines.n_lines = code_columns.empty() ? 0 : code_columns[0].shape(0);
    for (const Column& column : code_columns) {
        if (column.shape(0) != lines.n_lines)
            throw std::invalid_argument("connection_lines: every code column must hold a value for every line");
        lines.codes.push_back(code_column(column));
    }
    if (line_order) {
        lines.line_order = line_order->data();
        lines.n_ordered_lines = line_order->shape(0);
    }
    lines.conversation_starts = conversation_starts.data();
    lines.n_conversations = conversation_starts.shape(0) - 1;
    if (candidates && candidates->shape(0) != lines.n_lines)
        throw std::invalid_argument("connection_lines: candidates must hold one flag per line");
    // A null pointer stands for no candidates given.
    const uint8_t* flags = candidates ? candidates->data() : nullptr;
    // The call runs without the interpreter, on plain values and on pointers borrowed from the
    // arguments, which outlive it.
    kova::ConnectionLines found = released(
        [&] { return kova::connection_lines(lines, flags, window_back, window_forward, binary, ordered, threads); });
    // Python objects are made only here, with the interpreter held again. Callers unpack by
    // position: focal, first, last, weight.
    return nb::make_tuple(owned_array(std::move(found.focal)), owned_array(std::move(found.first)),
                          owned_array(std::move(found.last)), owned_array(std::move(found.weight)));
}

}  // namespace kova::engine
