/*
 * Parses JSON text, makes the parser's messages usable, and reads typed settings from JSON objects
 * and environment variables. The parameter loaders try several sources in a fixed order, and a
 * later one overwrites an earlier one, the JSON member coming last. The getters instead read one
 * object and throw ExceptionBase when a member has the wrong type or a required one is missing.
 * Two scanners work on the raw characters without a parser: one tests the outer shape of a text,
 * the other strips its white space.
 */
#include "common/JsonUtil.h"

#include <json/json.h>

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/SecretSettings.h"
#include "common/StringTools.h"
#include "logger/ExceptionBase.h"
#include "logger/Logger.h"

namespace ferrow {

bool ParseJsonString(const std::string& text, Json::Value& out, std::string& errorMsg) {
    // Built on first use and then only read; each call makes its own reader from it.
    static const Json::CharReaderBuilder sBuilder;
    std::unique_ptr<Json::CharReader> reader(sBuilder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errorMsg);
    } catch (const std::exception& e) {
        // The reader throws instead of reporting when nesting exceeds its stack limit.
        out = Json::Value();
        // Exceptions end here, so callers need to handle only the false result and the message.
        errorMsg = e.what();
        return false;
    }
}

namespace {

// The number at `at` in `text`, moving `at` past it; false without a digit there.
bool ReadNumber(const std::string& text, size_t& at, int64_t& number) {
    const size_t begin = at;
    number = 0;
    // At most 18 digits are taken, which an int64_t holds without overflow. Further digits stay
    // unread.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 18) {
        number = number * 10 + (text[at] - '0');
        ++at;
    }
    return at > begin;
}

} // namespace

int64_t JsonErrorOffset(const std::string& text, const std::string& errorMsg) {
    // The reader writes "* Line L, Column C", counting lines as it does below.
    constexpr char kLine[] = "Line ";
    constexpr char kColumn[] = ", Column ";
    size_t at = errorMsg.find(kLine);
    int64_t line = 0;
    int64_t column = 0;
    if (at == std::string::npos) {
        return -1;
    }
    at += sizeof(kLine) - 1;
    if (!ReadNumber(errorMsg, at, line) || errorMsg.compare(at, sizeof(kColumn) - 1, kColumn) != 0) {
        return -1;
    }
    at += sizeof(kColumn) - 1;
    if (!ReadNumber(errorMsg, at, column) || line < 1 || column < 1) {
        return -1;
    }
    size_t lineStart = 0;
    for (size_t i = 0; i < text.size() && line > 1; ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // A carriage return followed by a newline ends one line, not two; counting both would
            // put the offset too early.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            lineStart = i + 1;
            --line;
        }
    }
    // Columns count from 1. The result is held to the text's size, so it may point just past the
    // last byte but no further.
    return static_cast<int64_t>(std::min<size_t>(lineStart + static_cast<size_t>(column - 1), text.size()));
}

// Replaces quoted pieces of the input, so that a message can be shown without the values it cites:
// "near 'abc'" becomes "near '...'".
std::string RedactedJsonError(const std::string& errorMsg) {
    std::string out;
    out.reserve(errorMsg.size());
    size_t at = 0;
    while (at < errorMsg.size()) {
        const size_t open = errorMsg.find('\'', at);
        const size_t close = open == std::string::npos ? std::string::npos : errorMsg.find('\'', open + 1);
        // With no complete pair of quotes left, the rest is copied as it stands.
        if (close == std::string::npos) {
            out.append(errorMsg, at, std::string::npos);
            break;
        }
        out.append(errorMsg, at, open - at);
        // A quoted character is the reader's own punctuation ("Missing ','"); a longer
        // quote is a token of the text.
        if (close - open > 2) {
            out.append("'...'");
        } else {
            out.append(errorMsg, open, close - open + 1);
        }
        at = close + 1;
    }
    return out;
}

std::string JsonErrorInOneLine(const std::string& readerMessages) {
    std::string line;
    size_t pos = 0;
    while (pos < readerMessages.size()) {
        size_t end = readerMessages.find('\n', pos);
        if (end == std::string::npos) {
            end = readerMessages.size();
        }
        std::string_view part(readerMessages.data() + pos, end - pos);
        pos = end + 1;
        // Must be read before the loop below strips the star that marks an entry.
        const bool entry = part.substr(0, 2) == "* ";
        while (!part.empty() && (part.front() == ' ' || part.front() == '*')) {
            part.remove_prefix(1);
        }
        if (part.empty()) {
            continue;
        }
        if (!line.empty()) {
            line += entry ? "; " : ": ";
        }
        line += part;
    }
    return line;
}

