// Arbitrary bytes as one sample line (the first byte picks whether timestamps are
// honored, and whether the line is OpenMetrics text). Nothing may crash, and every
// name and tag of the event must view bytes of the line or copies in the group's
// buffer; every byte viewed is read, so the sanitizers see a view that points anywhere
// else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/SourceBuffer.h"
#include "prometheus/labels/TextParser.h"

namespace {

bool Within(ferrow::StringView view, const char* begin, const char* end) {
    const auto b = reinterpret_cast<uintptr_t>(begin);
    const auto e = reinterpret_cast<uintptr_t>(end);
    const auto v = reinterpret_cast<uintptr_t>(view.data());
    return v >= b && v + view.size() <= e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool honorTimestamps = (data[0] & 1) != 0;
    const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);

    ferrow::PipelineEventGroup group(std::make_shared<ferrow::SourceBuffer>());
    const auto& buffer = group.GetSourceBuffer();
    // Open the buffer's first chunk: while no further block is made, every copy the
    // parser makes lies between these two cursor positions.
    buffer->Allocate(8);
    const char* arenaBegin = buffer->Allocate(0);
    const size_t blocks = buffer->GetBlockCount();

    ferrow::MetricEvent* event = group.AddMetricEvent();
    ferrow::TextParser parser(honorTimestamps);
    parser.SetOpenMetrics((data[0] & 2) != 0);
    parser.SetDefaultTimestamp(1, 2);
    const bool parsed = parser.ParseLine(line, *event);

    const char* arenaEnd = buffer->Allocate(0);
    const bool arenaKnown = buffer->GetBlockCount() == blocks;
    volatile unsigned char sink = 0;
    auto check = [&](ferrow::StringView view) {
        if (view.empty()) {
            return;
        }
        const bool inLine = Within(view, line.data(), line.data() + line.size());
        if (!inLine && arenaKnown && !Within(view, arenaBegin, arenaEnd)) {
            std::abort();
        }
        for (char c : view) {
            sink = sink ^ static_cast<unsigned char>(c);
        }
    };
    check(event->GetName());
    for (const auto& tag : event->GetTags()) {
        check(tag.first);
        check(tag.second);
    }
    if (parsed) {
        const auto nanos = event->GetTimestampNanosecond();
        if (event->GetValue<ferrow::UntypedSingleValue>() == nullptr || event->GetName().empty() || !nanos
            || *nanos >= 1000000000U) {
            std::abort();
        }
    }
    return 0;
}
