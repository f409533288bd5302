#include "checkpoint/RangeCheckpoint.h"

#include <algorithm>

#include "checkpoint/CheckpointManagerV2.h"

namespace ferrow {

void ExactlyOnceFileState::Supersede(bool dropUnsent) {
    std::lock_guard<std::mutex> lock(mSaveMutex);
    mDropUnsent.store(dropUnsent, std::memory_order_release);
    mSuperseded.store(true, std::memory_order_release);
}

uint64_t ExactlyOnceFileState::AddBlock(int64_t offset, const std::string& cache) {
    std::lock_guard<std::mutex> lock(mBlockMutex);
    const uint64_t number = mNextBlock++;
    mBlocks.push_back({number, offset, cache, false});
    return number;
}

void ExactlyOnceFileState::FinishBlock(uint64_t block) {
    std::lock_guard<std::mutex> lock(mBlockMutex);
    // Blocks are numbered in order: a binary search finds it.
    auto it = std::lower_bound(
        mBlocks.begin(), mBlocks.end(), block, [](const Block& entry, uint64_t n) { return entry.number < n; });
    if (it == mBlocks.end() || it->number != block) {
        return;
    }
    it->finished = true;
    while (!mBlocks.empty() && mBlocks.front().finished) {
        mBlocks.pop_front();
    }
}

bool ExactlyOnceFileState::FirstUnfinished(int64_t& offset, std::string& cache) {
    std::lock_guard<std::mutex> lock(mBlockMutex);
    if (mBlocks.empty()) {
        return false;
    }
    offset = mBlocks.front().offset;
    cache = mBlocks.front().cache;
    return true;
}

void ExactlyOnceFileState::ClearBlocks() {
    std::lock_guard<std::mutex> lock(mBlockMutex);
    mBlocks.clear();
}

RangeCheckpoint::~RangeCheckpoint() {
    if (file != nullptr && block != 0) {
        file->FinishBlock(block);
    }
}

void RangeCheckpoint::Save() {
    Save(*CheckpointManagerV2::GetInstance());
}

void RangeCheckpoint::Save(CheckpointManagerV2& manager) {
    data.set_update_time(static_cast<int32_t>(manager.NowSeconds()));
    if (!data.IsInitialized()) {
        return;
    }
    // Saves run for every range taken and delivered: the buffer is reused.
    thread_local std::string value;
    if (!data.SerializeToString(&value)) {
        return;
    }
    if (file == nullptr) {
        manager.Write(key, value);
        return;
    }
    file->IfCurrent([&] { manager.Write(key, value); });
}

void RangeCheckpoint::Commit() {
    Commit(*CheckpointManagerV2::GetInstance());
}

void RangeCheckpoint::Commit(CheckpointManagerV2& manager) {
    data.set_committed(true);
    Save(manager);
    data.set_sequence_id(data.sequence_id() + 1);
    if (file != nullptr && block != 0) {
        file->FinishBlock(block);
    }
    block = 0;
}

} // namespace ferrow
