// The pool of kel/scheduler.h. Its threads live as long as the process (a
// pool started per call would cost more than splitting saves on mid-sized
// grids); they take tasks of the oldest job that has some left and room for
// another thread.
#include "kel/scheduler.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kel {
namespace {

/// Most threads the pool starts, however many workers a call asks for.
constexpr unsigned kMostThreads = 256;
/// How often the waiting caller polls.
constexpr auto kSlice = std::chrono::milliseconds(10);

/// True on the pool's threads: their nested runs go inline.
thread_local bool on_pool_thread = false;

struct Job {
    const std::function<void(size_t)>* task = nullptr;
    size_t count = 0;
    unsigned limit = 1;  ///< threads at once
    size_t next = 0;     ///< the next task to hand out
    unsigned active = 0;
    size_t done = 0;
    bool stop = false;  ///< hand out no more (asked by poll, or after a failure)
    size_t failed = SIZE_MAX;
    std::exception_ptr error;  ///< of task `failed`, the lowest-numbered that threw
    std::condition_variable ended;

    bool open() const { return !stop && next < count && active < limit; }
    bool finished() const { return active == 0 && (stop || next >= count); }
};

class Pool {
public:
    /// Starts threads until there are `n`.
    void grow(unsigned n) {
        while (threads_ < n) {
            std::thread([this] { loop(); }).detach();
            ++threads_;
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job*> jobs;

private:
    unsigned threads_ = 0;  // guarded by mutex

    Job* pick() {
        for (Job* j : jobs)
            if (j->open()) return j;
        return nullptr;
    }

    void loop() {
        on_pool_thread = true;
        std::unique_lock<std::mutex> held(mutex);
        for (;;) {
            Job* job = pick();
            if (!job) {
                wake.wait(held);
                continue;
            }
            const size_t i = job->next++;
            ++job->active;
            held.unlock();
            std::exception_ptr error;
            try {
                (*job->task)(i);
            } catch (...) {
                error = std::current_exception();
            }
            held.lock();
            --job->active;
            ++job->done;
            if (error) {
                job->stop = true;
                if (i < job->failed) {
                    job->failed = i;
                    job->error = error;
                }
            }
            if (job->finished()) job->ended.notify_all();
        }
    }
};

// Never destroyed: its threads still wait on it while the process exits. A
// child of fork() has none of its parent's threads, so it starts a new pool.
Pool* the_pool = nullptr;
std::once_flag pool_made;

void forget_pool_in_child() { the_pool = new Pool; }

Pool& pool() {
    std::call_once(pool_made, [] {
        the_pool = new Pool;
        pthread_atfork(nullptr, nullptr, forget_pool_in_child);
    });
    return *the_pool;
}

RunEnd run_inline(size_t count, const std::function<void(size_t)>& task,
                  const std::function<bool(size_t)>& poll) {
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && poll && !poll(i)) return RunEnd::Stopped;
        task(i);
    }
    return poll && !poll(count) ? RunEnd::Stopped : RunEnd::Done;
}

}  // namespace

unsigned available_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return unsigned(std::max(CPU_COUNT(&set), 1));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

RunEnd run_tasks(size_t count, unsigned workers, const std::function<void(size_t)>& task,
                 const std::function<bool(size_t)>& poll) {
    if (workers <= 1 || count <= 1 || on_pool_thread) return run_inline(count, task, poll);
    Pool& p = pool();
    Job job;
    job.task = &task;
    job.count = count;
    job.limit = unsigned(std::min<size_t>({count, workers, kMostThreads}));
    std::unique_lock<std::mutex> held(p.mutex);
    p.grow(job.limit);
    p.jobs.push_back(&job);
    p.wake.notify_all();
    bool asked_to_stop = false;
    while (!job.finished()) {
        if (job.ended.wait_for(held, kSlice) == std::cv_status::timeout && poll && !job.stop) {
            const size_t done = job.done;
            held.unlock();
            bool go_on = false;
            try {
                go_on = poll(done);
            } catch (...) {
                // The poll's own failure ends the run as a stop would, and is
                // thrown once no task still uses the caller's memory.
                held.lock();
                job.stop = true;
                if (!job.error) job.error = std::current_exception();
                continue;
            }
            held.lock();
            if (!go_on) {
                job.stop = asked_to_stop = true;
            }
        }
    }
    p.jobs.erase(std::find(p.jobs.begin(), p.jobs.end(), &job));
    held.unlock();
    if (job.error) std::rethrow_exception(job.error);
    if (asked_to_stop) return RunEnd::Stopped;
    return poll && !poll(count) ? RunEnd::Stopped : RunEnd::Done;
}

}  // namespace kel
