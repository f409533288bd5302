#include "prometheus/labels/Relabel.h"

#include <json/json.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <array>
#include <boost/regex.hpp>
#include <charconv>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/RegexUtil.h"
#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "prometheus/labels/Labels.h"

namespace ferrow {

namespace {

// Scratch space of the rules on the calling thread: rules are shared between
// threads and const, and a sample should cost no allocation once these have grown.
struct WorkArea {
    std::string mSource;
    std::string mTarget;
    std::string mValue;
    boost::match_results<const char*> mWhat;
    std::vector<re2::StringPiece> mPieces;
    // The groups of the last whole match, 0 the whole value; one that took no part is empty.
    std::vector<StringView> mGroups;
    std::vector<StringView> mNames;
};

WorkArea& Work() {
    thread_local WorkArea sWork;
    return sWork;
}

// A whole match under the users' work budget (the expressions are anchored, so this is
// also what a search finds). A match that gives up throws, like the engine's own
// bounds, so that the rule leaves the set unchanged; the budget's text is not used, as
// it quotes the value. The work area's results keep their storage.
bool BoostFullMatch(StringView text,
                    const boost::regex& regex,
                    boost::match_results<const char*>& what,
                    boost::match_flag_type flags) {
    std::string exception;
    if (BoostRegexMatchWithResults(text.data(), text.size(), regex, exception, what, flags)) {
        return true;
    }
    if (!exception.empty()) {
        throw std::runtime_error("regex match gave up");
    }
    return false;
}

} // namespace

// The rule's expression in the engine that takes its syntax: Boost.Regex, anchored at
// both ends as Prometheus anchors every relabel expression, or RE2 (the syntax of
// Prometheus' own engine) for what Boost.Regex refuses, such as "(?P<name>...)".
struct RelabelConfig::CompiledRegex {
    explicit CompiledRegex(const std::string& pattern) : mPattern(pattern), mMatchesEverything(pattern == "(.*)") {
        std::string boostError;
        try {
            // Compiled alone first, so that one the anchoring would mend (a stray ")(")
            // is refused as it stands.
            boost::regex alone(pattern);
            mBoost = boost::regex("\\A(?:" + pattern + ")\\z");
            mGroupCount = static_cast<int32_t>(mBoost.mark_count());
            return;
        } catch (const std::exception& e) {
            boostError = e.what();
        }
        RE2::Options options;
        options.set_log_errors(false);
        auto re2 = std::make_unique<RE2>(pattern, options);
        if (!re2->ok()) {
            throw std::runtime_error(boostError + "; as RE2: " + re2->error());
        }
        mRe2 = std::move(re2);
        mGroupCount = mRe2->NumberOfCapturingGroups();
    }

    // The group of that name, -1 when there is none.
    int32_t GroupOfName(const std::string& name) const {
        if (mRe2) {
            const auto& names = mRe2->NamedCapturingGroups();
            auto it = names.find(name);
            return it == names.end() ? -1 : it->second;
        }
        const auto subs = mBoost.get_named_subs();
        return subs ? subs->get_id(name.data(), name.data() + name.size()) : -1;
    }

    // Whether the whole text matches; with `groups`, the work area's groups are filled.
    bool FullMatch(StringView text, WorkArea& work, bool groups) const {
        if (mMatchesEverything) {
            // Group 1 is the whole text: no engine is needed to know the match.
            if (groups) {
                work.mGroups.assign(2, text);
            }
            return true;
        }
        if (mRe2) {
            const size_t count = groups ? static_cast<size_t>(mGroupCount) + 1 : 0;
            work.mPieces.resize(count);
            if (!mRe2->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH,
                             work.mPieces.data(), static_cast<int>(count))) {
                return false;
            }
            work.mGroups.clear();
            for (const re2::StringPiece& piece : work.mPieces) {
                work.mGroups.push_back(piece.data() != nullptr ? StringView(piece.data(), piece.size()) : StringView());
            }
            return true;
        }
        if (!BoostFullMatch(text, mBoost, work.mWhat, groups ? boost::match_default : boost::match_any)) {
            return false;
        }
        if (groups) {
            work.mGroups.clear();
            for (size_t i = 0; i < work.mWhat.size(); ++i) {
                const auto& group = work.mWhat[i];
                work.mGroups.push_back(group.matched ? StringView(group.first, group.second - group.first)
                                                     : StringView());
            }
        }
        return true;
    }

