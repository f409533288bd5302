#include "common/RegexUtil.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "logger/Logger.h"

namespace ferrow {

namespace {

// Steps the match running on this thread may still take, and the matches that gave up.
// The engine charges a step for nearly every byte it reads: the executables link this
// statically, so the thread's own block is addressed directly, not looked up.
[[gnu::tls_model("initial-exec")]] thread_local int64_t tStepsLeft = 0;
thread_local uint64_t tGiveUps = 0;

// Thrown from inside the engine when the match running on this thread used its budget up.
struct BudgetExhausted {};

[[noreturn, gnu::noinline, gnu::cold]] void Exhausted() {
    // The engine unwinds its states on the way out, moving over the input again: that
    // must not throw a second time.
    tStepsLeft = std::numeric_limits<int64_t>::max();
    throw BudgetExhausted();
}

[[gnu::always_inline]] inline void Step() {
    if (--tStepsLeft < 0) [[unlikely]] {
        Exhausted();
    }
}

// A pointer into the input that charges every read of a byte by the engine to the
// thread's budget; the engine is instantiated over it here, and only here. Reads track
// the engine's work closely; charging its moves too would cost the ordinary match a
// fifth more for little.
class BudgetedIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    BudgetedIterator() = default;
    explicit BudgetedIterator(const char* at) : mAt(at) {}
    const char* Base() const { return mAt; }

