// How lines join into records when one record may span several lines: JSON mode, or
// up to three regular expressions for a record's first, middle and last lines, and
// what to do with lines outside any record. Filled once by Init by the file inputs and
// the multiline processors, then only read (from several threads at once).
#pragma once

#include <boost/regex_fwd.hpp>

#include <memory>
#include <string>

namespace Json {
class Value;
}

namespace ferrow {

class CollectionPipelineContext;
struct ParamTable;

class MultilineOptions {
public:
    enum class Mode : int32_t { CUSTOM = 0, JSON = 1 };
    enum class UnmatchedContentTreatment : int32_t { DISCARD = 0, SINGLE_LINE = 1 };

    // The keys Init reads.
    static const ParamTable sParams;

    // Never fails: problems are reported on the context and the setting falls back.
    bool Init(const Json::Value& config, const CollectionPipelineContext& ctx, const std::string& pluginType);
    // Trims a trailing "$" and then every trailing ".*" from `pattern` and compiles
    // what is left into `reg`. An empty remainder leaves `reg` untouched (no pattern).
    // False only when compiling fails; `reg` is then unchanged.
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
    // Records span lines: JSON mode, or a start or an end expression exists.
    bool mIsMultiline = false;
};

// "discard", "single line", or empty for a value outside the enumeration.
const std::string& UnmatchedContentTreatmentToString(MultilineOptions::UnmatchedContentTreatment treatment);

} // namespace ferrow
