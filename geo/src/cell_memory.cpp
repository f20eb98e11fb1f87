// Memory of cell lists (kel/cell_lists.h).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "kel/cell_lists.h"

// Memory of large cell lists. Fresh pages cost the kernel's clearing of them
// on first touch, which took longer than computing the cells written into
// them (60% of a world run at 0.01 degrees). Regions of released lists are
// kept, marked lazily free (the system takes them back when it needs
// memory), and handed out again: within a run of a caller who releases each
// feature's lists before the next ones (reuse_released), up to what the
// largest features take; otherwise up to a small bound. Small lists use malloc.
namespace kel::cell_memory {
namespace {

constexpr size_t huge_page = size_t(1) << 21;
/// Lists from this size on get regions of their own.
constexpr size_t mapped_from = size_t(1) << 20;
/// Bounds of what is kept, outside runs and in them (or a quarter of the
/// system's memory, if less).
constexpr size_t kept_outside_runs = size_t(1) << 28;
constexpr size_t kept_in_runs = size_t(1) << 32;
constexpr size_t kept_count = 64;

/// Where a list's values start: a header before them holds the size of its
/// region (0: from malloc).
constexpr size_t header = 64;

inline size_t& region_bytes(void* values) { return *reinterpret_cast<size_t*>(static_cast<char*>(values) - header); }

#ifdef __linux__
/// Kept regions by address; neighbours are joined.
struct Kept {
    std::mutex lock;
    std::map<char*, size_t> regions;
    size_t bytes = 0;
    int runs = 0;
    size_t in_runs = 0;

    Kept() {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        in_runs = pages > 0 && page > 0 ? std::min(kept_in_runs, size_t(pages) * size_t(page) / 4) : kept_outside_runs;
    }
    size_t bound() const { return runs ? in_runs : kept_outside_runs; }

