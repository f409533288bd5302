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

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "models/LogEvent.h"
#include "models/RawEvent.h"
#include "plugin/processor/inner/ProcessorMergeMultilineLogNative.h"
#include "plugin/processor/inner/ProcessorParseContainerLogNative.h"
#include "plugin/processor/inner/ProcessorSplitLogStringNative.h"
#include "plugin/processor/inner/ProcessorSplitMultilineLogStringNative.h"

namespace {

using namespace ferrow;

Json::Value Parse(const char* text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

struct Chain {
    Chain() {
        context.SetConfigName("fuzz");
        Add<ProcessorSplitLogStringNative>(R"({"SplitChar": 10})");
        Add<ProcessorParseContainerLogNative>("{}");
        Add<ProcessorParseContainerLogNative>(R"({"KeepingSourceWhenParseFail": false, "IgnoringStderr": true})");
        Add<ProcessorMergeMultilineLogNative>(R"({"MergeType": "flag"})");
        Add<ProcessorMergeMultilineLogNative>(R"({"MergeType": "regex", "StartPattern": "\\d{4}-"})");
        Add<ProcessorMergeMultilineLogNative>(R"({"MergeType": "regex", "StartPattern": "a", "EndPattern": "b"})");
        Add<ProcessorSplitMultilineLogStringNative>(R"({"StartPattern": "\\d", "UnmatchedContentTreatment": "discard"})");
    }
    template <typename T>
    void Add(const char* config) {
        auto instance = std::make_unique<ProcessorInstance>(std::make_unique<T>(), std::to_string(instances.size()));
        if (!instance->Init(Parse(config), context)) {
            std::abort();
        }
        instances.push_back(std::move(instance));
    }
    Processor& At(size_t i) { return *static_cast<Processor*>(instances[i]->GetPlugin()); }

    CollectionPipelineContext context;
    std::vector<std::unique_ptr<ProcessorInstance>> instances;
};

Chain& GetChain() {
    static Chain* chain = new Chain();
    return *chain;
}

void CheckOwned(const PipelineEventGroup& group, StringView value) {
    if (value.empty()) {
        return;
    }
    const StringView block = group.GetSourceBuffer()->FindBlock(value.data());
    const auto a = reinterpret_cast<uintptr_t>(value.data());
    const auto b = reinterpret_cast<uintptr_t>(block.data());
    if (block.empty() || a + value.size() > b + block.size()) {
        std::abort();
    }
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
