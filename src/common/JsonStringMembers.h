// The string members of a small JSON object (an answer's error, a container log line),
// read without a rapidjson document: the document and the copying reader add to a null
// stack pointer on their first push, which is undefined behaviour in the library this
// system builds on. The reader parses a copy in place and recursively, which keeps
// nothing on its stack; a depth bound keeps the recursion off the thread's stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrow {

// Deepest nesting read; deeper text is refused.
inline constexpr size_t kMaxJsonMemberDepth = 64;

// `text` must be one JSON object, after an optional UTF-8 byte order mark, with only
// white space around it (a NUL byte in it ends the text, which is then refused). True
// when it is, and each of the `count` `names` is a member of it holding a string (its
// first member of that name counts): the strings, unescaped, in `values`, views into
// `scratch`, which holds the parsed copy until its next use.
bool ReadJsonStringMembers(std::string_view text,
                           const std::string_view* names,
                           std::string_view* values,
                           size_t count,
                           std::string& scratch);

} // namespace ferrow
