/*
 * Reads the multiline settings into a mode, up to three compiled patterns and a treatment for
 * unmatched lines. Init settles the mode first, since patterns are read only in custom mode. Each
 * pattern is trimmed and compiled on its own, and then the combination is checked, which may drop
 * the continue pattern. The compiled pointers, not the pattern texts, decide what is in force: a
 * text can be set while its pointer is null.
 */
#include "file_server/MultilineOptions.h"

#include <boost/regex.hpp>
#include <json/value.h>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "common/RegexUtil.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

// The two warnings about the combination of patterns always name the module, also
// when the plug-in type is empty.
void ReportPatternCombination(const CollectionPipelineContext& ctx,
                              const std::string& pluginType,
                              const std::string& problem,
                              const std::string& action) {
    LOG_WARNING(ctx.GetLogger(),
                ("problem encountered in config parsing", problem)("action", action)("module", pluginType)(
                    "config", ctx.GetConfigName()));
    ctx.GetAlarm().SendAlarm(CATEGORY_CONFIG_ALARM,
                             problem + ": " + action + ", module: " + pluginType + ", config: " + ctx.GetConfigName(),
                             ctx.GetRegion(),
                             ctx.GetProjectName(),
                             ctx.GetConfigName(),
                             ctx.GetLogstoreName());
}

// Reads one pattern key; an invalid or mistyped pattern is ignored with a warning, which
// says why the engine refused it (where the trimming of a trailing "$" or ".*" made it
// invalid, that is why).
void ReadPattern(const Json::Value& config,
                 const std::string& name,
                 std::string& text,
                 std::shared_ptr<boost::regex>& reg,
                 const CollectionPipelineContext& ctx,
                 const std::string& pluginType) {
    // Read into a local, so text keeps its former value when the read or the compilation fails.
    std::string pattern;
    std::string errorMsg;
    if (!GetOptionalStringParam(config, name, pattern, errorMsg)) {
        IgnoreParamWithWarning(ctx, pluginType, errorMsg);
        return;
    }
    // Success does not imply an expression: for ".*" nothing is left after trimming, so text
    // becomes ".*" while reg stays as it was. The text is stored untrimmed.
    if (MultilineOptions::ParseRegex(pattern, reg)) {
        text = pattern;
        return;
    }
    std::string problem = RegexCompileProblem(pattern);
    // The check above ran on the untrimmed pattern, so an empty answer points at the trimming. For
    // example, "a\$" is valid, but without its "$" it ends in a lone backslash.
    if (problem.empty()) {
        problem = "it does not compile once its trailing \"$\" or \".*\" is taken off";
    }
    IgnoreParamWithWarning(ctx, pluginType, "string param " + name + " is not a valid regex: " + problem);
}

constexpr ParamSpec kMultilineKeys[] = {
    Optional("Mode",
             ParamKind::kString,
             "custom",
             "\"custom\": records are cut by the patterns below; \"JSON\": each record is one JSON object"),
    Optional("StartPattern", ParamKind::kString, "", "regular expression of the first line of a record"),
    Optional("ContinuePattern",
             ParamKind::kString,
             "",
             "regular expression of the lines that continue a record (with a start or an end pattern)"),
    Optional("EndPattern", ParamKind::kString, "", "regular expression of the last line of a record"),
    Optional("UnmatchedContentTreatment",
             ParamKind::kString,
             "single_line",
             "lines outside any record: \"single_line\" sends each as a record, \"discard\" drops them"),
    Optional("IgnoringUnmatchWarning", ParamKind::kBool, "false", "no warning for lines outside any record"),
};

} // namespace

const ParamTable MultilineOptions::sParams{kMultilineKeys, {}};

