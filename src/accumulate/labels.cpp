/*
 * Numbers the rows of chunked text columns by passing views of each chunk's bytes to one shared
 * numbering, so a label repeated in a later chunk keeps its number.
 */
#include "accumulate/labels.hpp"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace kova {

namespace {

template <typename Offset>
void add_chunks(const std::vector<TextChunk<Offset>>& chunks, TextNumbering& numbering, int64_t*& numbers) {
    for (const TextChunk<Offset>& chunk : chunks) {
        numbering.add(
            chunk.length,
            [&chunk](std::size_t i) {
                // Buffers that crossed a process (a Dask worker's) may not be aligned to their type.
                Offset begin, end;
                std::memcpy(&begin, chunk.offsets + i, sizeof begin);
                std::memcpy(&end, chunk.offsets + i + 1, sizeof end);
                // Ruling out negative offsets first keeps the cast from wrapping; offsets 3 and 7
                // pass only if data_size is at least 7.
                if (begin < 0 || end < begin || static_cast<std::size_t>(end) > chunk.data_size)
                    throw std::invalid_argument("number_text: offsets outside the chunk's text");
                return std::string_view(chunk.data + begin,
                                        static_cast<std::size_t>(end) - static_cast<std::size_t>(begin));
            },
            numbers);
        // Advances the caller's pointer, so the wide chunks' numbers follow the narrow ones'.
        numbers += chunk.length;
    }
}

}  // namespace

std::vector<int64_t> number_text(const TextChunks& chunks, bool sorted, int64_t* numbers, unsigned threads) {
    TextNumbering numbering(threads);
    int64_t* next = numbers;
    add_chunks(chunks.narrow, numbering, next);
    add_chunks(chunks.wide, numbering, next);
    // The pointer difference is the row count over all chunks, which sorting needs to renumber
    // every row.
    return numbering.finish(sorted, numbers, static_cast<std::size_t>(next - numbers));
}

}  // namespace kova
