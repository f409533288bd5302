// Lower and upper case of UTF-8 text as Prometheus' "lowercase" and "uppercase" relabel
// actions write it: each character by its simple (one-to-one) Unicode case mapping, so
// "É" and "É" trade places and "ß", whose upper case is two letters, stays. Bytes that
// are no UTF-8 are copied as they are.
#pragma once

#include <string>
#include <string_view>

namespace ferrow {

// `out` is `text` in upper case when `upper`, else in lower case; it keeps its storage.
void MapCase(std::string_view text, bool upper, std::string& out);

} // namespace ferrow
