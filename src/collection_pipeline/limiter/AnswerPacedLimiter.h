// Caps the exactly-once requests in flight to one logstore by how late their answers
// come. A range is committed only once its answer is back: what the agent sends into a
// service's backlog is lost work at the next kill, sent again as copies that queue up in
// front of the next life's answers, until no life hears any. So the cap grows by one
// after a cap's worth of answers that did not queue, and falls by a quarter, at most once
// a round trip, when they do (OnAnswer). What a life learnt is handed on to the next
// start: a life shorter than the backlog it inherits would otherwise take its first,
// queued answer for the fastest and raise the cap on a backlog that never drains.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "collection_pipeline/limiter/ConcurrencyLimiter.h"

namespace ferrow {

class AnswerPacedLimiter : public ConcurrencyLimiter {
public:
    using Clock = std::chrono::system_clock;
    static constexpr size_t kSizeClasses = 16;

    // What the answers taught: the cap, and the fastest answer of each size class of the
    // window that began at `windowStart` and the one before it.
    struct Memory {
        uint32_t cap = 0;
        Clock::time_point windowStart{};
        std::array<std::optional<std::chrono::milliseconds>, kSizeClasses> fastest{};

        bool operator==(const Memory& other) const = default;
    };
    // Told what was learnt when the cap or a fastest changed, and after the first answer,
    // so that the next start can begin where this life got to.
    using CapListener = std::function<void(const Memory& memory)>;

    // The cap starts at `initialCap` (1 to `maxConcurrency`); `learnt` are the fastests a
    // life before heard.
    AnswerPacedLimiter(const std::string& description, uint32_t maxConcurrency, uint32_t initialCap);
    AnswerPacedLimiter(const std::string& description,
                       uint32_t maxConcurrency,
                       uint32_t initialCap,
                       const Memory& learnt);

    void SetCapListener(CapListener listener);

    // One answer, `latency` after its request of `bytes` went out, come at `now`; only
    // answers that carry a status are told, a failed exchange says nothing of a backlog.
    // It queued when it came later than the fastest of the last minute by more than a
    // margin (a tenth of a second, or half the fastest when that is more): a service that
    // is far away or slow to answer but not backlogged keeps the whole cap. The fastest is
    // kept per size class of request (each class twice the bytes of the one below): a
    // service that takes longer for a larger request is not backlogged by it.
    void OnAnswer(std::chrono::milliseconds latency, uint64_t bytes, Clock::time_point now);

    // The fastest answer of the last minute to a request of the size class of `bytes`;
    // zero before any.
    std::chrono::milliseconds Fastest(uint64_t bytes) const;
    // A fastest answer of any size is known (heard in this life, or by the life before)
    // and the cap is at its maximum.
    bool AnswersUnqueued() const override;

    static constexpr std::chrono::milliseconds kMinMargin{100};
    static constexpr std::chrono::seconds kFastestWindow{30};
    // Up to 1 KiB, then one class for each doubling.
    static size_t SizeClassOf(uint64_t bytes);

private:
    // The fastest answers of one size class in the window under way and the one before.
    struct Fastests {
        std::chrono::milliseconds now{0};
        std::chrono::milliseconds before{0};
        bool hasNow = false;
        bool hasBefore = false;

        std::chrono::milliseconds Fastest() const;
    };

    // Under mMutex.
    Memory Remembered() const;

    mutable std::mutex mMutex;
    std::array<Fastests, kSizeClasses> mFastests{};
    bool mHasAny = false;
    Clock::time_point mWindowStart{};
    Clock::time_point mLastDecrease{};
    bool mDecreased = false;
    uint32_t mCalmAnswers = 0;
    bool mHeard = false;
    CapListener mListener;
};

} // namespace ferrow
