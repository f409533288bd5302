// The agent-wide bound of scraped targets (`prom_max_targets`) beside each job's own
// (`prom_max_targets_per_job`): the jobs that want targets split it in max-min fair
// shares (a job that wants less than an even split keeps what it wants, the rest split
// what is left), and no job adds targets beyond what the others leave free, so the sum
// never passes the bound. A job over its share after another has come sheds the excess
// at its next look, and the newcomer grows into it then. One per process; tests make
// their own.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace ferrow {

class TargetBudget {
public:
    // The bound is read at every use; 0: none.
    explicit TargetBudget(std::function<size_t()> limit);
    static TargetBudget& Instance();

    struct Grant {
        size_t share; // what the job may hold
        size_t othersHeld; // what the other jobs hold now
        size_t limit; // the bound, 0 for none
    };
    // The job wants `wanted` targets (as many as its list offers, within its own limit);
    // recorded, with its grant under the wants of all jobs.
    Grant Want(const void* job, size_t wanted);
    // The grant under the wants recorded.
    Grant Current(const void* job) const;
    // The grant were the job to want `wanted`, the wants recorded left as they are.
    Grant WouldGrant(const void* job, size_t wanted) const;
    // What the job holds now.
    void SetHeld(const void* job, size_t held);
    void Remove(const void* job);

private:
    struct Entry {
        size_t wanted = 0;
        size_t held = 0;
    };
    // With `wanted` in place of the job's recorded want, when given.
    Grant GrantLocked(const void* job, const size_t* wanted = nullptr) const;

    std::function<size_t()> mLimit;
    mutable std::mutex mMutex;
    std::unordered_map<const void*, Entry> mJobs;
};

} // namespace ferrow
