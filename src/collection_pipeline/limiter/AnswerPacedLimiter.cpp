/*
 * Paces concurrency by answer latency: answers close to the fastest known for their size class
 * slowly raise the cap, and one well above it cuts the cap. OnAnswer does all of this under
 * mMutex, judging each latency against per-class minimums kept over two time windows. What was
 * learnt leaves as a Memory, through the listener or Remembered, and can seed a later limiter's
 * constructor.
 */
#include "collection_pipeline/limiter/AnswerPacedLimiter.h"

#include <algorithm>

namespace ferrow {

AnswerPacedLimiter::AnswerPacedLimiter(const std::string& description, uint32_t maxConcurrency, uint32_t initialCap)
    : AnswerPacedLimiter(description, maxConcurrency, initialCap, Memory()) {
}

AnswerPacedLimiter::AnswerPacedLimiter(const std::string& description,
                                       uint32_t maxConcurrency,
                                       uint32_t initialCap,
                                       const Memory& learnt)
    : ConcurrencyLimiter(description, maxConcurrency, 1) {
    // `learnt.cap` is not read; the caller decides the start through `initialCap`.
    SetCurrentLimit(initialCap);
    for (size_t sizeClass = 0; sizeClass < kSizeClasses; ++sizeClass) {
        if (learnt.fastest[sizeClass]) {
            mFastests[sizeClass].now = *learnt.fastest[sizeClass];
            mFastests[sizeClass].hasNow = true;
            mHasAny = true;
        }
    }
    // Aged as if this life had heard them: forgotten two windows after that window began.
    if (mHasAny) {
        mWindowStart = learnt.windowStart;
    }
}

// Takes no lock, since OnAnswer calls it with mMutex held. Both windows fold into one time per
// class, which a seeded limiter files under its current window.
AnswerPacedLimiter::Memory AnswerPacedLimiter::Remembered() const {
    Memory memory;
    memory.cap = GetCurrentLimit();
    memory.windowStart = mWindowStart;
    for (size_t sizeClass = 0; sizeClass < kSizeClasses; ++sizeClass) {
        const Fastests& fastests = mFastests[sizeClass];
        if (fastests.hasNow || fastests.hasBefore) {
            memory.fastest[sizeClass] = fastests.Fastest();
        }
    }
    return memory;
}

// A call already past OnAnswer's lock may still reach the previous listener afterwards.
void AnswerPacedLimiter::SetCapListener(CapListener listener) {
    std::lock_guard<std::mutex> lock(mMutex);
    mListener = std::move(listener);
}

// Classes double from 1024 bytes, upper bounds included, and the last takes everything larger:
// 2048 bytes give class 1, 2049 class 2 (if there are that many).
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
    // 0 can also be a real latency, so callers that must tell "none" apart test the flags.
    return hasNow ? now : hasBefore ? before : std::chrono::milliseconds(0);
}

std::chrono::milliseconds AnswerPacedLimiter::Fastest(uint64_t bytes) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFastests[SizeClassOf(bytes)].Fastest();
}

bool AnswerPacedLimiter::AnswersUnqueued() const {
    if (GetCurrentLimit() < GetMaxConcurrency()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    return std::any_of(mFastests.begin(), mFastests.end(), [](const Fastests& fastests) {
        return fastests.hasNow || fastests.hasBefore;
    });
}

void AnswerPacedLimiter::OnAnswer(std::chrono::milliseconds latency, uint64_t bytes, Clock::time_point now) {
    latency = std::max(latency, std::chrono::milliseconds(0));
    CapListener listener;
    Memory told;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mHasAny) {
            mWindowStart = now;
            mHasAny = true;
        }
        // Two windows back is forgotten: a service that got slower for good is taken as
        // it is now within a minute.
        if (now - mWindowStart >= 2 * kFastestWindow || now < mWindowStart) {
            // A `now` before the window's start also lands here, as no age can be told from it.
            mFastests.fill(Fastests{});
            mWindowStart = now;
        } else if (now - mWindowStart >= kFastestWindow) {
            for (Fastests& fastests : mFastests) {
                fastests.before = fastests.now;
                fastests.hasBefore = fastests.hasNow;
                // The stale `now` value stays but is ignored; the next answer of the class
                // overwrites it.
                fastests.hasNow = false;
            }
            mWindowStart = now;
        }
        Fastests& ofSize = mFastests[SizeClassOf(bytes)];
        // Read after the windows moved, so only a change made by this answer counts as learnt.
        const std::chrono::milliseconds fastestBefore = ofSize.Fastest();
        const bool knewOne = ofSize.hasNow || ofSize.hasBefore;
        if (!ofSize.hasNow || latency < ofSize.now) {
            ofSize.now = latency;
            ofSize.hasNow = true;
        }
        const std::chrono::milliseconds fastest = ofSize.Fastest();
        // The answer is already in `fastest`, so a class's first is never slow. With a fastest of
        // 200 ms and kMinMargin no larger than 100 ms, slow means above 300 ms.
        const std::chrono::milliseconds margin = std::max(kMinMargin, fastest / 2);
        const uint32_t cap = GetCurrentLimit();
        uint32_t next = cap;
        if (latency > fastest + margin) {
            mCalmAnswers = 0;
            // Once a round trip: the answers of one burst all tell of the same backlog.
            if (!mDecreased || now - mLastDecrease >= fastest + margin || now < mLastDecrease) {
                // A quarter, at least one: 20 becomes 15, 3 becomes 2.
                next = cap - std::max<uint32_t>(1, cap / 4);
                mLastDecrease = now;
                mDecreased = true;
            }
        } else if (++mCalmAnswers >= cap) {
            // At cap 8, eight calm answers in a row give 9, and the next step takes nine.
            mCalmAnswers = 0;
            next = cap + 1;
        }
        if (next != cap) {
            SetCurrentLimit(next);
        }
        const bool learnt = !knewOne || fastest != fastestBefore;
        // Tests the limit actually in force, not `next`, which SetCurrentLimit may not have
        // applied.
        if ((GetCurrentLimit() != cap || learnt || !mHeard) && mListener) {
            listener = mListener;
            told = Remembered();
        }
        mHeard = true;
    }
    if (listener) {
        // Outside the lock, so the listener may call Fastest or SetCapListener without deadlock.
        listener(told);
    }
}

} // namespace ferrow
