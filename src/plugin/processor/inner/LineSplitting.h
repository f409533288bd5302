// What the two splitting processors share: the report of an event they cannot split,
// and the making of one output event per line or record cut from a block read from a
// file. A piece is a view into the block; only the key (once per block) and the
// decimal file offset (when the group asks for it) are copied into the group's buffer.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "models/EventPool.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/RawEvent.h"
#include "models/StringView.h"

namespace ferrow {

// Logs "unexpected error" and raises SPLIT_LOG_FAIL_ALARM for one event or group the
// processor passes on unchanged.
void ReportUnexpectedEvent(const CollectionPipelineContext& context,
                           const std::string& processor,
                           const std::string& error);

class Processor;

// The log event of `entry` when it holds exactly one content, under `sourceKey`;
// otherwise null, with the entry moved to `out` unchanged and reported (an event that
// is not a log event is reported by the processor's IsSupportedEvent).
const LogEvent* TakeSplittableEvent(const Processor& processor,
                                    PipelineEventPtr& entry,
                                    const std::string& sourceKey,
                                    EventsContainer& out);

// The block one source event holds and what its pieces inherit from it.
class PieceMaker {
public:
    PieceMaker(PipelineEventGroup& group, const LogEvent& source, StringView value, StringView key, bool raw)
        : mGroup(group),
          mSource(source),
          mValue(value),
          mKey(key),
          mRaw(raw),
          mOffsetKey(group.GetMetadata(EventGroupMetaKey::LOG_FILE_OFFSET_KEY)),
          mHasOffsetKey(group.HasMetadata(EventGroupMetaKey::LOG_FILE_OFFSET_KEY)),
          mPool(TryGetThreadLocalEventPool()) {
        const auto [offset, rawSize] = source.GetPosition();
        mOffset = offset;
        mRawSize = rawSize;
    }

    // Appends the event of the value's bytes [begin, begin + length). A piece that ends
    // where the value ends stands for the rest of the source's raw size (which may count
    // a line end the text lacks); every other piece for its bytes and its line feed, so
    // the pieces of one block never count a file byte twice.
    void Append(size_t begin, size_t length, EventsContainer& out) const {
        const StringView piece(mValue.data() + begin, length);
        if (mRaw) {
            std::unique_ptr<RawEvent> event = mGroup.CreateRawEvent(true, mPool);
            event->SetContentNoCopy(piece);
            CopyTime(*event);
            out.emplace_back(std::move(event), true, nullptr);
            return;
        }
        std::unique_ptr<LogEvent> event = mGroup.CreateLogEvent(true, mPool);
        event->SetContentNoCopy(mKey, piece);
        CopyTime(*event);
        const uint64_t offset = mOffset + begin;
        uint64_t rawSize = length + 1;
        if (begin + length >= mValue.size()) {
            // A source whose raw size was never set must not wrap around.
            rawSize = mRawSize > begin ? mRawSize - begin : length;
        }
        event->SetPosition(offset, rawSize);
        if (mHasOffsetKey) {
            char digits[24];
            const auto result = std::to_chars(digits, digits + sizeof(digits), offset);
            const StringBuffer text
                = mGroup.GetSourceBuffer()->CopyString(digits, static_cast<size_t>(result.ptr - digits));
            event->SetContentNoCopy(mOffsetKey, text);
        }
        out.emplace_back(std::move(event), true, nullptr);
    }

    StringView Value() const { return mValue; }

private:
    void CopyTime(PipelineEvent& event) const {
        if (const auto ns = mSource.GetTimestampNanosecond()) {
            event.SetTimestamp(mSource.GetTimestamp(), *ns);
        } else {
            event.SetTimestamp(mSource.GetTimestamp());
        }
    }

    PipelineEventGroup& mGroup;
    const LogEvent& mSource;
    StringView mValue;
    StringView mKey;
    bool mRaw;
    StringView mOffsetKey;
    bool mHasOffsetKey;
    // The thread's pool, looked up once for all the pieces; they are still recorded as
    // the thread pool's, like every event taken from it.
    EventPool* mPool;
    uint64_t mOffset = 0;
    uint64_t mRawSize = 0;
};

} // namespace ferrow
