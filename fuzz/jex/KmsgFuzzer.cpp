// Arbitrary bytes as what the kernel message device gave: the first byte cuts the rest
// into that many raw events of one group (records may run over the cut), then the kmsg
// processor turns them into log events. Nothing may crash or read outside the group's
// memory (the sanitizers watch); every event left is a log event whose content and
// type lie in the group's own buffer, each content beginning "<priority> [".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/plugin/ProcessorFuzzing.h"
#include "jex/plugin/processor/ProcessorKmsg.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/RawEvent.h"

namespace {

using namespace ferrow;
using ferrow::fuzz::CheckOwned;

ProcessorKmsg& GetProcessor() {
    static ProcessorKmsg* processor = [] {
        auto* p = new ProcessorKmsg();
        p->SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
        return p;
    }();
    return *processor;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t pieces = 1 + data[0] % 4;
    const StringView text(reinterpret_cast<const char*>(data + 1), size - 1);
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    const StringBuffer copy = group.GetSourceBuffer()->CopyString(text);
    const StringView all(copy.data, copy.size);
    const size_t step = all.size() / pieces + 1;
    for (size_t at = 0; at < all.size(); at += step) {
        group.AddRawEvent()->SetContentNoCopy(all.substr(at, step));
    }
    GetProcessor().Process(group);
    for (const PipelineEventPtr& entry : group.GetEvents()) {
        if (!entry.Is<LogEvent>()) {
            std::abort();
        }
        const LogEvent& log = entry.Cast<LogEvent>();
        for (const auto& [key, value] : log) {
            CheckOwned(group, value);
        }
        const StringView content = log.GetContent("content");
        if (content.empty() || content[0] != '<' || content.find("> [") == StringView::npos) {
            std::abort();
        }
    }
    return 0;
}
