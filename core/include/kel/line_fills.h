// Whole-cell fills of the closed-form occupancy kernels, gathered per line of
// cells (a row in 2D, a column along axis 2 in 3D) and added by one sweep of
// each line once no more pieces come for it. Every boundary piece fills the
// cells of its line between its own cell and the line's middle cell with its
// share. In a cell that no piece touches those shares sum to the cell's
// winding number, an integer, but only up to the rounding of each share:
// added one by one, they leave residues where nothing crosses. The sweep adds
// their sum rounded to the integer there, so such cells hold exact integers
// and runs of zeros are never written; a touched cell gets the sum as computed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kel/types.h"

namespace kel {

/// The fills of one call into an output of precision T, computed in G:
/// lines of `cells` cells, each filled toward cell `middle`, in slabs of
/// consecutive lines. A slab is sorted as soon as the caller says that no
/// more pieces come for it, while its events are still in cache, and swept
/// when the next one is complete.
template <typename T, typename G>
class LineFills {
public:
    /// Output line i holds cells [begin, end) from out + i * stride on; the
    /// `lines` lines come in slabs of `lines_per_slab`.
    LineFills(T* out, size_t stride, uint32_t begin, uint32_t end, size_t lines, uint32_t cells, uint32_t middle,
              size_t lines_per_slab)
        : out_(out),
          stride_(stride),
          begin_(begin),
          end_(end),
          lines_(lines),
          cells_(cells),
          middle_(middle),
          per_slab_(std::max<size_t>(lines_per_slab, 1)),
          slabs_((lines + per_slab_ - 1) / per_slab_),
          stamp_(cells, 0),
          fills_(cells),
          own_(cells),
          touched_(cells) {
        // Cells share a 32-bit word with two flags; a slab's events and lines are counted in 32 bits.
        if (cells >= (uint32_t(1) << 30) || lines > max_uint32)
            throw std::length_error("a line of 2^30 cells or more, or 2^32 lines, have no exact fills");
    }

    /// A piece in cell `cell` of line `line` (in slab `slab`): it adds
    /// `value` to the cells strictly between it and the middle (cells (cell,
    /// middle) below the middle, [middle, cell) from it on). `touches`:
    /// whether the piece meets the cell's inside; a piece on the grid's
    /// border only bounds it.
    void fill(size_t slab, size_t line, uint32_t cell, G value, bool touches = true) {
        events_of(slab).push_back({uint32_t(line), (cell << 2) | uint32_t(touches), value});
    }

    /// The own value of a piece that does not touch its cell (on the grid's
    /// border): it counts toward the cell's integer.
    void border_cell(size_t slab, size_t line, uint32_t cell, G value) {
        events_of(slab).push_back({uint32_t(line), (cell << 2) | own_bit, value});
    }

    /// Cell `cell` of line `line` is met by a piece that fills nothing.
    void touch(size_t slab, size_t line, uint32_t cell) { fill(slab, line, cell, G(0), true); }

    /// Adds the fills of slabs below `slab` into the output (no more pieces
    /// come for them); values are rounded once to T. A complete slab is
    /// sorted and its cells asked for at once, and swept when the next one
    /// completes: the walk of the next slab's simplices hides the wait.
    void finish_below(size_t slab) {
        for (slab = std::min(slab, slabs_.size()); done_ < slab; ++done_) {
            sweep_ready();
            prepare(done_);
        }
    }

    /// Adds every remaining fill into the output.
    void finish() {
        finish_below(slabs_.size());
        sweep_ready();
    }

private:
    static constexpr uint32_t touch_bit = 1, own_bit = 2;

    struct Event {
        uint32_t line;
        uint32_t cell;  ///< cell index << 2 | touch_bit | own_bit
        G value;
    };

    /// The event list of a slab; lists of swept slabs are reused.
    std::vector<Event>& events_of(size_t slab) {
        std::vector<Event>& events = slabs_[slab];
        if (events.capacity() == 0 && !spare_.empty()) {
            events.swap(spare_.back());
            spare_.pop_back();
        }
        return events;
    }

    /// Sorts the slab's events by line (a counting sort); it is the slab
    /// ready to be swept.
    void prepare(size_t slab) {
        std::vector<Event>& events = slabs_[slab];
        if (events.empty())
            return;
        if (events.size() > max_uint32)
            throw std::length_error("a slab of 2^32 pieces or more has no exact fills");
        const size_t first = slab * per_slab_, lines = std::min(per_slab_, lines_ - first);
        start_.assign(lines + 1, 0);
        for (const Event& e : events)
            ++start_[e.line - first + 1];
        for (size_t i = 0; i < lines; ++i)
            start_[i + 1] += start_[i];
        if (sorted_.size() < events.size())
            sorted_.resize(events.size());
        at_.assign(start_.begin(), start_.end() - 1);
        for (const Event& e : events)
            sorted_[at_[e.line - first]++] = e;
        events.clear();
        spare_.emplace_back().swap(events);
        ready_ = slab;
        has_ready_ = true;
        // A line's cells between its events are met only by the sweep, and
        // lines lie apart in memory: a slab of columns asks for them all now.
        if (lines <= 1024)
            for (size_t i = 0; i < lines; ++i)
                prefetch_line(first, i);
    }

    /// Sweeps each line of the ready slab.
    void sweep_ready() {
        if (!has_ready_)
            return;
        has_ready_ = false;
        const size_t first = ready_ * per_slab_, lines = std::min(per_slab_, lines_ - first);
        // Lines of large slabs (rows of 2D grids) are asked for a few ahead.
        constexpr size_t ahead = 6;
        for (size_t i = 0; i < std::min(ahead, lines); ++i)
            prefetch_line(first, i);
        for (size_t i = 0; i < lines; ++i) {
            if (i + ahead < lines)
                prefetch_line(first, i + ahead);
            if (start_[i] < start_[i + 1])
                sweep(sorted_.data() + start_[i], sorted_.data() + start_[i + 1], first + i,
                      out_ + (first + i) * stride_);
        }
    }