    std::string mPattern;
    boost::regex mBoost;
    // Set when the pattern is RE2's syntax only; mBoost is then empty.
    std::unique_ptr<RE2> mRe2;
    // Capturing groups, the whole match not counted.
    int32_t mGroupCount = 0;
    bool mMatchesEverything;
};

namespace {

// One piece of a template: literal text, or the text of a group of the match.
struct TemplatePiece {
    int32_t mGroup = -1; // -1 for literal text
    std::string mText;
};

bool IsTemplateNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A template as Prometheus expands it: "$name" or "${name}", the name being the longest
// run of letters, digits and '_' ("$1x" is "${1x}"); a name of digits without a leading
// zero (and below 10^8) is a group number, any other the name of a group. A number past
// the groups or a name no group has expands to nothing; "$$" is one "$", and a "$" that
// starts no reference stays as it is. Everything else, backslashes included, is literal.
std::vector<TemplatePiece> CompileTemplate(const std::string& text, const RelabelConfig::CompiledRegex& regex) {
    std::vector<TemplatePiece> pieces;
    auto literal = [&](const char* begin, size_t size) {
        if (size == 0) {
            return;
        }
        if (pieces.empty() || pieces.back().mGroup >= 0) {
            pieces.push_back(TemplatePiece{});
        }
        pieces.back().mText.append(begin, size);
    };
    size_t i = 0;
    while (i < text.size()) {
        const size_t dollar = text.find('$', i);
        if (dollar == std::string::npos) {
            literal(text.data() + i, text.size() - i);
            break;
        }
        literal(text.data() + i, dollar - i);
        i = dollar + 1;
        if (i < text.size() && text[i] == '$') {
            literal("$", 1);
            ++i;
            continue;
        }
        const bool brace = i < text.size() && text[i] == '{';
        const size_t nameBegin = brace ? i + 1 : i;
        size_t nameEnd = nameBegin;
        while (nameEnd < text.size() && IsTemplateNameChar(text[nameEnd])) {
            ++nameEnd;
        }
        if (nameEnd == nameBegin || (brace && (nameEnd >= text.size() || text[nameEnd] != '}'))) {
            literal("$", 1);
            continue;
        }
        const std::string name = text.substr(nameBegin, nameEnd - nameBegin);
        i = brace ? nameEnd + 1 : nameEnd;
        int64_t number = 0;
        for (char c : name) {
            if (c < '0' || c > '9' || number >= 100000000) {
                number = -1;
                break;
            }
            number = number * 10 + (c - '0');
        }
        if (name.size() > 1 && name[0] == '0') {
            number = -1;
        }
        const int64_t group = number >= 0 ? (number <= regex.mGroupCount ? number : -1) : regex.GroupOfName(name);
        if (group >= 0) {
            pieces.push_back(TemplatePiece{static_cast<int32_t>(group), std::string()});
        }
    }
    return pieces;
}

void ExpandTemplate(const std::vector<TemplatePiece>& pieces, const std::vector<StringView>& groups, std::string& out) {
    out.clear();
    for (const TemplatePiece& piece : pieces) {
        if (piece.mGroup < 0) {
            out.append(piece.mText);
        } else if (static_cast<size_t>(piece.mGroup) < groups.size()) {
            const StringView text = groups[static_cast<size_t>(piece.mGroup)];
            out.append(text.data(), text.size());
        }
    }
}

// A label name Prometheus accepts: a letter or '_', then letters, digits and '_'.
bool IsValidLabelName(StringView name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    for (char c : name) {
        if (!IsTemplateNameChar(c)) {
            return false;
        }
    }
    return true;
}

bool IsLiteralTemplate(const std::vector<TemplatePiece>& pieces) {
    for (const TemplatePiece& piece : pieces) {
        if (piece.mGroup >= 0) {
            return false;
        }
    }
    return true;
}

// MD5 for HASHMOD. Fetched once where the library fetches algorithms: the implicit
// fetch behind EVP_md5() costs as much again on every digest.
const EVP_MD* Md5() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    static const EVP_MD* sMd5 = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched != nullptr ? fetched : EVP_md5();
    }();
    return sMd5;
