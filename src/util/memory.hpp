// A request for more memory than the machine has is refused up front: with the
// kernel's overcommit such an allocation can succeed and the process is then killed
// when it writes, which Python could not catch.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <cstddef>
#include <limits>
#include <new>

namespace kova {

inline std::size_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

// Throws std::bad_alloc unless `count` elements of `element_size` bytes could fit in memory.
inline void require_memory(std::size_t count, std::size_t element_size) {
    if (count > std::numeric_limits<std::size_t>::max() / element_size ||
        count * element_size > physical_memory_bytes())
        throw std::bad_alloc();
}

// The same for an n_rows × n_cols block, whose element count must not overflow either.
inline void require_memory(std::size_t n_rows, std::size_t n_cols, std::size_t element_size) {
    if (n_cols != 0 && n_rows > std::numeric_limits<std::size_t>::max() / n_cols) throw std::bad_alloc();
    require_memory(n_rows * n_cols, element_size);
}

constexpr std::size_t huge_page_bytes = std::size_t(1) << 21;

// Asks for transparent huge pages on the whole 2 MiB pages inside a block that is about
// to be written: a large fresh block then costs a handful of page faults instead of
// thousands, which otherwise take about as long as computing its values. If the system
// declines, nothing changes.
inline void advise_huge_pages(void* block, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page_bytes - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace kova
