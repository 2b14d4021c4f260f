// Labels (units, conversations) turned into numbers: each distinct label gets one, in the
// order labels first appear or in their sorted order. Lines of one conversation or unit
// usually come in runs, so a label equal to the line before's is numbered without a lookup.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string_view>
#include <utility>
#include <vector>

#include "util/threads.hpp"

namespace kova {

// Numbers labels of any kind in first-appearance order. `Traits` tells of two labels:
// hash(label), a well-mixed 64-bit hash; equal(a, b); and same(a, b), a quick test for a
// row whose label is the row before's, that may answer false for equal labels. Labels are
// held by value (a view or a pointer), so what they point to must outlive the numbering.
template <typename Label, typename Traits>
class LabelNumbering {
public:
    explicit LabelNumbering(Traits traits = Traits{}) : traits_(traits) { grow(64); }

    // The number of the label of the next row.
    int64_t add(const Label& label) {
        if (rows_ > 0 && traits_.same(label, previous_)) {
            ++rows_;
            return previous_number_;
        }
        return look_up(label);
    }

    // The number of the next row, known to hold the label of the row before (not the first).
    int64_t again() {
        ++rows_;
        return previous_number_;
    }

    std::size_t size() const { return labels_.size(); }
    const std::vector<Label>& labels() const { return labels_; }
    // The row where each label first appears, by number.
    const std::vector<int64_t>& first_rows() const { return first_rows_; }

    // Renumbers the labels in the order `less` sorts them: `numbers` (one per row, as `add`
    // gave them) are rewritten in place and the first rows put in the new order.
    template <typename Less>
    void sort(Less less, int64_t* numbers, std::size_t n_rows) {
        std::vector<int64_t> order(labels_.size());
        std::iota(order.begin(), order.end(), int64_t{0});
        std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
            return less(labels_[static_cast<std::size_t>(a)], labels_[static_cast<std::size_t>(b)]);
        });
        std::vector<int64_t> rank(order.size());
        std::vector<int64_t> first_rows(order.size());
        std::vector<Label> labels;
        labels.reserve(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            const auto old = static_cast<std::size_t>(order[k]);
            rank[old] = static_cast<int64_t>(k);
            first_rows[k] = first_rows_[old];
            labels.push_back(labels_[old]);
        }
        for (std::size_t i = 0; i < n_rows; ++i) numbers[i] = rank[static_cast<std::size_t>(numbers[i])];
        first_rows_ = std::move(first_rows);
        labels_ = std::move(labels);
    }

private:
    struct Slot {
        uint64_t hash;
        int64_t number;  // -1: empty
    };

    // Out of line, so that the check against the row before stays small enough to inline.
    [[gnu::noinline]] int64_t look_up(const Label& label) {
        const uint64_t hash = traits_.hash(label);
        std::size_t slot = hash & mask_;
        while (true) {
            const Slot& held = slots_[slot];
            if (held.number < 0) break;
            if (held.hash == hash && traits_.equal(labels_[static_cast<std::size_t>(held.number)], label)) {
                return remember(label, held.number);
            }
            slot = (slot + 1) & mask_;
        }
        const auto number = static_cast<int64_t>(labels_.size());
        slots_[slot] = {hash, number};
        labels_.push_back(label);
        first_rows_.push_back(static_cast<int64_t>(rows_));
        if (2 * labels_.size() > slots_.size()) grow(2 * slots_.size());
        return remember(label, number);
    }

    int64_t remember(const Label& label, int64_t number) {
        previous_ = label;
        previous_number_ = number;
        ++rows_;
        return number;
    }

    // The held slots moved to a table of `capacity`, by the hashes that they keep.
    void grow(std::size_t capacity) {
        std::vector<Slot> held(capacity, Slot{0, -1});
        held.swap(slots_);
        mask_ = capacity - 1;
        for (const Slot& entry : held) {
            if (entry.number < 0) continue;
            std::size_t slot = entry.hash & mask_;
            while (slots_[slot].number >= 0) slot = (slot + 1) & mask_;
            slots_[slot] = entry;
        }
    }

    Traits traits_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::vector<Label> labels_;
    std::vector<int64_t> first_rows_;
    Label previous_{};
    int64_t previous_number_ = -1;
    std::size_t rows_ = 0;
};

// Byte strings as labels, compared and hashed inline: labels are short, and a call to the
// C library per row costs as much as the rest of the work.
struct ByteTraits {
    static uint64_t load8(const char* bytes) {
        uint64_t word;
        std::memcpy(&word, bytes, 8);  // one load: a copy of a known size
        return word;
    }

