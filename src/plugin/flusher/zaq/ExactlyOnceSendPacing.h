// The answer pacers of the exactly-once sends, one per project and logstore, shared by
// every exactly-once sender queue that sends there, and the caps they reached, kept in a
// small file beside the file checkpoint so that a start begins where the life before it
// got to. A life killed before its first answer cannot tell whether its cap was right:
// the file is rewritten at the first use with every cap halved, and a pacer writes its
// own again once it hears an answer, so a crash loop that never hears one comes down to a
// single request in flight within a few starts instead of flooding the service at each.
// The fastest answers a life heard go with its caps: a start that inherits a backlog
// knows its first answers for queued ones.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "collection_pipeline/limiter/AnswerPacedLimiter.h"

namespace ferrow {

// The pacer of `project` and `logstore`, made on first use.
std::shared_ptr<AnswerPacedLimiter> GetExactlyOnceAnswerPacer(const std::string& project, const std::string& logstore);

// Where the caps are kept; empty (the default) stands for "exactly_once_send_caps"
// beside the file checkpoint. For tests; call before the first pacer is made, or again
// to have the file read afresh.
void SetExactlyOnceSendCapsFile(const std::string& path);

// The caps file's entries, one a line: "<project>#<logstore>", the cap, and, when any
// answer was heard, the start of its window in milliseconds since the epoch and the
// fastest answers as "<size class>:<milliseconds>" separated by commas, all separated by
// tabs. A line of the key and the cap alone is read too.
using ExactlyOnceSendCaps = std::map<std::string, AnswerPacedLimiter::Memory>;
std::string FormatExactlyOnceSendCaps(const ExactlyOnceSendCaps& caps);
ExactlyOnceSendCaps ParseExactlyOnceSendCaps(const std::string& text);

} // namespace ferrow
