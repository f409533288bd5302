// The in-memory exactly-once checkpoint of one range slot of a file, shared by the
// reader's exactly-once state, the event groups and batches built from the range
// and the sender-queue items that carry them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "checkpoint/QueueKey.h"
#include "models/GroupCheckpoint.h"
#include "protobuf/zaq/checkpoint.pb.h"

namespace ferrow {

class CheckpointManagerV2;

// What the range checkpoints of one reader share: whether they may still be stored
// under their keys, and the blocks read from the file that are not delivered yet.
// Header-only: the event model destroys range checkpoints without the checkpoint
// library.
class ExactlyOnceFileState {
public:
    // Another reader owns the keys now. Nothing of this state is stored any more: a
    // save in progress ends first. `dropUnsent`: the new reader reads the same file again
    // from the stored ranges, so what this state still holds unsent is dropped rather
    // than sent under ids the new reader uses too. Otherwise (another file took the
    // inode) it is still delivered, under its own keys.
    void Supersede(bool dropUnsent) {
        std::lock_guard<std::mutex> lock(mSaveMutex);
        mDropUnsent.store(dropUnsent, std::memory_order_release);
        mSuperseded.store(true, std::memory_order_release);
    }
    bool IsSuperseded() const { return mSuperseded.load(std::memory_order_acquire); }
    bool DropsUnsent() const { return mDropUnsent.load(std::memory_order_acquire); }
    // Runs `write` unless superseded; true when it ran.
    template <typename Write>
    bool IfCurrent(Write&& write) {
        std::lock_guard<std::mutex> lock(mSaveMutex);
        if (IsSuperseded()) {
            return false;
        }
        write();
        return true;
    }

    // A block read at `offset`, the reader holding `cache` then; its number (from 1).
    // Its reader's range is its first holder.
    uint64_t AddBlock(int64_t offset, const std::string& cache) {
        std::lock_guard<std::mutex> lock(mBlockMutex);
        const uint64_t number = mNextBlock++;
        mBlocks.push_back({number, offset, cache, 1, false});
        return number;
    }
    // Another holder of the block (a batch cut from its range): it is not finished
    // before that one lets it go too. A finished or unknown block is not held again.
    void ShareBlock(uint64_t block) {
        std::lock_guard<std::mutex> lock(mBlockMutex);
        auto it = Find(block);
        if (it != mBlocks.end() && it->number == block && !it->finished) {
            ++it->holders;
        }
    }
    // A holder let the block go: delivered, or never to be sent by it (all its events
    // dropped). The block is finished when its last holder lets it go; an unknown number
    // changes nothing.
    void FinishBlock(uint64_t block) {
        std::lock_guard<std::mutex> lock(mBlockMutex);
        auto it = Find(block);
        if (it == mBlocks.end() || it->number != block || it->finished || --it->holders > 0) {
            return;
        }
        it->finished = true;
        while (!mBlocks.empty() && mBlocks.front().finished) {
            mBlocks.pop_front();
        }
    }
    // Where the first block read and not finished began, with the cache then; false
    // when every block is finished.
    bool FirstUnfinished(int64_t& offset, std::string& cache) {
        std::lock_guard<std::mutex> lock(mBlockMutex);
        if (mBlocks.empty()) {
            return false;
        }
        offset = mBlocks.front().offset;
        cache = mBlocks.front().cache;
        return true;
    }
    // The file was cut: the blocks read name old bytes.
    void ClearBlocks() {
        std::lock_guard<std::mutex> lock(mBlockMutex);
        mBlocks.clear();
    }

    // The file's sender queue tells how many of its `slots` hold ranges not confirmed yet.
    void SetSlotsTaken(uint32_t taken, uint32_t slots) {
        mSlotsTaken.store(taken, std::memory_order_relaxed);
        mSlots.store(slots, std::memory_order_relaxed);
    }
    // A start found `count` ranges of the file unconfirmed: they take their slots again
    // once read back and through the pipeline, after the first new range is read, so
    // they count as taken until each reaches its slot or is dropped unread (ReplaysDone).
    void SetReplaysPending(uint32_t count, uint32_t slots) {
        mReplaysPending.store(count, std::memory_order_relaxed);
        mSlots.store(slots, std::memory_order_relaxed);
    }
    void ReplaysDone(uint32_t count) {
        uint32_t pending = mReplaysPending.load(std::memory_order_relaxed);
        while (pending > 0
               && !mReplaysPending.compare_exchange_weak(
                   pending, pending > count ? pending - count : 0, std::memory_order_relaxed)) {
        }
    }
    // How many times the usual size a new range of the file is read and batched: once
    // more than half its slots wait for their answers, twice as large for each slot more,
    // at most kMaxRangeScale times. A slot holds one range until its answer comes: while
    // answers come later than the reading (lives shorter than an answer, a slow service),
    // the slots are full before a file of a few megabytes is, and the rest of it waits for
    // an answer that may never come in time. With a quick service at most a few slots are
    // taken and ranges keep the usual size.
    uint32_t RangeScale() const {
        const uint32_t taken
            = mSlotsTaken.load(std::memory_order_relaxed) + mReplaysPending.load(std::memory_order_relaxed);
        const uint32_t half = mSlots.load(std::memory_order_relaxed) / 2;
        const uint32_t over = taken > half ? taken - half : 0;
        return over >= kMaxRangeScaleShift ? 1U << kMaxRangeScaleShift : 1U << over;
    }
    static constexpr uint32_t kMaxRangeScaleShift = 3;
    // An answer confirmed one of the file's ranges in this life: its slots come back
    // while the agent runs, so a grown range need not wait for its bytes (the wait is for
    // lives shorter than an answer, and it keeps bytes unread that a truncation takes).
    void NoteAnswer() { mAnswered.store(true, std::memory_order_relaxed); }
    bool Answered() const { return mAnswered.load(std::memory_order_relaxed); }

private:
    struct Block {
        uint64_t number = 0;
        int64_t offset = 0;
        std::string cache;
        uint32_t holders = 0;
        bool finished = false;
    };