    reference operator*() const {
        Step();
        return *mAt;
    }
    reference operator[](difference_type n) const {
        Step();
        return mAt[n];
    }
    BudgetedIterator& operator++() {
        ++mAt;
        return *this;
    }
    BudgetedIterator operator++(int) {
        BudgetedIterator before = *this;
        ++*this;
        return before;
    }
    BudgetedIterator& operator--() {
        --mAt;
        return *this;
    }
    BudgetedIterator operator--(int) {
        BudgetedIterator before = *this;
        --*this;
        return before;
    }
    BudgetedIterator& operator+=(difference_type n) {
        mAt += n;
        return *this;
    }
    BudgetedIterator& operator-=(difference_type n) { return *this += -n; }
    friend BudgetedIterator operator+(BudgetedIterator it, difference_type n) { return it += n; }
    friend BudgetedIterator operator+(difference_type n, BudgetedIterator it) { return it += n; }
    friend BudgetedIterator operator-(BudgetedIterator it, difference_type n) { return it += -n; }
    friend difference_type operator-(BudgetedIterator a, BudgetedIterator b) { return a.mAt - b.mAt; }
    friend bool operator==(BudgetedIterator a, BudgetedIterator b) { return a.mAt == b.mAt; }
    friend bool operator!=(BudgetedIterator a, BudgetedIterator b) { return a.mAt != b.mAt; }
    friend bool operator<(BudgetedIterator a, BudgetedIterator b) { return a.mAt < b.mAt; }
    friend bool operator>(BudgetedIterator a, BudgetedIterator b) { return a.mAt > b.mAt; }
    friend bool operator<=(BudgetedIterator a, BudgetedIterator b) { return a.mAt <= b.mAt; }
    friend bool operator>=(BudgetedIterator a, BudgetedIterator b) { return a.mAt >= b.mAt; }

private:
    const char* mAt = nullptr;
};

using BudgetedResults = boost::match_results<BudgetedIterator>;

// What must match: the whole input, a part that begins at its first byte, or any part.
enum class Scope { kWhole, kFromStart, kAnywhere };

// The results of the thread's matches, reused without allocating once grown. Boost's
// whole-match form without results adds match_any, with which a greedy repeat is
// backtracked position by position even after it reached the end: "x.*" over 1 KiB
// costs a hundred times what it costs with results.
BudgetedResults& ThreadResults() {
    thread_local BudgetedResults sResults;
    return sResults;
}

// The engine's results over the input's own pointers, for the callers' results type.
void CopyResults(const BudgetedResults& from, const boost::regex& reg, boost::match_results<const char*>& to) {
    const char* begin = from.prefix().first.Base();
    const char* end = from.suffix().second.Base();
    to.set_size(from.size(), begin, end);
    to.set_base(from.base().Base());
    to.set_named_subs(reg.get_named_subs());
    to.set_first(from[0].first.Base());
    for (size_t i = 1; i < from.size(); ++i) {
        const auto& group = from[static_cast<int>(i)];
        if (group.matched) {
            to.set_first(group.first.Base(), i);
            to.set_second(group.second.Base(), i);
        }
    }
    to.set_second(from[0].second.Base());
}

// Where a match's groups go without a match_results of the caller's: views of groups
// 1 to `count`, and the results' size.
struct GroupViews {
    std::string_view* groups;
    size_t count;
    size_t* marks;
};

void CopyGroups(const BudgetedResults& from, const char* buffer, const GroupViews& to) {
    *to.marks = from.size();
    const size_t last = std::min(to.count + 1, from.size());
    // Through the results' iterator: indexing checks every group against the size again.
    auto group = from.begin();
    for (size_t i = 1; i < last; ++i) {
        ++group;
        to.groups[i - 1] = group->matched
            ? std::string_view(group->first.Base(), static_cast<size_t>(group->second.Base() - group->first.Base()))
            : std::string_view(buffer, 0);
    }
}

void AppendQuoted(std::string& exception, const char* buffer, size_t size) {
    if (size > kMaxQuotedRegexInput) {
        exception.append(buffer, kMaxQuotedRegexInput);
        exception.append("...");
    } else {
        exception.append(buffer, size);
    }
}

// Whether the engine stopped at its own bound on the work or the memory of a match.
bool IsEngineBound(const boost::regex& reg, const std::exception& e) {
    const auto& traits = reg.get_traits();
    return traits.error_string(boost::regex_constants::error_complexity) == e.what()
        || traits.error_string(boost::regex_constants::error_stack) == e.what();
}

// Runs one match of `reg` over the `size` bytes at `buffer` under the thread's budget,
// turning whatever the engine throws into false plus one message.
bool Run(const char* buffer,
         size_t size,
         const boost::regex& reg,
         Scope scope,
         boost::match_flag_type flags,
         boost::match_results<const char*>* what,
         const char* regexErrorSeparator,
         const char* otherSeparator,
         std::string& exception,
         const GroupViews* views = nullptr) {
    const char* begin = buffer != nullptr ? buffer : "";
    const BudgetedIterator first(begin);
    const BudgetedIterator last(begin + size);
    BudgetedResults& results = ThreadResults();
    const int64_t budget = kRegexStepBudget + kRegexStepsPerByte * static_cast<int64_t>(size);
    tStepsLeft = budget;
    try {
        bool matched = false;
        switch (scope) {
            case Scope::kWhole:
                matched = boost::regex_match(first, last, results, reg, flags);
                break;
            case Scope::kFromStart:
                matched = boost::regex_search(first, last, results, reg, flags | boost::match_continuous);
                break;
            case Scope::kAnywhere:
                matched = boost::regex_search(first, last, results, reg, flags);
                break;
        }
        if (matched && what != nullptr) {
            CopyResults(results, reg, *what);
        }
        if (matched && views != nullptr) {
            CopyGroups(results, begin, *views);
        }
        return matched;
    } catch (const BudgetExhausted&) {
        ++tGiveUps;
        exception.append("exception message: regex match gave up: more than ")
            .append(std::to_string(budget))
            .append(" steps for ")
            .append(std::to_string(size))
            .append(" bytes")
            .append(otherSeparator);
    } catch (const boost::regex_error& e) {
        exception.append("regex_error: ").append(e.what()).append(regexErrorSeparator);
    } catch (const std::exception& e) {
        if (IsEngineBound(reg, e)) {
            ++tGiveUps;
        }
        exception.append("exception message: ").append(e.what()).append(otherSeparator);
    } catch (...) {
        exception.append("unknown exception; buffer: ");
    }
    AppendQuoted(exception, begin, size);
    return false;
}

size_t TextSize(const char* text) {
    return text != nullptr ? std::strlen(text) : 0;
}

std::string DefaultTopicKey(size_t index) {
    return "__topic_" + std::to_string(index) + "__";
}

} // namespace

