/*
 * Numbers text labels by feeding them row by row to a LabelNumbering of string views, so the
 * labels' bytes must stay alive until the numbering is done. number_text handles a whole chunked
 * column in one call, while TextNumbering keeps its state across blocks. Sorting rewrites numbers
 * already handed out, so it waits until the last row is in.
 */
#include "accumulate/labels.hpp"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace kova {

namespace {

// The output pointer is taken by reference, so the wide chunks carry on where the narrow ones
// stopped.
template <typename Offset, typename Numbering>
void add_chunks(const std::vector<TextChunk<Offset>>& chunks, Numbering& numbering, int64_t*& numbers) {
    for (const TextChunk<Offset>& chunk : chunks) {
        for (std::size_t i = 0; i < chunk.length; ++i) {
            // Buffers that crossed a process (a Dask worker's) may not be aligned to their type.
            Offset begin, end;
            std::memcpy(&begin, chunk.offsets + i, sizeof begin);
            std::memcpy(&end, chunk.offsets + i + 1, sizeof end);
            // The sign and order tests come first, so that end is known not to be negative when it
            // is cast to unsigned.
            if (begin < 0 || end < begin || static_cast<std::size_t>(end) > chunk.data_size)
                throw std::invalid_argument("number_text: offsets outside the chunk's text");
            *numbers++ = numbering.add(
                std::string_view(chunk.data + begin, static_cast<std::size_t>(end) - static_cast<std::size_t>(begin)));
        }
    }
}

}  // namespace

std::vector<int64_t> number_text(const TextChunks& chunks, bool sorted, int64_t* numbers) {
    LabelNumbering<std::string_view, ByteTraits> numbering;
    int64_t* next = numbers;
    add_chunks(chunks.narrow, numbering, next);
    add_chunks(chunks.wide, numbering, next);
    if (sorted) {
        // string_view compares as unsigned bytes: UTF-8 in that order is in code point order.
        numbering.sort(std::less<std::string_view>(), numbers, static_cast<std::size_t>(next - numbers));
    }
    return numbering.first_rows();
}

struct TextNumbering::State {
    LabelNumbering<std::string_view, ByteTraits> numbering;
};

TextNumbering::TextNumbering() : state_(std::make_unique<State>()) {}
TextNumbering::~TextNumbering() = default;

void TextNumbering::add(const std::string_view* labels, std::size_t n, int64_t* numbers) {
    for (std::size_t i = 0; i < n; ++i) numbers[i] = state_->numbering.add(labels[i]);
}

// numbers is touched only when sorted, and must then hold the numbers of all blocks in one array.
// No add may follow a sorted finish, as the lookup slots keep the old numbers.
std::vector<int64_t> TextNumbering::finish(bool sorted, int64_t* numbers, std::size_t n_rows) {
    if (sorted) state_->numbering.sort(std::less<std::string_view>(), numbers, n_rows);
    return state_->numbering.first_rows();
}

}  // namespace kova
