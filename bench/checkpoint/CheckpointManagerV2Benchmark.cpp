// Range saves per second with and without synchronous writes, and one GC pass and one
// background sweep on a database of a million keys, with the longest hold of the GC
// mutex.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/CountingAllocator.h"
#include "checkpoint/CheckpointManagerV2.h"
#include "checkpoint/RangeCheckpoint.h"
#include "protobuf/zaq/checkpoint.pb.h"

namespace ferrow {
namespace {

constexpr int kPrimaries = 10000;
constexpr uint32_t kSlots = 99; // with its primary, 100 keys per file: 1 000 000 in all

std::string MakeTempDir() {
    char pattern[] = "/tmp/quenlo-eo-bench-XXXXXX";
    return mkdtemp(pattern);
}

// The %05d padding keeps the keys the same width: 7 gives cfg-/var/log/app/00007.log-2049-100007,
// 38 characters, which fits the 64-byte buffer. BuildMillionKeys and the MarkGC calls both use
// this function, so the marks name primaries that are in the database.
std::string PrimaryKey(int i) {
    char key[64];
    snprintf(key, sizeof(key), "cfg-/var/log/app/%05d.log-2049-%d", i, 100000 + i);
    return key;
}

// A database of kPrimaries files with all their slots, fresh.
void BuildMillionKeys(const std::string& dir) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    leveldb::DB::Open(options, dir, &db);
    const int32_t now = static_cast<int32_t>(time(nullptr));
    PrimaryCheckpointPB primary;
    primary.set_concurrency(kSlots);
    primary.set_sig_size(1024);
    primary.set_sig_hash(0x1234567890ULL);
    primary.set_config_name("cfg");
    primary.set_dev(2049);
    primary.set_update_time(now);
    RangeCheckpointPB range;
    range.set_hash_key(std::string(32, 'h'));
    range.set_sequence_id(1);
    range.set_read_offset(0);
    range.set_read_length(512 * 1024);
    range.set_update_time(now);
    range.set_committed(true);
    // The slots differ only in their keys, so the value is serialized once and shared by all 990
    // 000 range records.
    const std::string rangeValue = range.SerializeAsString();
    // A batch holds 100 files of 100 keys, so 10 000 keys go in one write and 100 batches fill the
    // database. kPrimaries must stay a multiple of 100: with 10 050, the last batch would run on
    // to file 10 099.
    for (int start = 0; start < kPrimaries; start += 100) {
        leveldb::WriteBatch batch;
        for (int i = start; i < start + 100; ++i) {
            const std::string key = PrimaryKey(i);
            primary.set_log_path("/var/log/app/" + std::to_string(i) + ".log");
            primary.set_inode(100000 + i);
            batch.Put(key, primary.SerializeAsString());
            for (uint32_t slot = 0; slot < kSlots; ++slot) {
                batch.Put(GenerateRangeCheckpointKey(key, slot), rangeValue);
            }
        }
        db->Write(leveldb::WriteOptions(), &batch);
    }
    // Deleting the handle releases leveldb's lock on the directory; until then no
    // CheckpointManagerV2 could open the same database.
    delete db;
}

CheckpointManagerV2::Options BenchOptions(const std::string& dir, bool sync) {
    CheckpointManagerV2::Options options;
    options.dir = dir;
    options.syncWrite = sync;
    options.runGCThread = false;
    return options;
}

void BM_RangeCheckpointSave(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    const std::string dir = MakeTempDir();
    {
        CheckpointManagerV2 manager(BenchOptions(dir + "/db", sync));
        // The fields that stay the same are set here, outside the timing and the allocation count;
        // the loop changes only the other three.
        std::vector<RangeCheckpoint> ranges(8);
        for (uint32_t slot = 0; slot < ranges.size(); ++slot) {
            ranges[slot].key = GenerateRangeCheckpointKey(PrimaryKey(0), slot);
            ranges[slot].data.set_hash_key(std::string(32, 'h'));
            ranges[slot].data.set_read_length(512 * 1024);
        }
        uint64_t i = 0;
        const uint64_t allocationsBefore = bench::HeapAllocationCount();
        for (auto _ : state) {
            // Saves go round the eight slots: save 11 writes slot 3 with sequence id 11, offset 5
            // 767 168 (11 times 512 KiB) and committed true, as 11 is odd.
            RangeCheckpoint& range = ranges[i % ranges.size()];
            range.data.set_sequence_id(i);
            range.data.set_read_offset(i * 512 * 1024);
            range.data.set_committed(i % 2 == 1);
            range.Save(manager);
            ++i;
        }
        state.SetItemsProcessed(static_cast<int64_t>(i));
        state.counters["allocs_per_save"]
            = static_cast<double>(bench::HeapAllocationCount() - allocationsBefore) / static_cast<double>(i);
    }
    // The inner block has destroyed the manager by now, so its files are not removed from under
    // it.
    std::filesystem::remove_all(dir);
}
// Wall-clock time, because a synchronous save waits for the disk, and CPU time would leave that
// wait out.
BENCHMARK(BM_RangeCheckpointSave)->ArgName("sync")->Arg(0)->Arg(1)->UseRealTime();

// A double count keeps the fraction: 1500 microseconds give 1.5, where whole milliseconds would
// give 1.
double Millis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Every file's reader gone and its grace period over: each pass deletes up to a tenth
// of them plus one, within its budget. The pass holds the GC mutex throughout.
void BM_GCRoundOnAMillionKeys(benchmark::State& state) {
    const std::string dir = MakeTempDir();
    BuildMillionKeys(dir + "/db");
    // Has to come before the assignment: it records the flags and puts them back when the function
    // returns, so the zero threshold does not carry over to later benchmarks.
    gflags::FlagSaver flags;
    FLAGS_ferrow_checkpoint_gc_threshold_sec = 0;
    {
        CheckpointManagerV2 manager(BenchOptions(dir + "/db", false));
        for (int i = 0; i < kPrimaries; ++i) {
            manager.MarkGC(PrimaryKey(i));
        }
        double longest = 0;
        size_t deleted = 0;
        for (auto _ : state) {
            // The drop in the marked count over the pass is taken as its deletions. The
            // subtraction is unsigned and relies on nothing being marked meanwhile.
            const size_t before = manager.GetMarkedCountForTest();
            const auto start = std::chrono::steady_clock::now();
            manager.GCRound();
            // The framework's own time is an average over the passes, so the longest one is
            // tracked by hand.
            longest = std::max(longest, Millis(std::chrono::steady_clock::now() - start));
            deleted += before - manager.GetMarkedCountForTest();
        }
        state.counters["max_mutex_hold_ms"] = longest;
        state.counters["files_deleted_per_pass"] = static_cast<double>(deleted) / state.iterations();
    }
    std::filesystem::remove_all(dir);
}
// The files are marked once, before the loop, so each pass works on what the earlier ones left; a
// free iteration count could run on with nothing left to delete. A fixed count also spares the
// trial runs that would each build the million keys again.
BENCHMARK(BM_GCRoundOnAMillionKeys)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Slices of the background sweep over live files: each visits 100 ms of entries and
// takes the GC mutex only for its deletions.
void BM_SweepOnAMillionKeys(benchmark::State& state) {
    const std::string dir = MakeTempDir();
    BuildMillionKeys(dir + "/db");
    {
        CheckpointManagerV2 manager(BenchOptions(dir + "/db", false));
        uint64_t visits = 0;
        manager.SetVisitHookForTest([&visits] { ++visits; });
        double longestScan = 0;
        double longestHold = 0;
        for (auto _ : state) {
            // The two maxima are kept apart and may come from different slices: scan and delete
            // times of 100 and 0 ms, then 98 and 3 ms, report 100 and 3. Only the delete time
            // counts as mutex hold.
            const CheckpointManagerV2::SweepResult result = manager.BackgroundSweep();
            longestScan = std::max(longestScan, static_cast<double>(result.scanMs));
            longestHold = std::max(longestHold, static_cast<double>(result.deleteMs));
        }
        state.counters["entries_per_pass"] = static_cast<double>(visits) / state.iterations();
        state.counters["max_scan_ms"] = longestScan;
        state.counters["max_mutex_hold_ms"] = longestHold;
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SweepOnAMillionKeys)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace ferrow
