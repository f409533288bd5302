#include "collection_pipeline/limiter/AnswerPacedLimiter.h"

#include <algorithm>

namespace ferrow {

AnswerPacedLimiter::AnswerPacedLimiter(const std::string& description, uint32_t maxConcurrency, uint32_t initialCap)
    : ConcurrencyLimiter(description, maxConcurrency, 1) {
    SetCurrentLimit(initialCap);
}

void AnswerPacedLimiter::SetCapListener(CapListener listener) {
    std::lock_guard<std::mutex> lock(mMutex);
    mListener = std::move(listener);
}

std::chrono::milliseconds AnswerPacedLimiter::FastestLocked() const {
    if (mHasNow && mHasBefore) {
        return std::min(mFastestNow, mFastestBefore);
    }
    return mHasNow ? mFastestNow : mHasBefore ? mFastestBefore : std::chrono::milliseconds(0);
}

std::chrono::milliseconds AnswerPacedLimiter::Fastest() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return FastestLocked();
}

void AnswerPacedLimiter::OnAnswer(std::chrono::milliseconds latency, Clock::time_point now) {
    latency = std::max(latency, std::chrono::milliseconds(0));
    CapListener listener;
    uint32_t told = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mHasNow && !mHasBefore) {
            mWindowStart = now;
        }
        // Two windows back is forgotten: a service that got slower for good is taken as
        // it is now within a minute.
        if (now - mWindowStart >= 2 * kFastestWindow || now < mWindowStart) {
            mHasBefore = false;
            mHasNow = false;
            mWindowStart = now;
        } else if (now - mWindowStart >= kFastestWindow) {
            mFastestBefore = mFastestNow;
            mHasBefore = mHasNow;
            mHasNow = false;
            mWindowStart = now;
        }
        if (!mHasNow || latency < mFastestNow) {
            mFastestNow = latency;
            mHasNow = true;
        }
        const std::chrono::milliseconds fastest = FastestLocked();
        const std::chrono::milliseconds margin = std::max(kMinMargin, fastest / 2);
        const uint32_t cap = GetCurrentLimit();
        uint32_t next = cap;
        if (latency > fastest + margin) {
            mCalmAnswers = 0;
            // Once a round trip: the answers of one burst all tell of the same backlog.
            if (!mDecreased || now - mLastDecrease >= fastest + margin || now < mLastDecrease) {
                next = cap - std::max<uint32_t>(1, cap / 4);
                mLastDecrease = now;
                mDecreased = true;
            }
        } else if (++mCalmAnswers >= cap) {
            mCalmAnswers = 0;
            next = cap + 1;
        }
        if (next != cap) {
            SetCurrentLimit(next);
        }
        const uint32_t capNow = GetCurrentLimit();
        if ((capNow != cap || !mHeard) && mListener) {
            listener = mListener;
            told = capNow;
        }
        mHeard = true;
    }
    if (listener) {
        listener(told);
    }
}

} // namespace ferrow
