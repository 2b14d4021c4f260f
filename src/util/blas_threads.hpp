// Work that calls BLAS from several threads of our own keeps the BLAS to one thread per call
// meanwhile: OpenBLAS would otherwise start its own threads for each small call, and the two
// pools, fighting for the cores, made a two-thread fit slower than a one-thread one.
#pragma once

namespace kova {

// While one exists, the process's OpenBLAS (if it is the BLAS loaded) runs each call on one
// thread; the last to end restores its count. Other BLAS libraries are left as they are.
class SingleThreadedBlas {
public:
    SingleThreadedBlas();
    ~SingleThreadedBlas();
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
};

}  // namespace kova
