#include "prometheus/labels/Relabel.h"

#include <json/json.h>
#include <openssl/evp.h>

#include <array>
#include <boost/regex.hpp>
#include <charconv>
#include <iterator>
#include <map>
#include <stdexcept>
#include <utility>

#include "common/RegexUtil.h"
#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "prometheus/labels/Labels.h"

namespace ferrow {

struct RelabelConfig::CompiledRegex {
    explicit CompiledRegex(const std::string& pattern)
        : mPattern(pattern), mRegex(Anchored(pattern)), mMatchesEverything(pattern == "(.*)") {}

    // Anchored at both ends, as Prometheus anchors every relabel expression: a rule
    // matches the whole value or nothing. The pattern is compiled alone first, so that
    // one the anchoring would mend (a stray ")(") is refused as it stands.
    static boost::regex Anchored(const std::string& pattern) {
        boost::regex alone(pattern);
        return boost::regex("\\A(?:" + pattern + ")\\z");
    }

    std::string mPattern;
    boost::regex mRegex;
    // "(.*)" finds every whole text, its group 1 being that text: REPLACE needs no
    // engine to know the match.
    bool mMatchesEverything;
};

namespace {

// One piece of a format: literal text, or the text of a group of the match.
struct FormatPiece {
    int32_t mGroup = -1; // -1 for literal text
    std::string mText;
};

// A format in pieces when it uses only plain text, "$n", "${n}", "$&", "$$" and a
// trailing "$" (the Perl forms most rules use), which expand to what the engine's
// formatter writes for them. Anything else ('\' escapes, the other "$" forms) is
// left to that formatter, which parses each group number through a stream.
struct ParsedFormat {
    bool mSimple = false;
    std::vector<FormatPiece> mPieces;
};

ParsedFormat ParseFormat(const std::string& format) {
    ParsedFormat parsed;
    auto literal = [&](char c) {
        if (parsed.mPieces.empty() || parsed.mPieces.back().mGroup >= 0) {
            parsed.mPieces.push_back(FormatPiece{});
        }
        parsed.mPieces.back().mText.push_back(c);
    };
    // Reads 1 to 9 digits at `i`; a longer number is left to the formatter.
    auto readGroup = [&](size_t& i, int32_t& group) {
        size_t end = i;
        while (end < format.size() && format[end] >= '0' && format[end] <= '9') {
            ++end;
        }
        if (end == i || end - i > 9) {
            return false;
        }
        group = std::stoi(format.substr(i, end - i));
        i = end;
        return true;
    };
    size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c == '\\') {
            return parsed;
        }
        if (c != '$') {
            literal(c);
            ++i;
            continue;
        }
        if (++i == format.size()) {
            literal('$');
            break;
        }
        int32_t group = 0;
        if (format[i] == '&') {
            ++i;
        } else if (format[i] == '$') {
            literal('$');
            ++i;
            continue;
        } else if (format[i] == '{') {
            ++i;
            if (!readGroup(i, group) || i >= format.size() || format[i] != '}') {
                return parsed;
            }
            ++i;
        } else if (!readGroup(i, group)) {
            return parsed;
        }
        parsed.mPieces.push_back(FormatPiece{group, std::string()});
    }
    parsed.mSimple = true;
    return parsed;
}

template <typename Group>
void Expand(const ParsedFormat& format, Group&& group, std::string& out) {
    for (const auto& piece : format.mPieces) {
        if (piece.mGroup < 0) {
            out.append(piece.mText);
        } else {
            const StringView text = group(piece.mGroup);
            out.append(text.data(), text.size());
        }
    }
}

} // namespace

struct RelabelConfig::CompiledFormats {
    CompiledFormats(const std::string& target, const std::string& replacement)
        : mTarget(ParseFormat(target)), mReplacement(ParseFormat(replacement)) {}

    ParsedFormat mTarget;
    ParsedFormat mReplacement;
};

