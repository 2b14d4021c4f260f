#include "util/blas_threads.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <mutex>

namespace kova {

namespace {

using GetThreads = int (*)();
using SetThreads = void (*)(int);

struct OpenBlas {
    GetThreads get = nullptr;
    SetThreads set = nullptr;
};

// The loaded OpenBLAS, found by its file name among the loaded libraries (a repaired wheel
// renames it, and a Python extension's libraries are not in the global symbol scope).
OpenBlas find_openblas() {
    OpenBlas found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "openblas") == nullptr) return 0;
            void* library = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
            if (library == nullptr) return 0;
            auto* openblas = static_cast<OpenBlas*>(data);
            openblas->get = reinterpret_cast<GetThreads>(dlsym(library, "openblas_get_num_threads"));
            openblas->set = reinterpret_cast<SetThreads>(dlsym(library, "openblas_set_num_threads"));
            dlclose(library);  // still loaded: RTLD_NOLOAD took only a reference
            return openblas->get != nullptr && openblas->set != nullptr ? 1 : 0;
        },
        &found);
    if (found.get == nullptr || found.set == nullptr) return {};
    return found;
}

const OpenBlas& openblas() {
    static const OpenBlas loaded = find_openblas();
    return loaded;
}

std::mutex guard;
int holders = 0;
int saved_threads = 1;

}  // namespace

SingleThreadedBlas::SingleThreadedBlas() {
    if (openblas().set == nullptr) return;
    const std::lock_guard<std::mutex> lock(guard);
    if (holders++ == 0) {
        saved_threads = openblas().get();
        openblas().set(1);
    }
}

SingleThreadedBlas::~SingleThreadedBlas() {
    if (openblas().set == nullptr) return;
    const std::lock_guard<std::mutex> lock(guard);
    if (--holders == 0) openblas().set(saved_threads);
}

}  // namespace kova
