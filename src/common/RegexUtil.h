// Exception-safe wrappers around Boost.Regex for the log readers and processors, and
// the topic helpers that take a file path apart by a topic format. The wrappers never
// throw and never log: an engine error (a bad expression, a match too complex to
// finish, a match over its work budget, below) gives false and appends a message,
// quoting at most the first kMaxQuotedRegexInput bytes of the input, to the caller's
// `exception` text. Only the readers and processors that run expressions include this
// header.
#pragma once

#include <boost/regex.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow {

// Whether compiling `pattern` may never return: Boost.Regex's parser loops for ever on a
// possessive repeat ("*+", "++", "?+", "}+") followed by a "(?#...)" comment and then an
// ordinary character. Every user pattern is asked before it is compiled; erring on the
// safe side, whitespace before the comment and an escaped '+' before the repeat count.
bool RegexHangsTheParser(std::string_view pattern);

// Why `pattern` does not compile, as a configuration error names it: the engine's
// reason and the offset in the pattern where it stopped ("Unmatched marking parenthesis
// ( or \(. at offset 1"); empty when it compiles.
std::string RegexCompileProblem(const std::string& pattern);

inline constexpr size_t kMaxQuotedRegexInput = 1024;
// The expressions are the users' own, run over log text, so every wrapper runs the
// engine under a work budget that grows with the input, not with its square as the
// engine's own bound does: kRegexStepBudget steps plus kRegexStepsPerByte for each input
// byte, a step being one read of an input byte by the engine (backtracking reads the
// same bytes again and again; ordinary patterns read each byte a few times). A match
// that needs more gives up, and so does one that reaches the engine's own bounds:
// false, with an "exception message: " text that says so. A pathological pattern then
// costs a 10 KB line some milliseconds instead of seconds.
inline constexpr int64_t kRegexStepBudget = 100000;
inline constexpr int64_t kRegexStepsPerByte = 16;

// The matches that gave up on this thread so far. A caller that runs many matches (a
// processor over a group, a reader's cut) takes it before and after to count its own.
uint64_t RegexGiveUpsOfThisThread();
// The opening of the report of `count` give-ups: "regex match gave up: " and the count,
// then what became of them (`outcome`).
std::string RegexGiveUpText(uint64_t count, const char* outcome = "counted as no match");

// The expression must match from the first byte of the buffer; it may end anywhere.
bool BoostRegexSearch(const char* buffer, size_t size, const boost::regex& reg, std::string& exception);
bool BoostRegexSearch(const char* buffer, const boost::regex& reg, std::string& exception);
// A match may start anywhere; `what` is filled with `buffer` as its base.
bool BoostRegexSearch(const char* buffer,
                      const boost::regex& reg,
                      std::string& exception,
                      boost::match_results<const char*>& what,
                      boost::match_flag_type flags = boost::match_default);
// The whole buffer must match; `what` is filled.
bool BoostRegexMatchWithResults(const char* buffer,
                                size_t size,
                                const boost::regex& reg,
                                std::string& exception,
                                boost::match_results<const char*>& what,
                                boost::match_flag_type flags = boost::match_default);
// The whole buffer must match; the texts of capturing groups 1 to `count` go to
// `groups` straight from the engine's results (a group that took no part is empty, at
// the buffer's start), and `marks` gets the expression's groups plus one, as a filled
// match_results' size() would. Groups past `marks` are left as they were.
bool BoostRegexMatchGroups(const char* buffer,
                           size_t size,
                           const boost::regex& reg,
                           std::string& exception,
                           std::string_view* groups,
                           size_t count,
                           size_t& marks);
// The whole buffer must match; the first full match found is enough.
bool BoostRegexMatch(const char* buffer, size_t size, const boost::regex& reg, std::string& exception);
bool BoostRegexMatch(const char* buffer, const boost::regex& reg, std::string& exception);

// One name per capturing group, in order: the name of a group written "(?<name>...)",
// else "__topic_<n>__". `reg` must be compiled with boost::regex::save_subexpression_location;
// on an error the names found so far are returned (and the error logged).
std::vector<std::string> GetTopicNames(const boost::regex& reg);

// Matches the whole of `value` against `topicFormat`. Replaces `keys` with the group
// names and appends each group's text to `values`; `keys` is padded with default names
// so every value has one. False (logged) when the format does not compile; false
// without a log line when the value does not match.
bool ExtractTopics(const std::string& value,
                   const std::string& topicFormat,
                   std::vector<std::string>& keys,
                   std::vector<std::string>& values);

// Rewrites every "?P<name>" into "?<name>" in place, then checks that the result
// compiles. False when it does not (the text is already rewritten then).
bool ConvertPythonNamedGroups(std::string& regex);

} // namespace ferrow
