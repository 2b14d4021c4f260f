// Which of the fit's kernels this processor runs: the widest it has, chosen once.
#include "engine/fit_kernels.hpp"

#include <atomic>
#include <stdexcept>

namespace kova::engine {

namespace {

// The levels this processor (and its operating system) can run, narrowest first, and the one
// in use.
struct Levels {
    std::vector<FitKernels> runnable;
    std::atomic<std::size_t> chosen{0};

    Levels() {
        runnable.push_back(baseline_fit_kernels());
#if defined(KOVA_X86_FIT_KERNELS)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) runnable.push_back(avx2_fit_kernels());
        if (__builtin_cpu_supports("avx512f")) runnable.push_back(avx512_fit_kernels());
#endif
        chosen = runnable.size() - 1;
    }
};

Levels& levels() {
    static Levels all;
    return all;
}

}  // namespace

const FitKernels& fit_kernels() {
    Levels& all = levels();
    return all.runnable[all.chosen.load(std::memory_order_relaxed)];
}

std::vector<std::string> fit_kernel_levels() {
    std::vector<std::string> names;
    for (const FitKernels& kernels : levels().runnable) names.emplace_back(kernels.name);
    return names;
}

void use_fit_kernels(const std::string& name) {
    Levels& all = levels();
    for (std::size_t l = 0; l < all.runnable.size(); ++l)
        if (name == all.runnable[l].name) {
            all.chosen = l;
            return;
        }
    throw std::invalid_argument("use_fit_kernels: this processor cannot run the '" + name +
                                "' kernels; it runs those of fit_kernel_levels()");
}

}  // namespace kova::engine
