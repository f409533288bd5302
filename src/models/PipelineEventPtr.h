// One entry of a group's event list: the owned event plus where it goes when the
// group dies (back to an `EventPool`, or deleted). Replacing or dropping an entry
// deletes its event, pooled or not. An entry can be empty (after Release, or moved
// from): every part of the model and its conversions skips empty entries.
#pragma once

#include <memory>
#include <utility>

#include "models/PipelineEvent.h"

namespace ferrow {

class EventPool;

class PipelineEventPtr {
public:
    PipelineEventPtr() = default;
    // `pool` null with `fromPool` true means the thread-local pool of whichever
    // thread destroys the group.
    PipelineEventPtr(std::unique_ptr<PipelineEvent>&& event, bool fromPool, EventPool* pool)
        : mData(std::move(event)), mFromEventPool(fromPool), mEventPool(pool) {}
    PipelineEventPtr(PipelineEventPtr&&) noexcept = default;
    PipelineEventPtr& operator=(PipelineEventPtr&&) noexcept = default;
    PipelineEventPtr(const PipelineEventPtr&) = delete;
    PipelineEventPtr& operator=(const PipelineEventPtr&) = delete;

    PipelineEvent* Get() const { return mData.get(); }
    PipelineEvent* operator->() const { return mData.get(); }
    PipelineEvent& operator*() const { return *mData; }
    explicit operator bool() const { return mData != nullptr; }

    template <typename T>
    bool Is() const {
        return mData && mData->Is<T>();
    }
    // The event as its kind; the caller has checked `Is<T>`.
    template <typename T>
    T& Cast() const {
        return static_cast<T&>(*mData);
    }

    bool IsFromEventPool() const { return mFromEventPool; }
    EventPool* GetEventPool() const { return mEventPool; }

    // Takes the event out, leaving the entry empty.
    std::unique_ptr<PipelineEvent> Release() { return std::move(mData); }

    // A copy of the event with this entry's pool marks (see PipelineEventGroup::Copy);
    // an empty entry copies to an empty entry.
    PipelineEventPtr Copy() const {
        return mData ? PipelineEventPtr(mData->Copy(), mFromEventPool, mEventPool) : PipelineEventPtr();
    }

private:
    std::unique_ptr<PipelineEvent> mData;
    bool mFromEventPool = false;
    EventPool* mEventPool = nullptr;
};

} // namespace ferrow
