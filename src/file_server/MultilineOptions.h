// How lines join into records when one record may span several lines: JSON mode (one
// object per record) or up to three expressions for a record's first, middle and last
// lines. Filled once by Init from an input's "Multiline" object or a multiline
// processor's own object, then only read, from any thread; the compiled expressions
// are shared and never change after Init.
#pragma once

#include <json/json.h>

#include <boost/regex.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

class MultilineOptions {
public:
    enum class Mode : int32_t { CUSTOM = 0, JSON = 1 };
    enum class UnmatchedContentTreatment : int32_t { DISCARD = 0, SINGLE_LINE = 1 };

    // Always true: a problem is reported (warning and CATEGORY_CONFIG_ALARM) and the
    // setting falls back. `pluginType` is the "module" of the reports; may be empty.
    bool Init(const Json::Value& config, const CollectionPipelineContext& ctx, const std::string& pluginType);

    // Trims one trailing "$" and then every trailing ".*", and compiles the rest into
    // `reg`. A pattern trimmed to nothing leaves `reg` as it was and counts as absent.
    // False, `reg` unchanged, when the rest does not compile.
    static bool ParseRegex(const std::string& pattern, std::shared_ptr<boost::regex>& reg);

    Mode mMode = Mode::CUSTOM;
    std::string mStartPattern;
    std::string mContinuePattern;
    std::string mEndPattern;
    UnmatchedContentTreatment mUnmatchedContentTreatment = UnmatchedContentTreatment::SINGLE_LINE;
    bool mIgnoringUnmatchWarning = false;
    std::shared_ptr<boost::regex> mStartPatternReg;
    std::shared_ptr<boost::regex> mContinuePatternReg;
    std::shared_ptr<boost::regex> mEndPatternReg;
    bool mIsMultiline = false;

private:
    // The two warnings on the set of patterns; they always name the module.
    static void WarnPatternSet(const CollectionPipelineContext& ctx,
                               const std::string& pluginType,
                               const std::string& message,
                               const std::string& action);
};

// "discard", "single line"; the empty text for any other value.
inline const std::string& UnmatchedContentTreatmentToString(MultilineOptions::UnmatchedContentTreatment treatment) {
    static const std::string kDiscard = "discard";
    static const std::string kSingleLine = "single line";
    static const std::string kNone;
    switch (treatment) {
        case MultilineOptions::UnmatchedContentTreatment::DISCARD:
            return kDiscard;
        case MultilineOptions::UnmatchedContentTreatment::SINGLE_LINE:
            return kSingleLine;
    }
    return kNone;
}

inline bool MultilineOptions::ParseRegex(const std::string& pattern, std::shared_ptr<boost::regex>& reg) {
    std::string trimmed = pattern;
    if (trimmed.empty()) {
        return true;
    }
    if (trimmed.back() == '$') {
        trimmed.pop_back();
    }
    while (trimmed.size() >= 2 && trimmed.compare(trimmed.size() - 2, 2, ".*") == 0) {
        trimmed.resize(trimmed.size() - 2);
    }
    if (trimmed.empty()) {
        return true;
    }
    try {
        reg = std::make_shared<boost::regex>(trimmed);
    } catch (...) {
        return false;
    }
    return true;
}

inline void MultilineOptions::WarnPatternSet(const CollectionPipelineContext& ctx,
                                             const std::string& pluginType,
                                             const std::string& message,
                                             const std::string& action) {
    LOG_WARNING(ctx.GetLogger(),
                ("problem encountered in config parsing", message)("action", action)("module", pluginType)(
                    "config", ctx.GetConfigName()));
    ctx.GetAlarm().SendAlarm(CATEGORY_CONFIG_ALARM,
                             message + ": " + action + ", module: " + pluginType + ", config: " + ctx.GetConfigName(),
                             ctx.GetRegion(),
                             ctx.GetProjectName(),
                             ctx.GetConfigName(),
                             ctx.GetLogstoreName());
}

inline bool MultilineOptions::Init(const Json::Value& config,
                                   const CollectionPipelineContext& ctx,
                                   const std::string& pluginType) {
    std::string errorMsg;
    std::string mode;
    if (!GetOptionalStringParam(config, "Multiline.Mode", mode, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, "custom");
    } else if (mode == "JSON") {
        mMode = Mode::JSON;
        mIsMultiline = true;
    } else if (!mode.empty() && mode != "custom") {
        DefaultParamWithWarning(ctx, pluginType, "string param Multiline.Mode is not valid", "custom");
    }

    if (mMode == Mode::CUSTOM) {
        struct PatternParam {
            const char* name;
            std::string& text;
            std::shared_ptr<boost::regex>& reg;
        };
        const PatternParam params[] = {
            {"Multiline.StartPattern", mStartPattern, mStartPatternReg},
            {"Multiline.ContinuePattern", mContinuePattern, mContinuePatternReg},
            {"Multiline.EndPattern", mEndPattern, mEndPatternReg},
        };
        for (const PatternParam& param : params) {
            std::string pattern;
            if (!GetOptionalStringParam(config, param.name, pattern, errorMsg)) {
                IgnoreParamWithWarning(ctx, pluginType, errorMsg);
            } else if (ParseRegex(pattern, param.reg)) {
                param.text = pattern;
            } else {
                IgnoreParamWithWarning(ctx, pluginType, "string param " + std::string(param.name) + " is not a valid regex");
            }
        }
        if (mStartPatternReg && mContinuePatternReg && mEndPatternReg) {
            mContinuePatternReg.reset();
            WarnPatternSet(ctx,
                           pluginType,
                           "none of param Multiline.StartPattern, Multiline.ContinuePattern and "
                           "Multiline.EndPattern are empty",
                           "ignore param Multiline.ContinuePattern");
        } else if (!mStartPatternReg && mContinuePatternReg && !mEndPatternReg) {
            mContinuePatternReg.reset();
            WarnPatternSet(ctx,
                           pluginType,
                           "param Multiline.StartPattern and EndPattern are empty but ContinuePattern is not",
                           "ignore multiline config");
        }
        if (mStartPatternReg || mEndPatternReg) {
            mIsMultiline = true;
        }
    }

    std::string treatment;
    if (!GetOptionalStringParam(config, "Multiline.UnmatchedContentTreatment", treatment, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, "single_line");
    } else if (treatment == "discard") {
        mUnmatchedContentTreatment = UnmatchedContentTreatment::DISCARD;
    } else if (!treatment.empty() && treatment != "single_line") {
        DefaultParamWithWarning(
            ctx, pluginType, "string param Multiline.UnmatchedContentTreatment is not valid", "single_line");
    }

    if (!GetOptionalBoolParam(config, "IgnoringUnmatchWarning", mIgnoringUnmatchWarning, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, mIgnoringUnmatchWarning);
    }
    return true;
}

} // namespace ferrow
