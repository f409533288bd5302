// Relabel rules: one `RelabelConfig` read from a JSON object rewrites, keeps or drops
// a label set; a `RelabelConfigList` applies the rules of one configuration key in
// order. The scrape job holds two lists, one for target label sets and one for
// metric samples. Rules are read-only after Init, so one list serves many threads.
// Expressions and templates are read as Prometheus reads them: an expression in RE2's
// syntax that Boost.Regex refuses (such as "(?P<name>...)") runs in RE2; "$1", "${1}",
// "$name" and "${name}" name groups, "$1x" being "${1x}"; a target that expands to an
// invalid label name is not written.
// A rule whose expression fails while matching (too complex, out of stack) changes
// nothing, keeps the set and logs one error for the rule, not one per set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "models/StringView.h"

namespace Json {
class Value;
}

namespace ferrow {

class Labels;
class MetricEvent;

enum class RelabelAction : int32_t {
    REPLACE = 0,
    KEEP = 1,
    DROP = 2,
    KEEPEQUAL = 3,
    DROPEQUAL = 4,
    HASHMOD = 5,
    LABELMAP = 6,
    LABELDROP = 7,
    LABELKEEP = 8,
    LOWERCASE = 9,
    UPPERCASE = 10,
    DROPMETRIC = 11,
    UNDEFINED = 12,
};

// The lower-case configuration text, matched exactly; `UNDEFINED` for any other.
RelabelAction ParseRelabelAction(const std::string& action);
// The configuration text; "undefined" for `UNDEFINED` and values outside the table.
const std::string& RelabelActionName(RelabelAction action);

class RelabelConfig {
public:
    RelabelConfig();

    // Reads "source_labels", "separator", "target_label", "regex", "replacement",
    // "action", "match_list" (DROPMETRIC only) and "modulus" over the defaults. False,
    // with an error line, for a value that is not an object, a missing action, a
    // DROPMETRIC rule without a list of strings, or an expression that does not compile.
    bool Init(const Json::Value& config);
    // True keeps the set, false drops it.
    bool Process(Labels& labels) const;

    RelabelAction GetAction() const { return mAction; }
    const std::vector<std::string>& GetSourceLabels() const { return mSourceLabels; }

    // The compiled expression and templates, defined where they are used.
    struct CompiledRegex;
    struct CompiledFormats;

private:
    static const std::shared_ptr<const CompiledRegex>& DefaultRegex();
    bool Apply(Labels& labels) const;
    // The values of the source labels joined by the separator; a view into the set
    // or into `buffer`.
    StringView SourceValue(const Labels& labels, std::string& buffer) const;
    // Logs the first failure of the rule (and of its copies) only.
    void ReportFailure(const char* what) const;

    std::vector<std::string> mSourceLabels;
    std::string mSeparator = ";";
    std::shared_ptr<const CompiledRegex> mRegex;
    uint64_t mModulus = 0;
    std::string mTargetLabel;
    std::string mReplacement = "$1";
    RelabelAction mAction = RelabelAction::REPLACE;
    std::set<std::string, std::less<>> mMatchList;
    // The target label and the replacement as templates over the expression's groups.
    std::shared_ptr<const CompiledFormats> mFormats;
    // Whether the target label, as written, is a valid label name.
    bool mTargetValid = false;
    // Shared by the copies of a rule.
    std::shared_ptr<std::atomic<bool>> mFailureReported;
};

class RelabelConfigList {
public:
    // `config` must be an array of rule objects. The first rule that fails ends the
    // reading with false, the rules before it staying. An empty array is valid.
    bool Init(const Json::Value& config);
    bool Empty() const { return mRules.empty(); }
    // Applies the rules in order; false at the first rule that drops the set.
    bool Process(Labels& labels) const;
    // Works on the event's tags, where the metric name is seen as "__name__"; that
    // tag stays on the event for the caller to remove. The event's name itself is
    // never changed.
    bool Process(MetricEvent& event) const;

private:
    std::vector<RelabelConfig> mRules;
};

} // namespace ferrow
