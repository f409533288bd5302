// Keeps the log events of a group that pass a filter on their fields and drops the
// rest: either a rule (every listed field matches its expression) or a condition tree
// of "and", "or", "not" and expression leaves; expressions match whole values. Can
// also repair keys and values that are not valid UTF-8 in the events it keeps.
// Shared by the processing threads: the rule and the tree are read-only after Init.
#pragma once

#include <boost/regex_fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "models/StringView.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

struct ParamTable;

class CollectionPipelineContext;
class LogEvent;

enum FilterNodeType : int32_t { VALUE_NODE = 0, OPERATOR_NODE = 1 };
enum FilterOperator : int32_t { NOT_OPERATOR = 0, AND_OPERATOR = 1, OR_OPERATOR = 2 };
enum FilterNodeFunctionType : int32_t { REGEX_FUNCTION = 0 };

// A node of the condition tree; children are shared, so releasing the root frees the tree.
class BaseFilterNode {
public:
    explicit BaseFilterNode(FilterNodeType nodeType) : mNodeType(nodeType) {}
    virtual ~BaseFilterNode() = default;
    // Whether `event` satisfies the node; the context names the pipeline in reports.
    virtual bool Match(const LogEvent& event, const CollectionPipelineContext& context) const = 0;

    const FilterNodeType mNodeType;
};

// "and" stops at a false left operand, "or" at a true one.
class BinaryFilterOperatorNode : public BaseFilterNode {
public:
    BinaryFilterOperatorNode(FilterOperator op,
                             std::shared_ptr<BaseFilterNode> left,
                             std::shared_ptr<BaseFilterNode> right)
        : BaseFilterNode(OPERATOR_NODE), mOp(op), mLeft(std::move(left)), mRight(std::move(right)) {}
    bool Match(const LogEvent& event, const CollectionPipelineContext& context) const override;

private:
    FilterOperator mOp;
    std::shared_ptr<BaseFilterNode> mLeft;
    std::shared_ptr<BaseFilterNode> mRight;
};

// "not": so a leaf over an absent field under it is true.
class UnaryFilterOperatorNode : public BaseFilterNode {
public:
    explicit UnaryFilterOperatorNode(std::shared_ptr<BaseFilterNode> operand)
        : BaseFilterNode(OPERATOR_NODE), mOperand(std::move(operand)) {}
    bool Match(const LogEvent& event, const CollectionPipelineContext& context) const override;

private:
    std::shared_ptr<BaseFilterNode> mOperand;
};

// True when the field exists and the expression matches its whole value.
class RegexFilterValueNode : public BaseFilterNode {
public:
    RegexFilterValueNode(std::string key, std::shared_ptr<const boost::regex> regex)
        : BaseFilterNode(VALUE_NODE), mKey(std::move(key)), mRegex(std::move(regex)) {}
    bool Match(const LogEvent& event, const CollectionPipelineContext& context) const override;

private:
    std::string mKey;
    std::shared_ptr<const boost::regex> mRegex;
};

class ProcessorFilterNative : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    // Entry i of the names belongs to entry i of the compiled expressions.
    struct LogFilterRule {
        LogFilterRule();
        ~LogFilterRule();
        std::vector<std::string> FilterKeys;
        std::vector<boost::regex> FilterRegs;
    };

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value& config) override;
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;
    using Processor::Process;
    void Process(PipelineEventGroup& logGroup) override;

    // The tree of a JSON node; empty when it is not a valid node ("invalid operator"
    // and "invalid func type" are logged in the agent's main log).
    static std::shared_ptr<BaseFilterNode> ParseConditionNode(const Json::Value& node);

    // Whether the bytes hold a sequence that is not valid UTF-8 (three-byte encodings
    // of surrogates count as valid).
    static bool ContainsNonUTF8(StringView text);
    // Replaces, in place, each byte where a valid sequence should start but does not by
    // a space, and goes on from the next byte; the length never changes.
    static void ReplaceNonUTF8(char* data, size_t size);

private:
    enum FilterMode : int32_t { NO_FILTER = 0, EXPRESSION_MODE = 1, RULE_MODE = 2 };

    bool Passes(const LogEvent& event) const;
    bool MatchesRule(const LogEvent& event) const;
    // `moved` is scratch room for the fields whose keys are repaired.
    void RepairNonUTF8(LogEvent& event,
                       SourceBuffer& buffer,
                       std::vector<std::pair<StringView, StringView>>& moved) const;

    std::unordered_map<std::string, std::string> mInclude;
    std::shared_ptr<BaseFilterNode> mConditionExp;
    bool mDiscardNonUTF8 = false;
    FilterMode mFilterMode = NO_FILTER;
    std::shared_ptr<LogFilterRule> mFilterRule;
    CounterPtr mRegexGiveUpTotal;
};

} // namespace ferrow
