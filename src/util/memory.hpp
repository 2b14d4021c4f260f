// A request for more memory than the machine has is refused up front: with the
// kernel's overcommit such an allocation can succeed and the process is then killed
// when it writes, which Python could not catch.
#pragma once

#include <unistd.h>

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

}  // namespace kova