    // The first block numbered `block` or later. Numbered in order: a binary search.
    std::deque<Block>::iterator Find(uint64_t block) {
        return std::lower_bound(
            mBlocks.begin(), mBlocks.end(), block, [](const Block& entry, uint64_t n) { return entry.number < n; });
    }

    std::mutex mSaveMutex;
    std::atomic<bool> mSuperseded{false};
    std::atomic<bool> mDropUnsent{false};
    std::mutex mBlockMutex;
    std::deque<Block> mBlocks;
    uint64_t mNextBlock = 1;
    std::atomic<uint32_t> mSlotsTaken{0};
    std::atomic<uint32_t> mReplaysPending{0};
    std::atomic<uint32_t> mSlots{0};
    std::atomic<bool> mAnswered{false};
};

struct RangeCheckpoint final : GroupCheckpoint {
    RangeCheckpoint() = default;
    // Copies are of the record: the block stays with the original (ShareBlock makes a
    // copy that holds it too).
    RangeCheckpoint(const RangeCheckpoint& other)
        : GroupCheckpoint(),
          index(other.index),
          key(other.key),
          fbKey(other.fbKey),
          data(other.data),
          file(other.file),
          database(other.database) {}
    RangeCheckpoint& operator=(const RangeCheckpoint& other) {
        index = other.index;
        key = other.key;
        fbKey = other.fbKey;
        data = other.data;
        file = other.file;
        database = other.database;
        return *this;
    }
    // A block that never reached a slot (its events were all dropped) is let go.
    ~RangeCheckpoint() override { ReleaseBlock(); }

    // A copy of the record that holds the block as well, for a batch cut from this
    // range's groups: no block counts as delivered while a batch starting in it is not.
    std::shared_ptr<RangeCheckpoint> ShareBlock() const {
        auto copy = std::make_shared<RangeCheckpoint>(*this);
        if (file != nullptr && block != 0) {
            file->ShareBlock(block);
            copy->block = block;
        }
        return copy;
    }
    // Lets the block this range holds go, and holds none.
    void ReleaseBlock() {
        if (file != nullptr && block != 0) {
            file->FinishBlock(block);
        }
        block = 0;
    }

    bool HasHashKey() const override { return data.has_hash_key(); }

    // Stamps the record with the current time in seconds and writes it under `key` to
    // its checkpoint database; a record missing a required field would not read back and
    // is not stored, nor is one of a superseded file. False only when the database could
    // not take it (it reports its own failures): a range must not be sent before its
    // record is stored, or a restart gives its sequence id to other bytes.
    bool Save();
    // The same on a given database, stamped with its clock.
    bool Save(CheckpointManagerV2& manager);
    // The request's body went out whole, so the service may hold the range: the record
    // says sent, and the next start sends it after the ranges no life sent. Stored once,
    // by the sending thread while the request waits for its answer; a range handed out
    // whose body a kill cut is read back unsent, and goes first.
    void NoteSent();
    // The range was delivered, or dropped for good: stored as committed, its block
    // finished, and the next range of the slot takes the next sequence id.
    void Commit();
    void Commit(CheckpointManagerV2& manager);

    uint64_t index = 0; // slot index
    std::string key; // range key in the checkpoint database
    QueueKey fbKey = -1; // the exactly-once queue of its reader
    RangeCheckpointPB data;
    // Null: stored unconditionally.
    std::shared_ptr<ExactlyOnceFileState> file;
    // Where Save and Commit store the record; null: the process's.
    CheckpointManagerV2* database = nullptr;
    // The last save of the record failed: not to be sent until a save succeeds.
    bool unsaved = false;
    // The block the range holds (ExactlyOnceFileState::AddBlock); 0: none.
    uint64_t block = 0;
    // In memory only, set by the reader before the push: its block ends what the reader
    // will read of the file (renamed away with newer files waiting, deleted, or held and
    // forced out by the flush time-out), so no later block joins the range's batch and it
    // goes at once. Waiting for the batch time-out, a tail read again in every life
    // shorter than it would never go at all.
    bool endsFile = false;
    // In memory only: read back uncommitted at a start with its request sent by a life
    // before (`data.sent`); it goes after the ranges no life sent until it is sent again.
    bool sentBefore = false;
};

} // namespace ferrow
