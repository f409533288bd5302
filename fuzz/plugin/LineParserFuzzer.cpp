// Arbitrary log lines through the regular-expression and delimiter parsers, each under
// configurations that reach their modes: groups and keys of several counts, a whole
// line kept or renamed, quotes, multi-byte separators, overflowing and shortened
// fields. The first byte chooses the configuration; the rest is cut at line feeds into
// the events of one group. No parser may read or write outside the group's memory (the
// sanitizers watch), and every key and value left in an event must lie in the group's
// own buffer or be a key the configuration names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/plugin/ProcessorFuzzing.h"
#include "models/LogEvent.h"
#include "plugin/processor/ProcessorParseDelimiterNative.h"
#include "plugin/processor/ProcessorParseRegexNative.h"

namespace {

using namespace ferrow;

struct LineParsers : fuzz::ProcessorSet {
    LineParsers() {
        Add<ProcessorParseRegexNative>(R"x({"SourceKey": "content", "Regex": "(\\S+) (\\S+) (.*)",
                                           "Keys": ["a", "b", "c"]})x");
        Add<ProcessorParseRegexNative>(R"x({"SourceKey": "content", "Regex": "(\\w+)=(\\w*)", "Keys": ["k", "v"],
                                           "KeepingSourceWhenParseFail": true, "KeepingSourceWhenParseSucceed": true,
                                           "RenamedSourceKey": "raw"})x");
        Add<ProcessorParseRegexNative>(R"x({"SourceKey": "content", "Regex": "(.*)", "Keys": ["line"]})x");
        Add<ProcessorParseRegexNative>(R"x({"SourceKey": "content", "Regex": "(a|aa)+(b)?([^\\n]*)",
                                           "Keys": ["x", "y", "z"], "KeepingSourceWhenParseFail": true})x");
        Add<ProcessorParseRegexNative>(R"x({"SourceKey": "level", "Regex": "(\\d+)(\\.\\d+)?", "Keys": ["n", "f", "g"]})x");
        Add<ProcessorParseDelimiterNative>(R"x({"SourceKey": "content", "Separator": ",", "Keys": ["a", "b", "c"]})x");
        Add<ProcessorParseDelimiterNative>(R"x({"SourceKey": "content", "Separator": ",", "Quote": "\"",
                                               "Keys": ["a", "b"], "AllowingShortenedFields": false,
                                               "KeepingSourceWhenParseFail": true})x");
        Add<ProcessorParseDelimiterNative>(R"x({"SourceKey": "content", "Separator": "||", "Keys": ["a", "b"],
                                               "OverflowedFieldsTreatment": "extend"})x");
        Add<ProcessorParseDelimiterNative>(R"x({"SourceKey": "content", "Separator": "\t", "Quote": "'",
                                               "Keys": ["a", "b", "c", "d"], "OverflowedFieldsTreatment": "keep",
                                               "KeepingSourceWhenParseSucceed": true, "RenamedSourceKey": "raw"})x");
        Add<ProcessorParseDelimiterNative>(R"x({"SourceKey": "content", "Separator": "\u00e9",
                                               "Keys": ["a", "b"], "OverflowedFieldsTreatment": "discard"})x");
    }
};

LineParsers& GetParsers() {
    static LineParsers* parsers = new LineParsers();
    return *parsers;
}

// Keys the configurations name live in the processors, not in the group.
bool IsConfiguredKey(StringView key) {
    static const char* const kKeys[] = {"content", "level", "raw", "a", "b", "c", "d", "k", "v",
                                        "line",    "x",     "y",   "z", "n", "f", "g", "__raw_log__"};
    for (const char* k : kKeys) {
        if (key == k) {
            return true;
        }
    }
    return key.starts_with("__column");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    auto& set = GetParsers();
    fuzz::RunLines(set, data[0] % set.instances.size(), StringView(reinterpret_cast<const char*>(data + 1), size - 1),
                   IsConfiguredKey);
    return 0;
}