uint64_t RegexGiveUpsOfThisThread() {
    return tGiveUps;
}

std::string RegexGiveUpText(uint64_t count, const char* outcome) {
    return "regex match gave up: " + std::to_string(count) + " matches ran out of their work budget and " + outcome;
}

bool BoostRegexSearch(const char* buffer, size_t size, const boost::regex& reg, std::string& exception) {
    return Run(buffer, size, reg, Scope::kFromStart, boost::match_default, nullptr, "; buffer: ", "; buffer: ",
               exception);
}

bool BoostRegexSearch(const char* buffer, const boost::regex& reg, std::string& exception) {
    return Run(buffer, TextSize(buffer), reg, Scope::kFromStart, boost::match_default, nullptr, "; buffer: ",
               "; buffer: ", exception);
}

bool BoostRegexSearch(const char* buffer,
                      const boost::regex& reg,
                      std::string& exception,
                      boost::match_results<const char*>& what,
                      boost::match_flag_type flags) {
    return Run(buffer, TextSize(buffer), reg, Scope::kAnywhere, flags, &what, "; buffer: ", "; buffer: ", exception);
}

bool BoostRegexMatchWithResults(const char* buffer,
                                size_t size,
                                const boost::regex& reg,
                                std::string& exception,
                                boost::match_results<const char*>& what,
                                boost::match_flag_type flags) {
    return Run(buffer, size, reg, Scope::kWhole, flags, &what, "; buffer: ", "; buffer: ", exception);
}

bool BoostRegexMatchGroups(const char* buffer,
                           size_t size,
                           const boost::regex& reg,
                           std::string& exception,
                           std::string_view* groups,
                           size_t count,
                           size_t& marks) {
    const GroupViews views{groups, count, &marks};
    return Run(buffer, size, reg, Scope::kWhole, boost::match_default, nullptr, "; buffer: ", "; buffer: ", exception,
               &views);
}

bool BoostRegexMatch(const char* buffer, size_t size, const boost::regex& reg, std::string& exception) {
    return Run(buffer, size, reg, Scope::kWhole, boost::match_default, nullptr, "; buffer: ", "; buffer ",
               exception);
}

bool BoostRegexMatch(const char* buffer, const boost::regex& reg, std::string& exception) {
    return Run(buffer, TextSize(buffer), reg, Scope::kWhole, boost::match_default, nullptr, "; buffer is ",
               "; buffer ", exception);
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
        if (RegexHangsTheParser(topicFormat)) {
            throw std::invalid_argument("a possessive repeat before a comment");
        }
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
    if (RegexHangsTheParser(regex)) {
        return false;
    }
    try {
        static const boost::regex sPythonGroupPattern("\\?P<([^>]+)>");
        regex = boost::regex_replace(regex, sPythonGroupPattern, "\\?<$1>");
        const boost::regex check(regex);
        return true;
    } catch (...) {
        return false;
    }
}

std::string RegexCompileProblem(const std::string& pattern) {
    if (RegexHangsTheParser(pattern)) {
        return "a possessive repeat before a comment, which the engine cannot compile";
    }
    try {
        const boost::regex compiled(pattern);
        return std::string();
    } catch (const boost::regex_error& e) {
        // The engine's text ends in a quote of the pattern around the error: the offset
        // says where, without repeating the whole pattern.
        std::string reason = e.what();
        const size_t quote = reason.find("  The error occurred while parsing");
        if (quote != std::string::npos) {
            reason.resize(quote);
        }
        return reason + " at offset " + std::to_string(e.position());
    } catch (const std::exception& e) {
        return e.what();
    }
}

bool RegexHangsTheParser(std::string_view pattern) {
    for (size_t at = pattern.find("(?#"); at != std::string_view::npos; at = pattern.find("(?#", at + 1)) {
        size_t before = at;
        while (before > 0 && std::isspace(static_cast<unsigned char>(pattern[before - 1])) != 0) {
            --before;
        }
        if (before >= 2 && pattern[before - 1] == '+' && std::strchr("*+?}", pattern[before - 2]) != nullptr) {
            return true;
        }
    }
    return false;
}

} // namespace ferrow
