#include "common/RegexUtil.h"

#include <cstring>

#include "logger/Logger.h"

namespace ferrow {

namespace {

void AppendQuoted(std::string& exception, const char* buffer, size_t size) {
    if (size > kMaxQuotedRegexInput) {
        exception.append(buffer, kMaxQuotedRegexInput);
        exception.append("...");
    } else {
        exception.append(buffer, size);
    }
}

// Runs `match`, turning whatever the engine throws into false plus one message.
// A negative `size` stands for a NUL-terminated buffer, measured only when quoted.
template <typename Match>
bool Guarded(Match&& match,
             const char* buffer,
             ptrdiff_t size,
             const char* regexErrorSeparator,
             const char* otherSeparator,
             std::string& exception) {
    auto quote = [&]() {
        size_t length = size >= 0 ? static_cast<size_t>(size) : strnlen(buffer, kMaxQuotedRegexInput + 1);
        AppendQuoted(exception, buffer, length);
    };
    try {
        return match();
    } catch (const boost::regex_error& e) {
        exception.append("regex_error: ").append(e.what()).append(regexErrorSeparator);
        quote();
    } catch (const std::exception& e) {
        exception.append("exception message: ").append(e.what()).append(otherSeparator);
        quote();
    } catch (...) {
        exception.append("unknown exception; buffer: ");
        quote();
    }
    return false;
}

constexpr ptrdiff_t kNulTerminated = -1;

std::string DefaultTopicKey(size_t index) {
    return "__topic_" + std::to_string(index) + "__";
}

} // namespace

bool BoostRegexSearch(const char* buffer, size_t size, const boost::regex& reg, std::string& exception) {
    // Without results of its own the engine allocates them at every call; the file
    // reader's cut calls this once per line it walks.
    thread_local boost::match_results<const char*> what;
    return Guarded([&] { return boost::regex_search(buffer, buffer + size, what, reg, boost::match_continuous); },
                   buffer,
                   static_cast<ptrdiff_t>(size),
                   "; buffer: ",
                   "; buffer: ",
                   exception);
}

bool BoostRegexSearch(const char* buffer, const boost::regex& reg, std::string& exception) {
    return Guarded([&] { return boost::regex_search(buffer, reg, boost::match_continuous); },
                   buffer,
                   kNulTerminated,
                   "; buffer: ",
                   "; buffer: ",
                   exception);
}

bool BoostRegexSearch(const char* buffer,
                      const boost::regex& reg,
                      std::string& exception,
                      boost::match_results<const char*>& what,
                      boost::match_flag_type flags) {
    return Guarded([&] { return boost::regex_search(buffer, what, reg, flags); },
                   buffer,
                   kNulTerminated,
                   "; buffer: ",
                   "; buffer: ",
                   exception);
}

bool BoostRegexMatchWithResults(const char* buffer,
                                size_t size,
                                const boost::regex& reg,
                                std::string& exception,
                                boost::match_results<const char*>& what,
                                boost::match_flag_type flags) {
    return Guarded([&] { return boost::regex_match(buffer, buffer + size, what, reg, flags); },
                   buffer,
                   static_cast<ptrdiff_t>(size),
                   "; buffer: ",
                   "; buffer: ",
                   exception);
}

// Boost's whole-match overload without results adds match_any, with which a greedy
// repeat is backtracked position by position even after it reached the end: "x.*" over
// 1 KiB costs a hundred times what it costs with results. So the match keeps results,
// one set per thread, reused without allocating; they hold the last expression matched
// on the thread until the next match (or the thread's end).
namespace {
boost::match_results<const char*>& ThreadMatchResults() {
    thread_local boost::match_results<const char*> sResults;
    return sResults;
}
} // namespace

bool BoostRegexMatch(const char* buffer, size_t size, const boost::regex& reg, std::string& exception) {
    return Guarded([&] { return boost::regex_match(buffer, buffer + size, ThreadMatchResults(), reg); },
                   buffer,
                   static_cast<ptrdiff_t>(size),
                   "; buffer: ",
                   "; buffer ",
                   exception);
}

bool BoostRegexMatch(const char* buffer, const boost::regex& reg, std::string& exception) {
    return Guarded([&] { return boost::regex_match(buffer, ThreadMatchResults(), reg); },
                   buffer,
                   kNulTerminated,
                   "; buffer is ",
                   "; buffer ",
                   exception);
}

std::vector<std::string> GetTopicNames(const boost::regex& reg) {
    static const boost::regex sGroupNamePattern("^\\?<([^>]+)>");
    std::vector<std::string> names;
    try {
        const size_t groups = reg.mark_count();
        for (size_t i = 1; i <= groups; ++i) {
            // Throws std::out_of_range unless compiled with save_subexpression_location.
            std::pair<const char*, const char*> group = reg.subexpression(i - 1);
            boost::cmatch what;
            if (boost::regex_search(group.first + 1, group.second, what, sGroupNamePattern)) {
                names.emplace_back(what[1].first, what[1].second);
            } else {
                names.push_back(DefaultTopicKey(i));
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR(sLogger, ("get topic name error", e.what())("topic format", reg.empty() ? "" : reg.str()));
    } catch (...) {
        LOG_ERROR(sLogger, ("get topic name error", "unknown")("topic format", reg.empty() ? "" : reg.str()));
    }
    return names;
}

bool ExtractTopics(const std::string& value,
                   const std::string& topicFormat,
                   std::vector<std::string>& keys,
                   std::vector<std::string>& values) {
    try {
        const boost::regex reg(topicFormat, boost::regex::perl | boost::regex::save_subexpression_location);
        keys = GetTopicNames(reg);
        boost::smatch what;
        if (!boost::regex_match(value, what, reg)) {
            return false;
        }
        for (size_t i = 1; i < what.size(); ++i) {
            values.push_back(what[i].matched ? what[i].str() : std::string());
        }
        while (keys.size() < values.size()) {
            keys.push_back(DefaultTopicKey(keys.size() + 1));
        }
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR(sLogger, ("get extract topic error", e.what())("topic format", topicFormat)("val", value));
    } catch (...) {
        LOG_ERROR(sLogger, ("get extract topic error", "unknown")("topic format", topicFormat)("val", value));
    }
    return false;
}

bool ConvertPythonNamedGroups(std::string& regex) {
    try {
        static const boost::regex sPythonGroupPattern("\\?P<([^>]+)>");
        regex = boost::regex_replace(regex, sPythonGroupPattern, "\\?<$1>");
        const boost::regex check(regex);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace ferrow
