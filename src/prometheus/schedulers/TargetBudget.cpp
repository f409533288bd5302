#include "prometheus/schedulers/TargetBudget.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

DEFINE_int32(prom_max_targets,
             10000,
             "most targets the agent scrapes, all Prometheus jobs together, split fairly among them; 0: no limit");

namespace ferrow {

TargetBudget::TargetBudget(std::function<size_t()> limit) : mLimit(std::move(limit)) {
}

TargetBudget& TargetBudget::Instance() {
    static TargetBudget sBudget([] { return static_cast<size_t>(std::max(FLAGS_prom_max_targets, 0)); });
    return sBudget;
}

TargetBudget::Grant TargetBudget::Want(const void* job, size_t wanted) {
    std::lock_guard<std::mutex> lock(mMutex);
    mJobs[job].wanted = wanted;
    return GrantLocked(job);
}

TargetBudget::Grant TargetBudget::Current(const void* job) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return GrantLocked(job);
}

TargetBudget::Grant TargetBudget::WouldGrant(const void* job, size_t wanted) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return GrantLocked(job, &wanted);
}

void TargetBudget::SetHeld(const void* job, size_t held) {
    std::lock_guard<std::mutex> lock(mMutex);
    mJobs[job].held = held;
}

void TargetBudget::Remove(const void* job) {
    std::lock_guard<std::mutex> lock(mMutex);
    mJobs.erase(job);
}

TargetBudget::Grant TargetBudget::GrantLocked(const void* job, const size_t* wanted) const {
    Grant grant{std::numeric_limits<size_t>::max(), 0, mLimit()};
    size_t ownWanted = wanted != nullptr ? *wanted : 0;
    std::vector<std::pair<size_t, const void*>> wants;
    wants.reserve(mJobs.size() + 1);
    bool listed = false;
    for (const auto& [key, entry] : mJobs) {
        if (key == job) {
            listed = true;
            if (wanted == nullptr) {
                ownWanted = entry.wanted;
            }
            wants.emplace_back(ownWanted, key);
        } else {
            grant.othersHeld += entry.held;
            wants.emplace_back(entry.wanted, key);
        }
    }
    if (!listed) {
        wants.emplace_back(ownWanted, job);
    }
    if (grant.limit == 0) {
        return grant;
    }
    // Max-min fair: the smallest wants are met first, each taking at most an even split
    // of what is left; the job's share is its place in that order.
    const std::less<const void*> before;
    std::sort(wants.begin(), wants.end(), [&](const auto& x, const auto& y) {
        return x.first != y.first ? x.first < y.first : before(x.second, y.second);
    });
    size_t left = grant.limit;
    size_t share = 0;
    for (size_t i = 0; i < wants.size(); ++i) {
        const size_t count = wants.size() - i;
        const size_t even = left / count;
        if (wants[i].first > even) {
            // Every job from here wants more than an even split: what the division leaves
            // goes one each to the first of them in a fixed order, so that the bound is
            // used whole (two jobs under a bound of 5 scrape 3 and 2, not 2 and 2).
            size_t rank = 0;
            for (size_t j = i; j < wants.size(); ++j) {
                rank += before(wants[j].second, job) ? 1 : 0;
            }
            share = std::min(ownWanted, even + (rank < left % count ? 1 : 0));
            break;
        }
        if (wants[i].second == job) {
            share = wants[i].first;
            break;
        }
        left -= wants[i].first;
    }
    grant.share = share;
    return grant;
}

} // namespace ferrow
