// Turns request parameters into the query part of a URL (without the leading "?"),
// as the log-service request builders send it.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ferrow {

// Keys in ascending byte order, joined by "&"; keys are copied as they are, values are
// encoded byte by byte: letters, digits and "-._~" stay, a space becomes "+", every
// other byte "%XX" (upper-case hex).
std::string GetQueryString(const std::map<std::string, std::string>& parameters);
// Appends `text` encoded as GetQueryString encodes a value.
void AppendQueryEscaped(std::string& out, std::string_view text);

} // namespace ferrow