    /// Asks for the cells of line `first + i` between its first and last event.
    void prefetch_line(size_t first, size_t i) const {
        if (start_[i] == start_[i + 1])
            return;
        uint32_t lo = cells_, hi = 0;
        for (uint32_t j = start_[i]; j < start_[i + 1]; ++j) {
            lo = std::min(lo, sorted_[j].cell >> 2);
            hi = std::max(hi, sorted_[j].cell >> 2);
        }
        lo = std::max(lo, begin_);
        hi = std::min(hi + 1, end_);
        const T* line = out_ + (first + i) * stride_;
        constexpr uint32_t step = 64 / sizeof(T);  // one cache line
        for (uint32_t c = lo; c < hi; c += step)
            __builtin_prefetch(line + (c - begin_), 1);
    }

    /// The integer nearest `value` (halves away from zero); a value beyond
    /// 2^52 or NaN is itself. A conversion, not a call of the math library:
    /// it runs once per run of cells and once per touched cell.
    static G nearest_integer(G value) {
        constexpr G limit = G(4503599627370496.0);  // 2^52
        if (!(std::abs(value) < limit))
            return value;
        return G(int64_t(value + (value < G(0) ? G(-0.5) : G(0.5))));
    }

    /// Adds the integer nearest `value` to cells [from, to) of the line.
    void add_run(T* line, int64_t from, int64_t to, G value) const {
        const uint32_t begin = begin_, end = end_;
        const G n = nearest_integer(value);
        if (n == G(0))
            return;
        from = std::max<int64_t>(from, begin);
        to = std::min<int64_t>(to, end);
        const T v = T(n);
        for (T* p = line + (from - begin), *e = line + (to - begin); p < e; ++p)
            *p = v + *p;
    }

    /// The events of one line. Below the middle a cell receives the values
    /// of the pieces in cells below it; from the middle on, of those above:
    /// two sweeps toward the middle over the cells that have events, each
    /// run between them written at once. The events are first summed per
    /// cell, and only those cells sorted: a line holds tens of events from as
    /// many simplices, in no order.
    void sweep(const Event* first, const Event* last, size_t index, T* line) {
        const uint32_t begin = begin_, end = end_;
        const uint32_t stamp = uint32_t(index) + 1;
        cell_list_.clear();
        for (const Event* e = first; e < last; ++e) {
            const uint32_t c = e->cell >> 2;
            if (stamp_[c] != stamp) {
                stamp_[c] = stamp;
                fills_[c] = G(0);
                own_[c] = G(0);
                touched_[c] = 0;
                cell_list_.push_back(c);
            }
            if (e->cell & own_bit)
                own_[c] = own_[c] + e->value;
            else
                fills_[c] = fills_[c] + e->value;
            touched_[c] = uint8_t(touched_[c] | (e->cell & touch_bit));
        }
        uint32_t* cs = cell_list_.data();
        const size_t n = cell_list_.size();
        if (n > 32) {
            std::sort(cs, cs + n);
        } else {
            for (size_t i = 1; i < n; ++i) {
                const uint32_t c = cs[i];
                size_t j = i;
                for (; j > 0 && c < cs[j - 1]; --j)
                    cs[j] = cs[j - 1];
                cs[j] = c;
            }
        }
        // Cell c, which has events, with the fill `acc` of the pieces before it.
        const auto add_cell = [&](uint32_t c, G acc) {
            const G v = acc + own_[c];
            if (!touched_[c]) {
                add_run(line, c, c + 1, v);
            } else if (c >= begin && c < end && v != G(0)) {
                T& x = line[c - begin];
                x = T(v + G(x));
            }
        };
        size_t split = 0;
        while (split < n && cs[split] < middle_)
            ++split;
        G acc = G(0);
        int64_t next = 0;  // first cell not yet given its fill
        for (size_t i = 0; i < split; ++i) {
            const uint32_t c = cs[i];
            add_run(line, next, c, acc);
            add_cell(c, acc);
            acc = acc + fills_[c];
            next = int64_t(c) + 1;
        }
        add_run(line, next, middle_, acc);
        acc = G(0);
        next = cells_;  // one past the last cell not yet given its fill
        for (size_t i = n; i-- > split;) {
            const uint32_t c = cs[i];
            add_run(line, int64_t(c) + 1, next, acc);
            add_cell(c, acc);
            acc = acc + fills_[c];
            next = c;
        }
        add_run(line, int64_t(middle_), next, acc);
    }

    T* out_;
    size_t stride_;
    uint32_t begin_, end_;
    size_t lines_;
    uint32_t cells_, middle_;
    size_t per_slab_;
    std::vector<std::vector<Event>> slabs_;
    std::vector<std::vector<Event>> spare_;
    size_t done_ = 0;     // slabs below are complete
    size_t ready_ = 0;    // the complete slab sorted and not yet swept, if has_ready_
    bool has_ready_ = false;
    std::vector<uint32_t> start_, at_;
    std::vector<Event> sorted_;
    // One line's events per cell while it is swept: the line that last
    // wrote the cell (plus one), fills, own values, whether touched; and the
    // cells with events.
    std::vector<uint32_t> stamp_, cell_list_;
    std::vector<G> fills_, own_;
    std::vector<uint8_t> touched_;
};

}  // namespace kel
