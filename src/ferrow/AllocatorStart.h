// The allocator's transfer batch size, given to the allocator as the process loads: it
// reads the size once, from the environment, as it makes its first block, which comes
// before `main`. Linked into the executable as an object of its own (its start-up entry
// is no symbol anything calls).
#pragma once

namespace ferrow {

// The allocator hands freed blocks between threads in batches and keeps up to 64
// batches of every block size in shared lists that it never shrinks; after a start on
// thousands of files those lists held about 7 MiB that an idle agent never used again.
// Batches of two blocks keep about a sixth of that; the roads' CPU is the same. An
// operator's own TCMALLOC_TRANSFER_NUM_OBJ is kept. Neither the process's environment
// nor its image changes: the value is in the environment only while the allocator
// starts.
inline constexpr char kAllocatorTransferBatch[] = "2";

} // namespace ferrow
