#include "accumulate/labels.hpp"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace kova {

namespace {

using Numbering = JoinedNumbering<std::string_view, ByteTraits>;

template <typename Offset>
void add_chunks(const std::vector<TextChunk<Offset>>& chunks, Numbering& numbering, int64_t*& numbers) {
    for (const TextChunk<Offset>& chunk : chunks) {
        numbering.add(
            chunk.length,
            [&chunk](std::size_t i) {
                // Buffers that crossed a process (a Dask worker's) may not be aligned to their type.
                Offset begin, end;
                std::memcpy(&begin, chunk.offsets + i, sizeof begin);
                std::memcpy(&end, chunk.offsets + i + 1, sizeof end);
                if (begin < 0 || end < begin || static_cast<std::size_t>(end) > chunk.data_size)
                    throw std::invalid_argument("number_text: offsets outside the chunk's text");
                return std::string_view(chunk.data + begin,
                                        static_cast<std::size_t>(end) - static_cast<std::size_t>(begin));
            },
            numbers);
        numbers += chunk.length;
    }
}

// string_view compares as unsigned bytes: UTF-8 in that order is in code point order.
constexpr std::less<std::string_view> byte_order;

}  // namespace

std::vector<int64_t> number_text(const TextChunks& chunks, bool sorted, int64_t* numbers, unsigned threads) {
    Numbering numbering(threads);
    int64_t* next = numbers;
    add_chunks(chunks.narrow, numbering, next);
    add_chunks(chunks.wide, numbering, next);
    return numbering.finish(sorted ? &byte_order : nullptr, numbers, static_cast<std::size_t>(next - numbers));
}

struct TextNumbering::State {
    explicit State(unsigned threads) : numbering(threads) {}
    Numbering numbering;
};

TextNumbering::TextNumbering(unsigned threads) : state_(std::make_unique<State>(threads)) {}
TextNumbering::~TextNumbering() = default;

void TextNumbering::add(const std::string_view* labels, std::size_t n, int64_t* numbers) {
    state_->numbering.add(n, [labels](std::size_t i) { return labels[i]; }, numbers);
}

std::vector<int64_t> TextNumbering::finish(bool sorted, int64_t* numbers, std::size_t n_rows) {
    return state_->numbering.finish(sorted ? &byte_order : nullptr, numbers, n_rows);
}

}  // namespace kova