namespace {

// Scratch space of the rules on the calling thread: rules are shared between
// threads and const, and a sample should cost no allocation once these have grown.
struct WorkArea {
    std::string mSource;
    std::string mTarget;
    std::string mValue;
    boost::match_results<const char*> mWhat;
    std::vector<StringView> mNames;
};

WorkArea& Work() {
    thread_local WorkArea sWork;
    return sWork;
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

// The source value with its first match replaced by `format`, the text around the
// match kept.
void ReplaceFirst(const boost::match_results<const char*>& what,
                  const boost::regex& regex,
                  const std::string& format,
                  const ParsedFormat& parsed,
                  std::string& out) {
    out.clear();
    out.append(what.prefix().first, what.prefix().second);
    if (parsed.mSimple) {
        Expand(parsed, [&](int32_t i) { return StringView(what[i].first, what[i].second - what[i].first); }, out);
    } else {
        // The form with the expression formats with its traits; the others build
        // traits of the global locale on every call.
        what.format(std::back_inserter(out), format, boost::format_default, regex);
    }
    out.append(what.suffix().first, what.suffix().second);
}

// A whole match under the users' work budget (the expressions are anchored, so this is
// also what a search finds). A match that gives up throws, like the engine's own
// bounds, so that the rule leaves the set unchanged; the budget's text is not used, as
// it quotes the value. The work area's results keep their storage.
bool FullMatch(StringView text,
               const boost::regex& regex,
               boost::match_results<const char*>& what,
               boost::match_flag_type flags = boost::match_any) {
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
      mFormats(std::make_shared<const CompiledFormats>(mTargetLabel, mReplacement)),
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
    mFormats = std::make_shared<const CompiledFormats>(mTargetLabel, mReplacement);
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
    const boost::regex& regex = mRegex->mRegex;
    switch (mAction) {
        case RelabelAction::REPLACE: {
            const StringView source = SourceValue(labels, work.mSource);
            const CompiledFormats& formats = *mFormats;
            work.mTarget.clear();
            work.mValue.clear();
            if (mRegex->mMatchesEverything && formats.mTarget.mSimple && formats.mReplacement.mSimple) {
                auto group = [&](int32_t i) { return i <= 1 ? source : StringView(); };
                Expand(formats.mTarget, group, work.mTarget);
                Expand(formats.mReplacement, group, work.mValue);
            } else {
                if (!FullMatch(source, regex, work.mWhat, boost::match_default)) {
                    return true;
                }
                ReplaceFirst(work.mWhat, regex, mTargetLabel, formats.mTarget, work.mTarget);
                ReplaceFirst(work.mWhat, regex, mReplacement, formats.mReplacement, work.mValue);
            }
            if (work.mValue.empty()) {
                labels.RemoveView(work.mTarget);
            } else {
                labels.SetView(work.mTarget, work.mValue);
            }
            return true;
        }
        case RelabelAction::KEEP:
            return FullMatch(SourceValue(labels, work.mSource), regex, work.mWhat);
        case RelabelAction::DROP:
            return !FullMatch(SourceValue(labels, work.mSource), regex, work.mWhat);
        case RelabelAction::KEEPEQUAL:
            return labels.GetView(mTargetLabel) == SourceValue(labels, work.mSource);
        case RelabelAction::DROPEQUAL:
            return labels.GetView(mTargetLabel) != SourceValue(labels, work.mSource);
        case RelabelAction::HASHMOD: {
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
            std::vector<std::pair<std::string, std::string>> mapped;
            labels.ForEachView([&](StringView name, StringView value) {
                if (FullMatch(name, regex, work.mWhat)) {
                    mapped.emplace_back(std::string(name), std::string(value));
                }
            });
            for (auto& entry : mapped) {
                entry.first = boost::regex_replace(entry.first, regex, mReplacement, boost::format_all);
            }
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
                if (FullMatch(name, regex, work.mWhat) == dropMatching) {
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
