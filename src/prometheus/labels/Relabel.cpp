#include "prometheus/labels/Relabel.h"

#include <json/json.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "prometheus/labels/CaseMapping.h"
#include "prometheus/labels/Labels.h"

namespace ferrow {

namespace {

// Scratch space of the rules on the calling thread: rules are shared between
// threads and const, and a sample should cost no allocation once these have grown.
struct WorkArea {
    std::string mSource;
    std::string mTarget;
    std::string mValue;
    std::vector<re2::StringPiece> mPieces;
    // The groups of the last whole match, 0 the whole value; one that took no part is empty.
    std::vector<StringView> mGroups;
    std::vector<StringView> mNames;
};

WorkArea& Work() {
    thread_local WorkArea sWork;
    return sWork;
}

// Prometheus' engine (Go's) also takes "(?<name>...)" for a named group, which this
// RE2 writes "(?P<name>...)": the one form is turned into the other, outside escapes
// and character classes. RE2 has no look-behind, so "(?<=" and "(?<!" stay and are
// refused as they are by Prometheus.
std::string WithRe2GroupNames(const std::string& pattern) {
    std::string out;
    out.reserve(pattern.size() + 4);
    bool inClass = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        out.push_back(c);
        if (c == '\\' && i + 1 < pattern.size()) {
            out.push_back(pattern[++i]);
            continue;
        }
        if (inClass) {
            inClass = c != ']';
            continue;
        }
        if (c == '[') {
            inClass = true;
            // A ']' first in a class (also after '^') is a member, not its end.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
                out.push_back(pattern[++i]);
            }
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
                out.push_back(pattern[++i]);
            }
            continue;
        }
        if (c == '(' && pattern.compare(i + 1, 2, "?<") == 0 && i + 3 < pattern.size() && pattern[i + 3] != '='
            && pattern[i + 3] != '!') {
            out.append("?P<");
            i += 2;
        }
    }
    return out;
}

} // namespace

// The rule's expression in RE2, the engine of Prometheus' own syntax: anchored at both
// ends, as Prometheus anchors every relabel expression, '.' matching a line feed too
// (as Prometheus 3 reads it), and matched in time linear in the value, so no
// expression can hold a scrape up however it is written.
struct RelabelConfig::CompiledRegex {
    explicit CompiledRegex(const std::string& pattern) : mPattern(pattern), mMatchesEverything(pattern == "(.*)") {
        RE2::Options options;
        options.set_log_errors(false);
        options.set_dot_nl(true);
        mRe2 = std::make_unique<RE2>(WithRe2GroupNames(pattern), options);
        if (!mRe2->ok()) {
            throw std::runtime_error(mRe2->error());
        }
        mGroupCount = mRe2->NumberOfCapturingGroups();
    }

    // The group of that name, -1 when there is none.
    int32_t GroupOfName(const std::string& name) const {
        const auto& names = mRe2->NamedCapturingGroups();
        auto it = names.find(name);
        return it == names.end() ? -1 : it->second;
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

    std::string mPattern;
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
    // Without regard to case, as Prometheus reads them ("LabelDrop", "Replace").
    std::string lower = action;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    auto it = sActions.find(lower);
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
    // Without "action" a rule replaces, as in Prometheus; an action the agent does not
    // know fails the rule, and with it the job, rather than do nothing on every sample.
    const Json::Value& action = config["action"];
    if (!action.isNull()) {
        if (!action.isString()) {
            LOG_ERROR(sLogger, ("no action specified", ""));
            return false;
        }
        mAction = ParseRelabelAction(action.asString());
        if (mAction == RelabelAction::UNDEFINED) {
            LOG_ERROR(sLogger, ("relabel: unknown relabel action type", action.asString()));
            return false;
        }
    }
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
    if (mAction == RelabelAction::HASHMOD && mModulus == 0) {
        // Prometheus refuses it too: every set would get its own full 64-bit number.
        LOG_ERROR(sLogger, ("relabel: hashmod requires a modulus greater than 0", ""));
        return false;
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
            MapCase(source, mAction == RelabelAction::UPPERCASE, work.mValue);
            labels.SetView(mTargetLabel, work.mValue);
            return true;
        }
        case RelabelAction::DROPMETRIC:
            return mMatchList.find(SourceValue(labels, work.mSource)) == mMatchList.end();
        case RelabelAction::UNDEFINED:
        default:
            // Refused at Init: a rule never holds it.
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