bool MultilineOptions::Init(const Json::Value& config,
                            const CollectionPipelineContext& ctx,
                            const std::string& pluginType) {
    // Fallbacks mostly work by leaving members at their initial values, so Init expects a fresh
    // object: a second call could not turn JSON mode off again.
    std::string errorMsg;
    std::string mode;
    if (!GetOptionalStringParam(config, "Multiline.Mode", mode, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, "custom");
    } else if (mode == "JSON") {
        mMode = Mode::JSON;
        mIsMultiline = true;
    } else if (!mode.empty() && mode != "custom") {
        // An empty mode counts as custom without a warning. The comparison is case-sensitive, so
        // "json" ends up here.
        DefaultParamWithWarning(ctx, pluginType, "string param Multiline.Mode is not valid", "custom");
    }

    // In JSON mode the patterns are not read, so their expressions stay null and bad ones go
    // unreported.
    if (mMode == Mode::CUSTOM) {
        ReadPattern(config, "Multiline.StartPattern", mStartPattern, mStartPatternReg, ctx, pluginType);
        ReadPattern(config, "Multiline.ContinuePattern", mContinuePattern, mContinuePatternReg, ctx, pluginType);
        ReadPattern(config, "Multiline.EndPattern", mEndPattern, mEndPatternReg, ctx, pluginType);

        // Tests the expressions, not the texts. With start "^A", continue ".*" and end ".*", only
        // the start expression exists, so neither warning applies and the start pattern works
        // alone.
        if (mContinuePatternReg && mStartPatternReg && mEndPatternReg) {
            // Only the expression is dropped; mContinuePattern keeps its text, so code that asks
            // whether a continue pattern applies must look at the pointer.
            mContinuePatternReg.reset();
            ReportPatternCombination(ctx,
                                     pluginType,
                                     "none of param Multiline.StartPattern, Multiline.ContinuePattern and "
                                     "Multiline.EndPattern are empty",
                                     "ignore param Multiline.ContinuePattern");
        } else if (mContinuePatternReg && !mStartPatternReg && !mEndPatternReg) {
            mContinuePatternReg.reset();
            ReportPatternCombination(ctx,
                                     pluginType,
                                     "param Multiline.StartPattern and EndPattern are empty but ContinuePattern is not",
                                     "ignore multiline config");
        }
        // Five combinations pass: start, end, both, or either one with a continue pattern. A
        // continue pattern alone was dropped above, which leaves mIsMultiline false.
        if (mStartPatternReg || mEndPatternReg) {
            mIsMultiline = true;
        }
    }

    // Outside the custom block, so the treatment is read in JSON mode too.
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

bool MultilineOptions::ParseRegex(const std::string& pattern, std::shared_ptr<boost::regex>& reg) {
    std::string trimmed = pattern;
    if (trimmed.empty()) {
        return true;
    }
    // Only one "$" is taken off, and before the ".*" loop: "a.*$" becomes "a", while "a$.*"
    // becomes "a$" and keeps its anchor.
    if (trimmed.back() == '$') {
        trimmed.pop_back();
    }
    // Repeats, so "x.*.*" becomes "x". The size test comes first because size() - 2 would wrap
    // around on a shorter string. Escapes are not considered: "\.*" is cut down to a lone
    // backslash, which then fails to compile.
    while (trimmed.size() >= 2 && trimmed.compare(trimmed.size() - 2, 2, ".*") == 0) {
        trimmed.resize(trimmed.size() - 2);
    }
    // Patterns such as "$" or ".*$" end here: valid, but with no expression.
    if (trimmed.empty()) {
        return true;
    }
    // Has to come before the constructor, because the catch below handles an exception but not a
    // call that fails to return. A flagged pattern is refused like one that does not compile.
    if (RegexHangsTheParser(trimmed)) {
        return false;
    }
    try {
        // The new expression is complete before reg is assigned, so an exception leaves the old
        // one in place.
        reg = std::make_shared<boost::regex>(trimmed);
    } catch (...) {
        return false;
    }
    return true;
}

const std::string& UnmatchedContentTreatmentToString(MultilineOptions::UnmatchedContentTreatment treatment) {
    // Static, because the function returns references to these strings.
    static const std::string sDiscard = "discard";
    // Spelled with a space, unlike the "single_line" that Init accepts, so this text is not a
    // valid setting.
    static const std::string sSingleLine = "single line";
    static const std::string sUnknown;
    switch (treatment) {
        case MultilineOptions::UnmatchedContentTreatment::DISCARD:
            return sDiscard;
        case MultilineOptions::UnmatchedContentTreatment::SINGLE_LINE:
            return sSingleLine;
    }
    // Reached only by a value cast from outside the enumeration.
    return sUnknown;
}

} // namespace ferrow