// A cheap test of the shape, not a parse: the text must start with a brace or square bracket, and
// its curly braces outside strings must balance. Square brackets are not counted, so "[" alone
// passes, and a caller that needs valid JSON still has to parse it.
bool IsValidJson(const char* buffer, int32_t length) {
    int32_t pos = 0;
    while (pos < length && (buffer[pos] == ' ' || buffer[pos] == '\t' || buffer[pos] == '\n')) {
        ++pos;
    }
    if (pos >= length || (buffer[pos] != '{' && buffer[pos] != '[')) {
        return false;
    }
    bool inString = false;
    int64_t depth = 0;
    for (; pos < length; ++pos) {
        char c = buffer[pos];
        // Steps over the escaped character, so that an escaped quote does not end the string.
        if (c == '\\') {
            ++pos;
        } else if (c == '"') {
            inString = !inString;
        } else if (!inString) {
            if (c == '{') {
                ++depth;
            } else if (c == '}') {
                // A closing brace with none open fails at once; otherwise "}{" could balance out
                // to zero.
                if (depth == 0) {
                    return false;
                }
                --depth;
            }
        }
    }
    return depth == 0;
}

namespace {

// Text goes through RedactSettingValue with its setting's name because the result is written to
// the log. Flags and numbers are logged as they are.
std::string ShowValue(const char* name, const std::string& value) {
    return RedactSettingValue(name, value);
}
std::string ShowValue(const char*, bool value) {
    return value ? "true" : "false";
}
std::string ShowValue(const char*, int32_t value) {
    return std::to_string(value);
}

// Declared without a body: a type with no specialization below fails to link instead of being
// converted in some default way.
template <typename T>
bool ConvertEnvText(const char* text, T& out);

template <>
bool ConvertEnvText(const char* text, std::string& out) {
    out = text;
    return true;
}
template <>
bool ConvertEnvText(const char* text, bool& out) {
    out = BoolFromString(text);
    return true;
}
template <>
bool ConvertEnvText(const char* text, int32_t& out) {
    // Throws bad_lexical_cast for blanks, fractions, a lone sign or out-of-range values.
    out = boost::lexical_cast<int32_t>(text);
    return true;
}

template <typename T>
bool LoadEnvValueImpl(const char* envName, T& out) {
    const char* text = std::getenv(envName);
    if (text == nullptr) {
        return false;
    }
    try {
        // Converted into a local first, so that a failed conversion leaves the caller's default in
        // `out`.
        T value{};
        ConvertEnvText(text, value);
        out = std::move(value);
    } catch (const std::exception& e) {
        LOG_WARNING(sLogger, ("load config from env error", envName)("error", e.what()));
        return false;
    }
    LOG_INFO(sLogger, ("load config from env", envName)("value", ShowValue(envName, out)));
    return true;
}

// The unnamed second argument only picks the overload by the type of the caller's variable.
bool HasKind(const Json::Value& value, const std::string&) {
    return value.isString();
}
bool HasKind(const Json::Value& value, bool) {
    return value.isBool();
}
// JsonCpp also accepts a real with a whole value in range, so 3.0 passes while 3.5 does not.
bool HasKind(const Json::Value& value, int32_t) {
    return value.isInt();
}

void TakeValue(const Json::Value& value, std::string& out) {
    out = value.asString();
}
void TakeValue(const Json::Value& value, bool& out) {
    out = value.asBool();
}
void TakeValue(const Json::Value& value, int32_t& out) {
    out = value.asInt();
}

template <typename T>
bool LoadFromEnv(const char* envName, T& out) {
    if (!LoadEnvValueImpl(envName, out)) {
        return false;
    }
    LOG_INFO(sLogger, ("load parameter from env", envName)("value", ShowValue(envName, out)));
    return true;
}

// Applies the sources from weakest to strongest: the variable named like the key, then `envName`,
// then the ZEPT_ form, then the JSON member. If the first says 1, the ZEPT_ form 2 and the JSON 3,
// `out` ends as 3. False means that no source had a usable value and `out` is unchanged.
template <typename T>
bool LoadParameter(T& out, const Json::Value& config, const char* key, const char* envName) {
    if (key == nullptr) {
        return envName != nullptr && LoadFromEnv(envName, out);
    }
    bool found = LoadFromEnv(key, out);
    if (envName != nullptr) {
        // The load stands left of || so that it runs even when an earlier source was found; the
        // other way round it would be skipped and lose its precedence.
        found = LoadFromEnv(envName, out) || found;
    }
    const std::string derivedName = "ZEPT_" + ToUpperCaseString(key);
    found = LoadFromEnv(derivedName.c_str(), out) || found;

    if (config.isObject()) {
        const Json::Value* member = config.find(key, key + std::char_traits<char>::length(key));
        // A member of the wrong type is passed over without an error, and the value from the
        // environment, if there was one, stands.
        if (member != nullptr && HasKind(*member, out)) {
            TakeValue(*member, out);
            LOG_INFO(sLogger, ("load parameter from JSON", key)("value", ShowValue(key, out)));
            return true;
        }
    }
    return found;
}

[[noreturn]] void ThrowKeyError(const std::string& key, const char* what) {
    throw ExceptionBase("The key '" + key + "' " + what);
}

// The member, or null when missing (the default-taking getters) / throws (the others).
const Json::Value* Member(const Json::Value& config, const std::string& key, bool throwIfMissing) {
    // A member holding JSON null is present, so it gets no default and fails the type check that
    // follows.
    if (!config.isMember(key)) {
        if (throwIfMissing) {
            ThrowKeyError(key, "not exist");
        }
        return nullptr;
    }
    // Points into `config`, so it must be used before that object changes or goes away.
    return &config[key];
}

bool BoolOf(const Json::Value& value, const std::string& key) {
    // No conversion is tried: the string "true" or the number 1 throws here.
    if (!value.isBool()) {
        ThrowKeyError(key, "not valid bool value");
    }
    return value.asBool();
}
std::string StringOf(const Json::Value& value, const std::string& key) {
    if (!value.isString()) {
        ThrowKeyError(key, "not valid string value");
    }
    return value.asString();
}
int32_t IntOf(const Json::Value& value, const std::string& key) {
    if (!value.isInt()) {
        ThrowKeyError(key, "not valid int value");
    }
    return value.asInt();
}

} // namespace

