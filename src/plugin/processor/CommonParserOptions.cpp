/*
 * Decides what becomes of a line's raw text once its parse is over. Init fills the four settings
 * from the parser's configuration, and the const methods then apply them. A parser fetches the key
 * once per group through RenamedSourceKeyFor; for each event it calls PutBackSource and only then
 * ShouldDropEvent, because the drop test looks at the fields left in the event after the put-back.
 */
#include "plugin/processor/CommonParserOptions.h"

#include <json/json.h>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "models/LogEvent.h"

namespace ferrow {

namespace {

// What the container-log parser leaves in an event besides the line itself.
constexpr StringView kContainerTimeKey = "_time_";
constexpr StringView kContainerSourceKey = "_source_";

void ReadParserOptionBool(const Json::Value& config,
              const char* key,
              bool& field,
              const CollectionPipelineContext& context,
              const std::string& pluginType) {
    std::string errorMsg;
    if (!GetOptionalBoolParam(config, key, field, errorMsg)) {
        DefaultParamWithWarning(context, pluginType, errorMsg, field);
    }
}

constexpr ParamSpec kParserOptionKeys[] = {
    Optional("KeepingSourceWhenParseFail",
             ParamKind::kBool,
             "false",
             "after a failed parse keep the raw text in the record (else the record is dropped)"),
    Optional("KeepingSourceWhenParseSucceed",
             ParamKind::kBool,
             "false",
             "after a successful parse keep the raw text in the record too"),
    Optional("RenamedSourceKey",
             ParamKind::kString,
             "",
             "field under which the raw text is kept; SourceKey when not given"),
    Optional("CopingRawLog",
             ParamKind::kBool,
             "false",
             "after a failed parse with KeepingSourceWhenParseFail also keep the raw text under `__raw_log__`"),
};

} // namespace

const ParamTable CommonParserOptions::sParams{kParserOptionKeys, {}};

bool CommonParserOptions::Init(const Json::Value& config,
                               const CollectionPipelineContext& context,
                               const std::string& pluginType) {
    ReadParserOptionBool(config, "KeepingSourceWhenParseFail", mKeepingSourceWhenParseFail, context, pluginType);
    ReadParserOptionBool(config, "KeepingSourceWhenParseSucceed", mKeepingSourceWhenParseSucceed, context, pluginType);
    std::string errorMsg;
    if (!GetOptionalStringParam(config, "RenamedSourceKey", mRenamedSourceKey, errorMsg)) {
        IgnoreParamWithWarning(context, pluginType, errorMsg);
        mRenamedSourceKey.clear();
    }
    // Empty here means absent, given as empty or just cleared after a type error, so all three
    // fall back to SourceKey. The object check comes first because jsoncpp's find rejects arrays,
    // strings and numbers.
    if (mRenamedSourceKey.empty() && config.isObject()) {
        const Json::Value* sourceKey = config.find("SourceKey", "SourceKey" + 9);
        if (sourceKey != nullptr && sourceKey->isString()) {
            mRenamedSourceKey = sourceKey->asString();
        }
    }
    ReadParserOptionBool(config, "CopingRawLog", mCopingRawLog, context, pluginType);
    return true;
}

bool CommonParserOptions::ShouldDropEvent(bool parseSuccess, const LogEvent& event, const GroupMetadata& metadata) const {
    if (parseSuccess || mKeepingSourceWhenParseFail) {
        return false;
    }
    // The source field must already be gone, or it would count as content. A lone `_time_` keeps
    // the event, since a single field is bookkeeping only when it is the offset key.
    switch (event.Size()) {
        case 0:
            return true;
        case 1: {
            auto offsetKey = metadata.find(EventGroupMetaKey::LOG_FILE_OFFSET_KEY);
            return offsetKey != metadata.end() && event.begin()->first == offsetKey->second;
        }
        // With exactly two fields, finding both container keys proves there is nothing else;
        // `_time_` plus `level` stays.
        case 2:
            return event.HasContent(kContainerTimeKey) && event.HasContent(kContainerSourceKey);
        default:
            return false;
    }
}

void CommonParserOptions::PutBackSource(bool parseSuccess,
                                        LogEvent& event,
                                        StringView rawValue,
                                        StringView renamedSourceKey) const {
    // A parsed field that took the same key wins: if a successful parse yields its own `content`
    // and the raw text would return as `content`, the parsed value stays and the raw text is not
    // kept.
    if (ShouldKeepSource(parseSuccess) && !event.HasContent(renamedSourceKey)) {
        event.SetContentNoCopy(renamedSourceKey, rawValue);
    }
    if (ShouldCopyRawLog(parseSuccess) && !event.HasContent(kRawLogKey)) {
        event.SetContentNoCopy(kRawLogKey, rawValue);
    }
}

StringView CommonParserOptions::RenamedSourceKeyFor(PipelineEventGroup& group) const {
    // With both flags off ShouldKeepSource is false for either outcome, so PutBackSource never
    // uses the empty key and the group is spared a copy.
    if (!mKeepingSourceWhenParseFail && !mKeepingSourceWhenParseSucceed) {
        return StringView();
    }
    return group.GetSourceBuffer()->CopyString(mRenamedSourceKey);
}

} // namespace ferrow
