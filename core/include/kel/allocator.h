// Scratch-memory interface of the core, and its process-wide default.
#pragma once

#include <cstdint>

namespace kel {

/// Abstract allocator; blocks must be released through the allocator that produced them.
class Allocator {
public:
    /// Reserved slot; nothing calls it.
    virtual int reserved() { return 0; }
    /// A block of at least `size` bytes with unspecified contents; throws std::bad_alloc.
    virtual void* allocate(uint64_t size) = 0;
    /// Gives back a block from `allocate`.
    virtual void release(void* ptr) = 0;
    /// Sets `size` bytes from `ptr` to the low byte of `value`; returns `ptr`.
    virtual void* fill(void* ptr, int32_t value, uint64_t size) = 0;

protected:
    constexpr Allocator() = default;
    // Never deleted through the interface: no virtual destructor needed.
    ~Allocator() = default;
};

/// Forwards to the global heap.
class DefaultAllocator final : public Allocator {
public:
    constexpr DefaultAllocator() = default;
    void* allocate(uint64_t size) override;
    void release(void* ptr) override;
    void* fill(void* ptr, int32_t value, uint64_t size) override;
};

/// The process-wide default allocator (static storage, never destroyed).
Allocator& default_allocator();

}  // namespace kel