#else
    return EVP_md5();
#endif
}

} // namespace

struct RelabelConfig::CompiledFormats {
    CompiledFormats(const std::string& target, const std::string& replacement, const CompiledRegex& regex)
        : mTarget(CompileTemplate(target, regex)), mReplacement(CompileTemplate(replacement, regex)) {}

    std::vector<TemplatePiece> mTarget;
    std::vector<TemplatePiece> mReplacement;
};

// Compiled once; rules without "regex" share it.
const std::shared_ptr<const RelabelConfig::CompiledRegex>& RelabelConfig::DefaultRegex() {
    static const std::shared_ptr<const CompiledRegex> sDefault = std::make_shared<CompiledRegex>("(.*)");
    return sDefault;
}

RelabelAction ParseRelabelAction(const std::string& action) {
    static const std::map<std::string, RelabelAction, std::less<>> sActions = {
        {"replace", RelabelAction::REPLACE},
        {"keep", RelabelAction::KEEP},
        {"drop", RelabelAction::DROP},
        {"keepequal", RelabelAction::KEEPEQUAL},
        {"dropequal", RelabelAction::DROPEQUAL},
        {"hashmod", RelabelAction::HASHMOD},
        {"labelmap", RelabelAction::LABELMAP},
        {"labeldrop", RelabelAction::LABELDROP},
        {"labelkeep", RelabelAction::LABELKEEP},
        {"lowercase", RelabelAction::LOWERCASE},
        {"uppercase", RelabelAction::UPPERCASE},
        {"dropmetric", RelabelAction::DROPMETRIC},
    };
    auto it = sActions.find(action);
    return it == sActions.end() ? RelabelAction::UNDEFINED : it->second;
}

const std::string& RelabelActionName(RelabelAction action) {
    static const std::array<std::string, 13> sNames = {
        "replace",
        "keep",
        "drop",
        "keepequal",
        "dropequal",
        "hashmod",
        "labelmap",
        "labeldrop",
        "labelkeep",
        "lowercase",
        "uppercase",
        "dropmetric",
        "undefined",
    };
    const auto index = static_cast<uint32_t>(action);
    return index < sNames.size() ? sNames[index] : sNames.back();
}

RelabelConfig::RelabelConfig()
    : mRegex(DefaultRegex()),
      mFormats(std::make_shared<const CompiledFormats>(mTargetLabel, mReplacement, *mRegex)),
      mFailureReported(std::make_shared<std::atomic<bool>>(false)) {
}

