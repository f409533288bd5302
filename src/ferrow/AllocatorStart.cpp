#include "ferrow/AllocatorStart.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ferrow {

namespace {

#if QUENLO_WITH_TCMALLOC
constexpr char kTransferBatchVariable[] = "TCMALLOC_TRANSFER_NUM_OBJ";
// "name=value", written before it is used.
char sTransferBatchEntry[sizeof(kTransferBatchVariable) + sizeof(kAllocatorTransferBatch)];

bool NamesTransferBatch(const char* entry) {
    return std::strncmp(entry, kTransferBatchVariable, sizeof(kTransferBatchVariable) - 1) == 0
        && entry[sizeof(kTransferBatchVariable) - 1] == '=';
}

// From the executable's .preinit_array: before every library's initialiser, so before
// the first block is made, and before the C library has set `environ` (still null).
// The allocator is started here, with the environment the process got and the batch
// size in `environ`; then `environ` is put back. No block may be made before: the room
// for the longer list is mapped, not allocated.
void StartAllocatorWithTransferBatch(int, char**, char** environment) {
    size_t count = 0;
    for (; environment != nullptr && environment[count] != nullptr; ++count) {
        if (NamesTransferBatch(environment[count])) {
            return;
        }
    }
    const size_t size = (count + 2) * sizeof(char*);
    void* room = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) {
        return; // the allocator's own batch size
    }
    char** withBatch = static_cast<char**>(room);
    if (count > 0) {
        std::memcpy(withBatch, environment, count * sizeof(char*));
    }
    std::memcpy(sTransferBatchEntry, kTransferBatchVariable, sizeof(kTransferBatchVariable) - 1);
    sTransferBatchEntry[sizeof(kTransferBatchVariable) - 1] = '=';
    std::memcpy(sTransferBatchEntry + sizeof(kTransferBatchVariable), kAllocatorTransferBatch,
                sizeof(kAllocatorTransferBatch));
    withBatch[count] = sTransferBatchEntry;
    withBatch[count + 1] = nullptr;
    char** const before = environ;
    environ = withBatch;
    // The compiler takes the allocator for a function that reads no global: the stores
    // to `environ` must not move across the first block, nor the block be left out.
    asm volatile("" ::: "memory");
    void* volatile first = std::malloc(1);
    std::free(first);
    asm volatile("" ::: "memory");
    environ = before;
    munmap(room, size);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*sAllocatorStart)(int, char**, char**)
    = &StartAllocatorWithTransferBatch;
#endif

} // namespace

} // namespace ferrow