    /// Unmaps the largest regions until at most `most` bytes are kept (lock held).
    void shrink_to(size_t most) {
        while (bytes > most && !regions.empty()) {
            auto largest = std::max_element(regions.begin(), regions.end(),
                                            [](const auto& x, const auto& y) { return x.second < y.second; });
            munmap(largest->first, largest->second);
            bytes -= largest->second;
            regions.erase(largest);
        }
    }
};

Kept& kept() {
    static auto* k = new Kept;  // never destroyed: lists may outlive the module's statics
    return *k;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

/// A new mapping of `bytes` (a multiple of huge pages) starting on a huge page.
char* map_new(size_t bytes) {
    // Unreserved: what is never touched costs nothing, so reservations may be generous.
    void* m = mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    char* raw = static_cast<char*>(m);
    char* base = reinterpret_cast<char*>(round_up(reinterpret_cast<uintptr_t>(raw), huge_page));
    if (base > raw) munmap(raw, size_t(base - raw));
    munmap(base + bytes, size_t(raw + bytes + huge_page - (base + bytes)));
    madvise(base, bytes, MADV_HUGEPAGE);
    return base;
}

/// The region at `base` (`had` bytes) moved, pages and all, to the start of
/// a new mapping of `bytes`: larger without copying.
char* extend(char* base, size_t had, size_t bytes) {
    char* to = map_new(bytes);
    if (mremap(base, had, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) == MAP_FAILED) {
        munmap(to, bytes);
        throw std::bad_alloc();
    }
    return to;
}

/// Gives a region back: kept if there is room, otherwise unmapped.
void give(char* base, size_t bytes) {
    Kept& k = kept();
    {
        const std::lock_guard<std::mutex> held(k.lock);
        if (k.bytes + bytes <= k.bound() && k.regions.size() < kept_count) {
            madvise(base, bytes, MADV_FREE);
            k.bytes += bytes;
            auto next = k.regions.lower_bound(base);
            if (next != k.regions.end() && next->first == base + bytes) {
                bytes += next->second;
                next = k.regions.erase(next);
            }
            if (next != k.regions.begin()) {
                auto before = std::prev(next);
                if (before->first + before->second == base) {
                    before->second += bytes;
                    return;
                }
            }
            k.regions.emplace_hint(next, base, bytes);
            return;
        }
    }
    munmap(base, bytes);
}

/// A region of at least `bytes` (rounded to huge pages): the smallest kept
/// one that fits, cut to size, or else the largest kept one extended, or a
/// new mapping. Returns its start and size.
std::pair<char*, size_t> take(size_t bytes) {
    bytes = round_up(bytes, huge_page);
    Kept& k = kept();
    std::pair<char*, size_t> largest{nullptr, 0};
    {
        const std::lock_guard<std::mutex> held(k.lock);
        auto best = k.regions.end(), most = k.regions.end();
        for (auto it = k.regions.begin(); it != k.regions.end(); ++it) {
            if (it->second >= bytes && (best == k.regions.end() || it->second < best->second)) best = it;
            if (most == k.regions.end() || it->second > most->second) most = it;
        }
        if (best != k.regions.end()) {
            char* base = best->first;
            const size_t rest = best->second - bytes;
            k.regions.erase(best);
            if (rest) k.regions.emplace(base + bytes, rest);  // stays kept
            k.bytes -= bytes;
            return {base, bytes};
        }
        if (most != k.regions.end()) {
            largest = *most;
            k.bytes -= most->second;
            k.regions.erase(most);
        }
    }
    if (largest.first) return {extend(largest.first, largest.second, bytes), bytes};
    return {map_new(bytes), bytes};
}
#endif

}  // namespace

// The header comes before the values.
void* allocate(size_t bytes) {
#ifdef __linux__
    if (bytes >= mapped_from) {
        const auto [base, size] = take(header + bytes);
        *reinterpret_cast<size_t*>(base) = size;
        return base + header;
    }
#endif
    char* m = static_cast<char*>(std::malloc(header + std::max<size_t>(bytes, 1)));
    if (!m) throw std::bad_alloc();
    *reinterpret_cast<size_t*>(m) = 0;
    return m + header;
}

void release(void* values) noexcept {
    if (!values) return;
    char* base = static_cast<char*>(values) - header;
#ifdef __linux__
    if (const size_t bytes = region_bytes(values)) {
        give(base, bytes);
        return;
    }
#endif
    std::free(base);
}

/// `values` (`used` bytes of them) with room for `bytes`; a region grows
/// where it lies, without copying.
void* grow(void* values, size_t used, size_t bytes) {
#ifdef __linux__
    if (values && region_bytes(values)) {
        char* base = static_cast<char*>(values) - header;
        const size_t to = round_up(header + bytes, huge_page);
        if (to <= region_bytes(values)) return values;
        char* moved = extend(base, region_bytes(values), to);
        *reinterpret_cast<size_t*>(moved) = to;
        return moved + header;
    }
#endif
    void* grown = allocate(bytes);
    if (used) std::memcpy(grown, values, used);
    release(values);
    return grown;
}

/// Keeps the first `used` bytes of values; the region's unused end is given back.
void trim(void* values, size_t used) {
#ifdef __linux__
    if (const size_t bytes = region_bytes(values)) {
        const size_t keep = round_up(header + used, huge_page);
        if (keep < bytes) {
            give(static_cast<char*>(values) - header + keep, bytes - keep);
            region_bytes(values) = keep;
        }
    }
#else
    (void)values;
    (void)used;
#endif
}

/// Starts (true) or ends (false) a run in which released lists are kept up
/// to the bound of runs; when the last run ends, what is kept beyond the
/// other bound is given back to the system.
void reuse_released(bool start) {
#ifdef __linux__
    Kept& k = kept();
    const std::lock_guard<std::mutex> held(k.lock);
    k.runs = std::max(0, k.runs + (start ? 1 : -1));
    if (!k.runs) k.shrink_to(kept_outside_runs);
#else
    (void)start;
#endif
}

}  // namespace kel::cell_memory
