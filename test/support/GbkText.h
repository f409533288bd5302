// Text whose bytes differ between GBK and UTF-8, for the cases of GBK files: "你好" and
// "世界", two bytes a character in GBK, three in UTF-8.
#pragma once

#include <string>

namespace ferrow::test {

inline const std::string kHelloGbk = "\xc4\xe3\xba\xc3";
inline const std::string kHelloUtf8 = "\xe4\xbd\xa0\xe5\xa5\xbd";
inline const std::string kWorldGbk = "\xca\xc0\xbd\xe7";
inline const std::string kWorldUtf8 = "\xe4\xb8\x96\xe7\x95\x8c";

} // namespace ferrow::test