bool RelabelConfig::Init(const Json::Value& config) {
    if (!config.isObject()) {
        LOG_ERROR(sLogger, ("relabel config is not an object", ""));
        return false;
    }
    const Json::Value& sourceLabels = config["source_labels"];
    if (sourceLabels.isArray()) {
        // Names after the first element that is not a string are left out.
        for (const auto& name : sourceLabels) {
            if (!name.isString()) {
                break;
            }
            mSourceLabels.push_back(name.asString());
        }
    }
    if (config["separator"].isString()) {
        mSeparator = config["separator"].asString();
    }
    if (config["target_label"].isString()) {
        mTargetLabel = config["target_label"].asString();
    }
    if (config["regex"].isString()) {
        const std::string pattern = config["regex"].asString();
        if (RegexHangsTheParser(pattern)) {
            LOG_ERROR(sLogger, ("relabel: invalid regex", pattern)("error", "a possessive repeat before a comment"));
            return false;
        }
        try {
            mRegex = std::make_shared<const CompiledRegex>(pattern);
        } catch (const std::exception& e) {
            LOG_ERROR(sLogger, ("relabel: invalid regex", pattern)("error", e.what()));
            return false;
        }
    }
    if (config["replacement"].isString()) {
        mReplacement = config["replacement"].asString();
    }
    if (!config["action"].isString()) {
        LOG_ERROR(sLogger, ("no action specified", ""));
        return false;
    }
    mAction = ParseRelabelAction(config["action"].asString());
    if (mAction == RelabelAction::DROPMETRIC) {
        mSourceLabels.emplace_back(kMetricNameLabel);
        const Json::Value& matchList = config["match_list"];
        if (!matchList.isArray()) {
            LOG_ERROR(sLogger, ("no match_list specified", ""));
            return false;
        }
        for (const auto& item : matchList) {
            if (!item.isString()) {
                LOG_ERROR(sLogger, ("invalid match_list item", ""));
                return false;
            }
            mMatchList.insert(item.asString());
        }
    }
    if (config["modulus"].isUInt64()) {
        mModulus = config["modulus"].asUInt64();
    }
    mFormats = std::make_shared<const CompiledFormats>(mTargetLabel, mReplacement, *mRegex);
    switch (mAction) {
        case RelabelAction::REPLACE:
        case RelabelAction::HASHMOD:
        case RelabelAction::LOWERCASE:
        case RelabelAction::UPPERCASE:
            // Only "replace" expands its target; the others write it as it stands.
            mTargetValid = IsValidLabelName(mTargetLabel);
            if (!mTargetValid && (mAction != RelabelAction::REPLACE || IsLiteralTemplate(mFormats->mTarget))) {
                LOG_WARNING(sLogger,
                            ("relabel: invalid target_label, the rule writes no label", mTargetLabel)(
                                "action", RelabelActionName(mAction)));
            }
            break;
        default:
            break;
    }
    return true;
}

StringView RelabelConfig::SourceValue(const Labels& labels, std::string& buffer) const {
    if (mSourceLabels.size() == 1) {
        return labels.GetView(mSourceLabels.front());
    }
    buffer.clear();
    for (size_t i = 0; i < mSourceLabels.size(); ++i) {
        if (i > 0) {
            buffer.append(mSeparator);
        }
        const StringView value = labels.GetView(mSourceLabels[i]);
        buffer.append(value.data(), value.size());
    }
    return buffer;
}

bool RelabelConfig::Process(Labels& labels) const {
    try {
        return Apply(labels);
    } catch (const std::runtime_error& e) {
        // The engine's complexity and stack limits end a match with an exception;
        // every action matches before it changes anything, so the set is unchanged.
        ReportFailure(e.what());
        return true;
    }
}

void RelabelConfig::ReportFailure(const char* what) const {
    if (!mFailureReported->exchange(true)) {
        LOG_ERROR(sLogger,
                  ("relabel: rule failed and keeps label sets unchanged", what)("regex", mRegex->mPattern)(
                      "action", RelabelActionName(mAction)));
    }
}

