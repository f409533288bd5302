// Arbitrary bytes as blocks read from a container log, run through the chain the
// container standard-output input builds: line split, container log parsing, merging of
// partial lines, merging by a start pattern. The first byte chooses the format mark and
// the flags. No processor may read or write outside the group's memory (the sanitizers
// watch), and every value left in an event must lie in the group's own buffer.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/plugin/ProcessorFuzzing.h"
#include "models/LogEvent.h"
#include "models/RawEvent.h"
#include "plugin/processor/inner/ProcessorMergeMultilineLogNative.h"
#include "plugin/processor/inner/ProcessorParseContainerLogNative.h"
#include "plugin/processor/inner/ProcessorSplitLogStringNative.h"
#include "plugin/processor/inner/ProcessorSplitMultilineLogStringNative.h"

namespace {

using namespace ferrow;
using ferrow::fuzz::CheckOwned;

struct Chain : fuzz::ProcessorSet {
    Chain() {
        Add<ProcessorSplitLogStringNative>(R"({"SplitChar": 10})");
        Add<ProcessorParseContainerLogNative>("{}");
        Add<ProcessorParseContainerLogNative>(R"({"KeepingSourceWhenParseFail": false, "IgnoringStderr": true})");
        Add<ProcessorMergeMultilineLogNative>(R"({"MergeType": "flag"})");
        Add<ProcessorMergeMultilineLogNative>(R"({"MergeType": "regex", "StartPattern": "\\d{4}-"})");
        Add<ProcessorMergeMultilineLogNative>(R"({"MergeType": "regex", "StartPattern": "a", "EndPattern": "b"})");
        Add<ProcessorSplitMultilineLogStringNative>(R"({"StartPattern": "\\d", "UnmatchedContentTreatment": "discard"})");
    }
};

Chain& GetChain() {
    static Chain* chain = new Chain();
    return *chain;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    Chain& chain = GetChain();
    const uint8_t control = data[0];
    const StringView block(reinterpret_cast<const char*>(data + 1), size - 1);

    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    const StringBuffer copy = group.GetSourceBuffer()->CopyString(block);
    LogEvent* event = group.AddLogEvent();
    event->SetContentNoCopy(StringView("content"), copy);
    event->SetPosition(0, block.size());
    static const char* const kMarks[] = {"1", "2", "", "3"};
    if (*kMarks[control & 3] != '\0') {
        group.SetMetadata(EventGroupMetaKey::CONTAINER_LOG_FORMAT, kMarks[control & 3]);
    }
    if ((control & 4) != 0) {
        group.SetMetadata(EventGroupMetaKey::LOG_FILE_OFFSET_KEY, "__file_offset__");
    }
    // The split and a parser, then the merges the input chains, or one of the others.
    chain.At(0).Process(group);
    chain.At((control & 8) != 0 ? 2 : 1).Process(group);
    chain.At(3).Process(group);
    chain.At((control & 16) != 0 ? 5 : 4).Process(group);
    if ((control & 32) != 0) {
        chain.At(6).Process(group);
    }
    for (const PipelineEventPtr& entry : group.GetEvents()) {
        if (entry.Is<LogEvent>()) {
            for (const auto& [key, value] : entry.Cast<LogEvent>()) {
                CheckOwned(group, value);
            }
        } else if (entry.Is<RawEvent>()) {
            CheckOwned(group, entry.Cast<RawEvent>().GetContent());
        }
    }
    return 0;
}
