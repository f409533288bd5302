// Arbitrary log lines through the processors that read log content: JSON parsing,
// timestamp parsing, masking and filtering. The first byte chooses the processor and one
// of its configurations; the rest is cut at line feeds into the events of one group, the
// line as the field "content" and, for the filter, its first half also as "level". No
// processor may read or write outside the group's memory (the sanitizers watch), and
// every value left in an event must lie in the group's own buffer or be a key the
// configuration names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/plugin/ProcessorFuzzing.h"
#include "models/LogEvent.h"
#include "plugin/processor/ProcessorDesensitizeNative.h"
#include "plugin/processor/ProcessorFilterNative.h"
#include "plugin/processor/ProcessorParseJsonNative.h"
#include "plugin/processor/ProcessorParseTimestampNative.h"

namespace {

using namespace ferrow;

struct LogProcessors : fuzz::ProcessorSet {
    LogProcessors() {
        Add<ProcessorParseJsonNative>(R"({"SourceKey": "content"})");
        Add<ProcessorParseJsonNative>(R"({"SourceKey": "content", "KeepingSourceWhenParseFail": true,
                                          "KeepingSourceWhenParseSucceed": true, "RenamedSourceKey": "raw"})");
        Add<ProcessorParseJsonNative>(R"({"SourceKey": "content", "KeepingSourceWhenParseFail": true,
                                          "CopingRawLog": true})");
        Add<ProcessorParseJsonNative>(R"({"SourceKey": "level"})");
        Add<ProcessorParseTimestampNative>(R"({"SourceKey": "content", "SourceFormat": "%Y-%m-%d %H:%M:%S"})");
        Add<ProcessorParseTimestampNative>(R"({"SourceKey": "content", "SourceFormat": "%Y-%m-%d %H:%M:%S.%f",
                                               "SourceTimezone": "GMT+08:00"})");
        Add<ProcessorParseTimestampNative>(R"({"SourceKey": "content", "SourceFormat": "%s"})");
        Add<ProcessorParseTimestampNative>(R"({"SourceKey": "content", "SourceFormat": "%d/%b/%Y:%H:%M:%S %z",
                                               "SourceYear": 2020})");
        Add<ProcessorDesensitizeNative>(R"({"SourceKey": "content", "Method": "const", "ReplacingString": "***",
                                            "ContentPatternBeforeReplacedString": "id=",
                                            "ReplacedContentPattern": "[^,]+"})");
        Add<ProcessorDesensitizeNative>(R"({"SourceKey": "content", "Method": "md5", "ReplacingAll": false,
                                            "ContentPatternBeforeReplacedString": "a*",
                                            "ReplacedContentPattern": "b*"})");
        Add<ProcessorDesensitizeNative>(R"x({"SourceKey": "content", "Method": "const", "ReplacingString": "<\\2>",
                                             "ContentPatternBeforeReplacedString": "(k)=",
                                             "ReplacedContentPattern": "([^,]*)"})x");
        Add<ProcessorDesensitizeNative>(R"({"SourceKey": "content", "Method": "md5",
                                            "ContentPatternBeforeReplacedString": "\u540d=",
                                            "ReplacedContentPattern": "\\S+"})");
        Add<ProcessorFilterNative>(R"({"Include": {"content": ".*a.*", "level": "[A-Z]+"}})");
        Add<ProcessorFilterNative>(R"({"ConditionExp": {"operator": "and", "operands": [
                                       {"key": "level", "exp": "ERROR|WARN", "type": "regex"},
                                       {"operator": "not", "operands": [
                                           {"key": "content", "exp": ".*heart(beat)?.*", "type": "regex"}]}]}})");
        Add<ProcessorFilterNative>(R"({"FilterKey": ["content"], "FilterRegex": ["(\\d+\\.)+\\d*"],
                                       "DiscardingNonUTF8": true})");
        Add<ProcessorFilterNative>(R"({"ConditionExp": {"operator": "or", "operands": [
                                       {"key": "missing", "exp": "x", "type": "regex"},
                                       {"key": "content", "exp": "(a|b)*c{2,5}", "type": "regex"}]},
                                       "DiscardingNonUTF8": true})");
    }
};

LogProcessors& GetProcessors() {
    static LogProcessors* processors = new LogProcessors();
    return *processors;
}

// Keys the configurations name live in the processors, not in the group.
bool IsConfiguredKey(StringView key) {
    return key == "content" || key == "level" || key == "raw" || key == "__raw_log__";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    auto& set = GetProcessors();
    fuzz::RunLines(set, data[0] % set.instances.size(), StringView(reinterpret_cast<const char*>(data + 1), size - 1),
                   IsConfiguredKey);
    return 0;
}