    // Up to 7 bytes as a word that holds each of them (for strings of one length, equal
    // words mean equal bytes), in at most two loads of known size: a copy of unknown size
    // would be a slow string instruction.
    static uint64_t load_short(const char* bytes, std::size_t n) {
        if (n >= 4) {
            uint32_t low, high;
            std::memcpy(&low, bytes, 4);
            std::memcpy(&high, bytes + n - 4, 4);
            return uint64_t{low} | (uint64_t{high} << 32);
        }
        if (n == 0) return 0;
        const auto byte = [&](std::size_t k) { return uint64_t{static_cast<unsigned char>(bytes[k])}; };
        return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
    }

    static uint64_t rotate(uint64_t h) { return (h << 31) | (h >> 33); }

    // Each word folded in by an invertible step, then every bit stirred into every other:
    // labels often differ only in their last bytes, the high ones of a word.
    static uint64_t hash(std::string_view text) {
        constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
        const char* bytes = text.data();
        const std::size_t n = text.size();
        uint64_t h = n;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) h = rotate((h ^ load8(bytes + i)) * kMultiplier);
        if (n >= 8) {
            if (i < n) h = rotate((h ^ load8(bytes + n - 8)) * kMultiplier);  // the last bytes again
        } else if (n > 0) {
            h = rotate((h ^ load_short(bytes, n)) * kMultiplier);
        }
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDULL;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ULL;
        return h ^ (h >> 33);
    }

    static bool equal(std::string_view a, std::string_view b) {
        const std::size_t n = a.size();
        if (n != b.size()) return false;
        if (n < 8) return load_short(a.data(), n) == load_short(b.data(), n);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            if (load8(a.data() + i) != load8(b.data() + i)) return false;
        return i == n || load8(a.data() + n - 8) == load8(b.data() + n - 8);
    }

    static bool same(std::string_view a, std::string_view b) { return equal(a, b); }
};

// One column of text held as Arrow holds it: row i is data[offsets[i] : offsets[i + 1]].
// A column may come in several such chunks; no chunk holds a missing value.
template <typename Offset>
struct TextChunk {
    const Offset* offsets;  // length + 1 offsets, the chunk's own offset already applied
    std::size_t length;
    const char* data;
    std::size_t data_size;  // an offset beyond it is refused
};

// A column holds one of the two kinds of chunk: Arrow's string or its large_string.
struct TextChunks {
    std::vector<TextChunk<int32_t>> narrow;
    std::vector<TextChunk<int64_t>> wide;
};

// Rows' labels numbered on several threads, each a run of neighbouring rows with a numbering
// of its own, then joined in row order: the same numbers and first rows as one LabelNumbering
// over all rows gives. Rows are given block by block; `label_of(i)`, the label of the block's
// row i, is called from the threads at once.
template <typename Label, typename Traits>
class JoinedNumbering {
public:
    // A run shorter than this costs more to start and join than it saves.
    static constexpr std::size_t min_run_rows = 1 << 15;

    explicit JoinedNumbering(unsigned threads) : threads_(std::max(threads, 1u)) {}

    // The next `n` rows: their numbers, in first-appearance order, into `numbers`.
    template <typename LabelOf>
    void add(std::size_t n, LabelOf label_of, int64_t* numbers) {
        const std::size_t runs = std::min<std::size_t>(threads_, n / min_run_rows);
        if (runs <= 1) {
            const std::size_t known = joined_.size(), joined_before = joined_rows_;
            for (std::size_t i = 0; i < n; ++i) numbers[i] = joined_.add(label_of(i));
            joined_rows_ += n;
            for (std::size_t k = known; k < joined_.size(); ++k)
                first_rows_.push_back(static_cast<int64_t>(rows_ - joined_before) + joined_.first_rows()[k]);
        } else {
            std::vector<std::size_t> starts(runs + 1);
            for (std::size_t r = 0; r <= runs; ++r) starts[r] = n * r / runs;
            std::vector<LabelNumbering<Label, Traits>> numberings(runs);
            crew(runs).run(static_cast<unsigned>(runs), [&](unsigned r) {
                // Each thread's own, moved out at the end: numberings side by side in the vector
                // would share cache lines that every row writes.
                LabelNumbering<Label, Traits> numbering;
                for (std::size_t i = starts[r], end = starts[r + 1]; i < end; ++i)
                    numbers[i] = numbering.add(label_of(i));
                numberings[r] = std::move(numbering);
            });
            // Each run's labels in the order they first appear in it, the runs in row order: so
            // a label is new to the numbering in the run, and at the row, where it first appears.
            std::vector<std::vector<int64_t>> joined(runs);
            for (std::size_t r = 0; r < runs; ++r) {
                const LabelNumbering<Label, Traits>& run = numberings[r];
                for (std::size_t k = 0; k < run.size(); ++k) {
                    const int64_t number = joined_.add(run.labels()[k]);
                    if (static_cast<std::size_t>(number) == first_rows_.size())
                        first_rows_.push_back(static_cast<int64_t>(rows_ + starts[r]) + run.first_rows()[k]);
                    joined[r].push_back(number);
                }
                joined_rows_ += run.size();
            }
            crew(runs).run(static_cast<unsigned>(runs), [&](unsigned r) {
                const int64_t* to = joined[r].data();
                for (std::size_t i = starts[r], end = starts[r + 1]; i < end; ++i)
                    numbers[i] = to[static_cast<std::size_t>(numbers[i])];
            });
        }
        rows_ += n;
    }

