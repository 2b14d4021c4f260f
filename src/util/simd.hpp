// Hot element-wise loops are compiled twice and picked at load time: with AVX2 where
// the processor has it, for the baseline otherwise. Element-wise loops give the same
// results bit for bit either way. Not under ThreadSanitizer, whose instrumented
// pickers would run before its runtime is ready.
#pragma once

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KOVA_WIDE_SIMD __attribute__((target_clones("avx2", "default")))
#else
#define KOVA_WIDE_SIMD
#endif