bool RelabelConfig::Apply(Labels& labels) const {
    WorkArea& work = Work();
    const CompiledRegex& regex = *mRegex;
    switch (mAction) {
        case RelabelAction::REPLACE: {
            const StringView source = SourceValue(labels, work.mSource);
            if (!regex.FullMatch(source, work, true)) {
                return true;
            }
            // As Prometheus: a target that expands to no valid name is left alone.
            ExpandTemplate(mFormats->mTarget, work.mGroups, work.mTarget);
            if (!IsValidLabelName(work.mTarget)) {
                return true;
            }
            ExpandTemplate(mFormats->mReplacement, work.mGroups, work.mValue);
            if (work.mValue.empty()) {
                labels.RemoveView(work.mTarget);
            } else {
                labels.SetView(work.mTarget, work.mValue);
            }
            return true;
        }
        case RelabelAction::KEEP:
            return regex.FullMatch(SourceValue(labels, work.mSource), work, false);
        case RelabelAction::DROP:
            return !regex.FullMatch(SourceValue(labels, work.mSource), work, false);
        case RelabelAction::KEEPEQUAL:
            return labels.GetView(mTargetLabel) == SourceValue(labels, work.mSource);
        case RelabelAction::DROPEQUAL:
            return labels.GetView(mTargetLabel) != SourceValue(labels, work.mSource);
        case RelabelAction::HASHMOD: {
            if (!mTargetValid) {
                return true;
            }
            const StringView source = SourceValue(labels, work.mSource);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            if (EVP_Digest(source.data(), source.size(), digest, &length, Md5(), nullptr) != 1 || length != 16) {
                throw std::runtime_error("md5 digest failed");
            }
            uint64_t n = 0;
            for (int i = 8; i < 16; ++i) {
                n = (n << 8) | digest[i];
            }
            if (mModulus != 0) {
                n %= mModulus;
            }
            char text[24];
            const auto result = std::to_chars(text, text + sizeof(text), n);
            labels.SetView(mTargetLabel, StringView(text, result.ptr - text));
            return true;
        }
        case RelabelAction::LABELMAP: {
            // Every mapping is worked out before the first is set, so a produced
            // label is never mapped again and a failed match leaves the set as it was.
            // A name that maps to no valid label name is not mapped.
            std::vector<std::pair<std::string, std::string>> mapped;
            labels.ForEachView([&](StringView name, StringView value) {
                if (regex.FullMatch(name, work, true)) {
                    ExpandTemplate(mFormats->mReplacement, work.mGroups, work.mTarget);
                    if (IsValidLabelName(work.mTarget)) {
                        mapped.emplace_back(work.mTarget, std::string(value));
                    }
                }
            });
            for (const auto& entry : mapped) {
                labels.SetView(entry.first, entry.second);
            }
            return true;
        }
        case RelabelAction::LABELDROP:
        case RelabelAction::LABELKEEP: {
            const bool dropMatching = mAction == RelabelAction::LABELDROP;
            work.mNames.clear();
            labels.ForEachView([&](StringView name, StringView) {
                if (regex.FullMatch(name, work, false) == dropMatching) {
                    work.mNames.push_back(name);
                }
            });
            // The names view bytes that removing other labels leaves in place.
            for (StringView name : work.mNames) {
                labels.RemoveView(name);
            }
            return true;
        }
        case RelabelAction::LOWERCASE:
        case RelabelAction::UPPERCASE: {
            if (!mTargetValid) {
                return true;
            }
            const StringView source = SourceValue(labels, work.mSource);
            const bool lower = mAction == RelabelAction::LOWERCASE;
            work.mValue.assign(source.data(), source.size());
            for (char& c : work.mValue) {
                if (lower && c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c - 'A' + 'a');
                } else if (!lower && c >= 'a' && c <= 'z') {
                    c = static_cast<char>(c - 'a' + 'A');
                }
            }
            labels.SetView(mTargetLabel, work.mValue);
            return true;
        }
        case RelabelAction::DROPMETRIC:
            return mMatchList.find(SourceValue(labels, work.mSource)) == mMatchList.end();
        case RelabelAction::UNDEFINED:
        default:
            LOG_ERROR(sLogger, ("relabel: unknown relabel action type", RelabelActionName(mAction)));
            return true;
    }
}

bool RelabelConfigList::Init(const Json::Value& config) {
    if (!config.isArray()) {
        return false;
    }
    for (const auto& item : config) {
        RelabelConfig rule;
        if (!rule.Init(item)) {
            return false;
        }
        mRules.push_back(std::move(rule));
    }
    return true;
}

bool RelabelConfigList::Process(Labels& labels) const {
    for (const auto& rule : mRules) {
        if (!rule.Process(labels)) {
            return false;
        }
    }
    return true;
}

bool RelabelConfigList::Process(MetricEvent& event) const {
    Labels labels;
    labels.BindMetric(&event);
    return Process(labels);
}

} // namespace ferrow