    // The row where each label first appears. With `less`: all rows' `numbers` renumbered in
    // the order it sorts the labels first.
    template <typename Less>
    std::vector<int64_t> finish(const Less* less, int64_t* numbers, std::size_t n_rows) {
        if (less == nullptr) return first_rows_;
        const std::vector<Label>& labels = joined_.labels();
        std::vector<int64_t> order(labels.size());
        std::iota(order.begin(), order.end(), int64_t{0});
        std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
            return (*less)(labels[static_cast<std::size_t>(a)], labels[static_cast<std::size_t>(b)]);
        });
        std::vector<int64_t> rank(order.size()), first_rows(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            rank[static_cast<std::size_t>(order[k])] = static_cast<int64_t>(k);
            first_rows[k] = first_rows_[static_cast<std::size_t>(order[k])];
        }
        const std::size_t runs = std::max<std::size_t>(1, std::min<std::size_t>(threads_, n_rows / min_run_rows));
        crew(runs).run(static_cast<unsigned>(runs), [&](unsigned r) {
            const int64_t* to = rank.data();
            for (std::size_t i = n_rows * r / runs, end = n_rows * (r + 1) / runs; i < end; ++i)
                numbers[i] = to[static_cast<std::size_t>(numbers[i])];
        });
        return first_rows;
    }

    // Threads kept from block to block (starting them for each costs more than a block's work),
    // at least `size` of them; a caller may lend them work between blocks.
    ThreadCrew& crew(std::size_t size) {
        if (crew_ == nullptr || crew_->size() < size) crew_ = std::make_unique<ThreadCrew>(static_cast<unsigned>(size));
        return *crew_;
    }

private:
    unsigned threads_;
    std::unique_ptr<ThreadCrew> crew_;
    LabelNumbering<Label, Traits> joined_;  // the labels of the rows, or of the runs
    std::vector<int64_t> first_rows_;       // by number
    std::size_t rows_ = 0;                  // the rows given
    std::size_t joined_rows_ = 0;           // the labels given to joined_, one by one
};

// Text labels numbered as number_text numbers them, given block by block by a caller that
// reads them its own way (Python's str objects, say).
class TextNumbering {
public:
    explicit TextNumbering(unsigned threads) : numbering_(threads) {}

    // The next `n` rows, row i's label given by `label_of(i)` (called from the threads at once;
    // the bytes must outlive the numbering): their numbers, in first-appearance order, into
    // `numbers`. If `label_of` throws, the numbering is spoilt: the caller starts again.
    template <typename LabelOf>
    void add(std::size_t n, LabelOf label_of, int64_t* numbers) {
        numbering_.add(n, label_of, numbers);
    }
    void add(const std::string_view* labels, std::size_t n, int64_t* numbers) {
        numbering_.add(n, [labels](std::size_t i) { return labels[i]; }, numbers);
    }
    // The row where each label first appears; sorted: `numbers` (all rows so far) renumbered
    // in the labels' byte order first (for UTF-8, code point order, which is Python's order
    // of str).
    std::vector<int64_t> finish(bool sorted, int64_t* numbers, std::size_t n_rows) {
        static constexpr std::less<std::string_view> byte_order;
        return numbering_.finish(sorted ? &byte_order : nullptr, numbers, n_rows);
    }
    // The numbering's threads, at least `size` of them, for the caller's work between blocks.
    ThreadCrew& crew(std::size_t size) { return numbering_.crew(size); }

private:
    JoinedNumbering<std::string_view, ByteTraits> numbering_;
};

// Each row's label number (into `numbers`, one per row over all chunks in turn, narrow ones
// first) and the row where each label first appears, on up to `threads` threads: the same for
// any number. Sorted: numbers in the labels' byte order (for UTF-8, Unicode code point order,
// which is how Python orders str); else in first-appearance order.
std::vector<int64_t> number_text(const TextChunks& chunks, bool sorted, int64_t* numbers, unsigned threads);

}  // namespace kova
