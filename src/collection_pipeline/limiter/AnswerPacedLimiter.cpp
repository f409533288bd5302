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

size_t AnswerPacedLimiter::SizeClassOf(uint64_t bytes) {
    size_t sizeClass = 0;
    for (uint64_t limit = 1024; bytes > limit && sizeClass + 1 < kSizeClasses; limit *= 2) {
        ++sizeClass;
    }
    return sizeClass;
}

std::chrono::milliseconds AnswerPacedLimiter::Fastests::Fastest() const {
    if (hasNow && hasBefore) {
        return std::min(now, before);
    }
    return hasNow ? now : hasBefore ? before : std::chrono::milliseconds(0);
}

std::chrono::milliseconds AnswerPacedLimiter::Fastest(uint64_t bytes) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFastests[SizeClassOf(bytes)].Fastest();
}

void AnswerPacedLimiter::OnAnswer(std::chrono::milliseconds latency, uint64_t bytes, Clock::time_point now) {
    latency = std::max(latency, std::chrono::milliseconds(0));
    CapListener listener;
    uint32_t told = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mHasAny) {
            mWindowStart = now;
            mHasAny = true;
        }
        // Two windows back is forgotten: a service that got slower for good is taken as
        // it is now within a minute.
        if (now - mWindowStart >= 2 * kFastestWindow || now < mWindowStart) {
            mFastests.fill(Fastests{});
            mWindowStart = now;
        } else if (now - mWindowStart >= kFastestWindow) {
            for (Fastests& fastests : mFastests) {
                fastests.before = fastests.now;
                fastests.hasBefore = fastests.hasNow;
                fastests.hasNow = false;
            }
            mWindowStart = now;
        }
        Fastests& ofSize = mFastests[SizeClassOf(bytes)];
        if (!ofSize.hasNow || latency < ofSize.now) {
            ofSize.now = latency;
            ofSize.hasNow = true;
        }
        const std::chrono::milliseconds fastest = ofSize.Fastest();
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
