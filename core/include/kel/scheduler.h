// One pool of threads for every long call of the native module: a call is cut
// into tasks (bands of a grid, features, shapes), and the pool's threads take
// them in order while the calling thread waits in short slices, so that it can
// ask (through `poll`) whether to go on: an interrupt or a cancelled progress
// report stops the handing out of tasks, and the call returns once the tasks
// already started have ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kel {

/// What a run did.
enum class RunEnd : uint8_t {
    Done,     ///< every task ran
    Stopped,  ///< `poll` said stop: some tasks never started
};

/// Runs task(i) for every i in [0, count), in order of i as threads come free,
/// on at most `workers` threads. With one worker (or one task) the tasks run
/// on the calling thread, `poll` between them; otherwise on the pool's threads
/// while the calling thread calls `poll(done)` every few milliseconds and
/// after the last task. `poll` returning false starts no further task. A task
/// that throws starts no further task either, and once the started ones have
/// ended the exception of the lowest-numbered failed task is rethrown. Calls
/// from inside a task run their tasks inline (no thread waits for itself).
RunEnd run_tasks(size_t count, unsigned workers, const std::function<void(size_t)>& task,
                 const std::function<bool(size_t done)>& poll = {});

/// The threads this process may run on (at least 1).
unsigned available_threads();

}  // namespace kel
