// Linked in place of the record-writing side of RawDataBuilder: every operation
// that the parser and the handler tables call records one line and writes nothing,
// so a test sees the exact calls a JSON text leads to:
//   AppendPid(5)  AppendId("42")  AppendValue(n, unsigned 7)  AppendValue(l, string [a,b])
// IsBaseInfo answers as the real builder does and is not recorded.
#pragma once

#include <string>
#include <vector>

namespace ferrow::test::bbox {

// The calls since the last Clear, in order.
std::vector<std::string>& BuilderCalls();

} // namespace ferrow::test::bbox