bool LoadEnvValue(const char* envName, std::string& out) {
    return LoadEnvValueImpl(envName, out);
}
bool LoadEnvValue(const char* envName, bool& out) {
    return LoadEnvValueImpl(envName, out);
}
bool LoadEnvValue(const char* envName, int32_t& out) {
    return LoadEnvValueImpl(envName, out);
}

bool LoadInt32Parameter(int32_t& out, const Json::Value& config, const char* key, const char* envName) {
    return LoadParameter(out, config, key, envName);
}
bool LoadStringParameter(std::string& out, const Json::Value& config, const char* key, const char* envName) {
    return LoadParameter(out, config, key, envName);
}
bool LoadBooleanParameter(bool& out, const Json::Value& config, const char* key, const char* envName) {
    return LoadParameter(out, config, key, envName);
}

// Reports absence by throwing, so a normal return is always true.
bool CheckJsonKeyExists(const Json::Value& config, const std::string& key) {
    Member(config, key, true);
    return true;
}

// The dereference needs no null test, because Member throws for a missing key when its last
// argument is true.
bool GetJsonBoolValue(const Json::Value& config, const std::string& key) {
    return BoolOf(*Member(config, key, true), key);
}
// The default stands in only for a missing key; a member of another type still throws.
bool GetJsonBoolValue(const Json::Value& config, const std::string& key, bool defaultValue) {
    const Json::Value* value = Member(config, key, false);
    return value == nullptr ? defaultValue : BoolOf(*value, key);
}

std::string GetJsonStringValue(const Json::Value& config, const std::string& key) {
    return StringOf(*Member(config, key, true), key);
}
std::string GetJsonStringValue(const Json::Value& config, const std::string& key, const std::string& defaultValue) {
    const Json::Value* value = Member(config, key, false);
    return value == nullptr ? defaultValue : StringOf(*value, key);
}

int32_t GetJsonIntValue(const Json::Value& config, const std::string& key) {
    return IntOf(*Member(config, key, true), key);
}
int32_t GetJsonIntValue(const Json::Value& config, const std::string& key, int32_t defaultValue) {
    const Json::Value* value = Member(config, key, false);
    return value == nullptr ? defaultValue : IntOf(*value, key);
}

int64_t GetJsonInt64Value(const Json::Value& config, const std::string& key) {
    return IntOf(*Member(config, key, true), key);
}
int64_t GetJsonInt64Value(const Json::Value& config, const std::string& key, int64_t defaultValue) {
    const Json::Value* value = Member(config, key, false);
    return value == nullptr ? defaultValue : IntOf(*value, key);
}

// Drops spaces, tabs and newlines outside strings and copies the rest unchanged: {"a b": 1}
// becomes {"a b":1}. The text is not checked for validity.
std::string CompactJsonString(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            out.push_back(c);
            // The escaped character is copied along with its backslash, so an escaped quote never
            // toggles inString. A backslash at the very end is copied alone.
            if (i + 1 < text.size()) {
                out.push_back(text[++i]);
            }
            continue;
        }
        if (c == '"') {
            inString = !inString;
        } else if (!inString && (c == ' ' || c == '\t' || c == '\n')) {
            continue;
        }
        out.push_back(c);
    }
    return out;
}

} // namespace ferrow
