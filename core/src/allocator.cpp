#include "kel/allocator.h"

#include <cstring>
#include <new>

namespace kel {

void* DefaultAllocator::allocate(uint64_t size) {
    if (size > static_cast<uint64_t>(SIZE_MAX))
        throw std::bad_alloc();
    // Global operator new: retries through the new-handler, throws std::bad_alloc.
    return ::operator new(static_cast<size_t>(size));
}

void DefaultAllocator::release(void* ptr) { ::operator delete(ptr); }

void* DefaultAllocator::fill(void* ptr, int32_t value, uint64_t size) {
    return std::memset(ptr, value, static_cast<size_t>(size));
}

namespace {
// Constant-initialised: usable before any static constructor runs.
constinit DefaultAllocator default_instance;
}  // namespace

Allocator& default_allocator() { return default_instance; }

}  // namespace kel
