/*
 * Checks which tasks a ThreadPool runs, keeps or discards as it is started, stopped, restarted and
 * destroyed. Tasks write to a mutex-guarded Journal, and the test thread polls its size before
 * calling Stop, because a stopping worker leaves queued tasks unrun. Each test compares the
 * journal once the pool is gone, so a task run late would show. StopWithATaskQueued brings a pool
 * to the state two of the tests need, stopped with one task still queued.
 */
#include "host_monitor/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/support/ChildProcess.h"

namespace ferrow {
namespace {

using test::kWaitTimeout;
using test::WaitUntil;

// What the tasks did, in order, from any thread.
class Journal {
public:
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(entry);
    }
    // Returns a copy, so a test can compare the entries without holding the lock while workers
    // keep adding.
    std::vector<std::string> Entries() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }
    // Takes the lock through Entries; std::mutex is not recursive, so this must not be called with
    // mMutex held.
    size_t Size() const { return Entries().size(); }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mEntries;
};

TEST(ThreadPoolTest, LifecycleTable) {
    struct Case {
        const char* name;
        // Returns void because ASSERT_TRUE leaves the enclosing function with a plain return; a
        // failed wait ends only that case and the loop goes on.
        std::function<void(ThreadPool&, Journal&)> run;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"three tasks on one worker run in the order added",
         [](ThreadPool& pool, Journal& journal) {
             pool.Start();
             for (const char* name : {"a", "b", "c"}) {
                 pool.Add([&journal, name] { journal.Add(name); });
             }
             ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 3; }, kWaitTimeout));
             pool.Stop();
         },
         {"a", "b", "c"}},
        {"a task added before Start never runs",
         [](ThreadPool& pool, Journal& journal) {
             pool.Add([&journal] { journal.Add("early"); });
             pool.Start();
             pool.Add([&journal] { journal.Add("marker"); });
             // One worker takes tasks in the order added, so had "early" been kept it would stand
             // before "marker" and fail the final comparison.
             ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 1; }, kWaitTimeout));
             pool.Stop();
         },
         {"marker"}},
        {"a task added after Stop never runs, also after a later Start",
         [](ThreadPool& pool, Journal& journal) {
             pool.Start();
             pool.Stop();
             pool.Add([&journal] { journal.Add("late"); });
             pool.Start();
             pool.Add([&journal] { journal.Add("marker"); });
             ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 1; }, kWaitTimeout));
             pool.Stop();
         },
         {"marker"}},
        {"Stop with idle workers joins them; a second Stop joins nothing",
         [](ThreadPool& pool, Journal& journal) {
             pool.Start();
             pool.Stop();
             EXPECT_FALSE(pool.IsRunning());
             pool.Stop();
             EXPECT_EQ(1U, pool.WorkerCount()) << "joined handles are kept";
             pool.Start();
             // The one handle kept from the first Start plus one new worker make 2.
             EXPECT_EQ(2U, pool.WorkerCount()) << "each Start appends a fresh set";
             pool.Add([&journal] { journal.Add("after restart"); });
             ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 1; }, kWaitTimeout));
             pool.Stop();
         },
         {"after restart"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the pool's scope, since tasks hold a reference to it for as long as the
        // pool may run them.
        Journal journal;
        {
            ThreadPool pool(1);
            c.run(pool, journal);
        }
        EXPECT_EQ(c.expected, journal.Entries());
    }
}

// Stops a one-worker pool while its worker runs a task and a second task waits in
// the queue; the returned pointer is alive while the queued task is.
std::weak_ptr<int> StopWithATaskQueued(ThreadPool& pool, Journal& journal) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The queued task's copy becomes the last owner after kept.reset(), so the weak pointer
    // expires when that task is destroyed.
    auto kept = std::make_shared<int>(0);
    std::weak_ptr<int> keptAlive = kept;
    pool.Start();
    pool.Add([&journal, released] {
        journal.Add("blocking started");
        released.wait();
    });
    pool.Add([&journal, kept] { journal.Add("queued"); });
    kept.reset();
    // The worker must be inside the first task before Stop is called, or that task too might stay
    // in the queue.
    EXPECT_TRUE(WaitUntil([&] { return journal.Size() == 1; }, kWaitTimeout));
    // Stop joins the worker, which is blocked on released, so it needs a thread of its own. The
    // promise may be set only once IsRunning turns false; released sooner, the worker could take
    // the queued task before the stop.
    std::thread stopper([&pool] { pool.Stop(); });
    EXPECT_TRUE(WaitUntil([&] { return !pool.IsRunning(); }, kWaitTimeout));
    release.set_value();
    stopper.join();
    return keptAlive;
}

TEST(ThreadPoolTest, TaskQueuedWhenStopCameRunsOnlyAfterALaterStart) {
    Journal journal;
    {
        ThreadPool pool(1);
        const std::weak_ptr<int> keptAlive = StopWithATaskQueued(pool, journal);
        EXPECT_EQ(std::vector<std::string>{"blocking started"}, journal.Entries())
            << "the worker ended without taking the queued task";
        EXPECT_FALSE(keptAlive.expired()) << "the queued task is kept";

        pool.Start();
        ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 2; }, kWaitTimeout));
        pool.Stop();
    }
    EXPECT_EQ((std::vector<std::string>{"blocking started", "queued"}), journal.Entries());
}

TEST(ThreadPoolTest, DestroyingAPoolDiscardsWhatItNeverRan) {
    Journal journal;
    std::weak_ptr<int> keptAlive;
    {
        SCOPED_TRACE("never started");
        ThreadPool pool(2);
        pool.Add([&journal] { journal.Add("dropped"); });
    }
    {
        SCOPED_TRACE("stopped with a task left queued");
        ThreadPool pool(1);
        keptAlive = StopWithATaskQueued(pool, journal);
        EXPECT_FALSE(keptAlive.expired());
    }
    EXPECT_EQ(std::vector<std::string>{"blocking started"}, journal.Entries());
    EXPECT_TRUE(keptAlive.expired()) << "the queued task was destroyed with the pool";
}

} // namespace
} // namespace ferrow
