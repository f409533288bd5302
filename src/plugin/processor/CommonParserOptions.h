// The four settings every line parser (JSON, regular expression, delimiter, ondral)
// shares about the text it parsed: whether the raw source text goes back into the
// event and under which key, whether a failed line keeps a second copy under
// "__raw_log__", and whether an event that failed and kept nothing but bookkeeping
// fields is dropped. Embedded by value in each parser, read in its Init, then only
// read, from any number of processing threads.
#pragma once

#include <string>

#include "models/PipelineEventGroup.h"
#include "models/StringView.h"

namespace Json {
class Value;
}

namespace ferrow {

class CollectionPipelineContext;
struct ParamTable;
class LogEvent;

struct CommonParserOptions {
    // In static storage, so an event may keep a view of it after the parser is gone.
    static constexpr StringView kRawLogKey = "__raw_log__";

    // The keys Init reads.
    static const ParamTable sParams;

    // Reads the four keys from the parser's own configuration; a mistyped value is
    // reported through `context` (naming `pluginType` as the module) and its default
    // kept. An empty "RenamedSourceKey" becomes the configuration's "SourceKey". Always
    // true: a bad value never fails the parser.
    bool Init(const Json::Value& config, const CollectionPipelineContext& context, const std::string& pluginType);

    bool ShouldKeepSource(bool parseSuccess) const {
        return parseSuccess ? mKeepingSourceWhenParseSucceed : mKeepingSourceWhenParseFail;
    }
    bool ShouldCopyRawLog(bool parseSuccess) const {
        return !parseSuccess && mKeepingSourceWhenParseFail && mCopingRawLog;
    }
    // True for a failed event whose source text is not kept and that holds nothing
    // but bookkeeping: no content, only the file-offset field named by the group's
    // metadata, or exactly "_time_" and "_source_".
    bool ShouldDropEvent(bool parseSuccess, const LogEvent& event, const GroupMetadata& metadata) const;

    // The put-back steps after a parse: the raw text under `renamedSourceKey` when it
    // is kept, then under "__raw_log__" when copied; an existing content of either key
    // is never overwritten. `rawValue` and `renamedSourceKey` must live as long as the
    // event (views into the group's buffer).
    void PutBackSource(bool parseSuccess, LogEvent& event, StringView rawValue, StringView renamedSourceKey) const;

    // The key to pass to PutBackSource for the events of one group: `mRenamedSourceKey`
    // copied into the group's buffer, or an empty view when no source text is ever kept.
    StringView RenamedSourceKeyFor(PipelineEventGroup& group) const;

    bool mKeepingSourceWhenParseFail = false;
    bool mKeepingSourceWhenParseSucceed = false;
    std::string mRenamedSourceKey;
    bool mCopingRawLog = false;
};

} // namespace ferrow
