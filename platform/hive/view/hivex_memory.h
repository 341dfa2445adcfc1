// What hivex hands back is the caller's to free(): owned here until it is.
#pragma once

#include <cstdlib>
#include <memory>

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;
