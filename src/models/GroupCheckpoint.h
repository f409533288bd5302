// What an event group asks of the exactly-once checkpoint it carries. The checkpoint
// library's range checkpoint answers it; the event model sits below that library and
// sees no more of the checkpoint than this.
#pragma once

namespace ferrow {

class GroupCheckpoint {
public:
    virtual ~GroupCheckpoint() = default;

    // The checkpoint's record has its hash key: the group is exactly-once.
    virtual bool HasHashKey() const = 0;
};

} // namespace ferrow
