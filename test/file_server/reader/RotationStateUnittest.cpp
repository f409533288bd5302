/*
 * Drives a fresh RotationState through a few calls and reads back what a file reader would then be
 * told. One table covers path, deletion and size; a second sets the deletion and stop states and
 * asks whether the descriptor may go, and the closing checks ask whether a descriptor given up is
 * still within its turn. Times are plain numbers handed in by the caller, so nothing waits for a
 * real clock. Each row gets its own state, so rows cannot affect one another.
 */
#include "file_server/reader/RotationState.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ferrow::test {
namespace {

const std::string kHost = "/logs/app.log";

// A file followed through renames, deletions and descriptor waits: what the reader then
// knows of its path, its deletion and its size.
TEST(RotationStateTest, WhatTheReaderKnowsFollowsTheFileThroughItsRotation) {
    // The steps are a callable so that a row can make several calls whose order matters. The last
    // four fields are what the getters must return afterwards.
    struct Row {
        const char* name;
        std::function<void(RotationState&)> steps;
        std::string realPath;
        bool deleted;
        int64_t deletedTime;
        // With 10 bytes read.
        int64_t knownSize;
    };
    const std::vector<Row> rows = {
        {"never told its path", [](RotationState&) {}, "", false, 0, 10},
        {"under its own name", [](RotationState& s) { s.SetRealPath(kHost, kHost); }, kHost, false, 0, 10},
        {"renamed by a rotation", [](RotationState& s) { s.SetRealPath("/logs/app.log.1", kHost); },
         "/logs/app.log.1", false, 0, 10},
        {"renamed, then back under its own name",
         [](RotationState& s) {
             s.SetRealPath("/logs/app.log.1", kHost);
             s.SetRealPath(kHost, kHost);
         },
         kHost, false, 0, 10},
        {"deleted under another name",
         [](RotationState& s) {
             s.SetRealPath("/logs/app.log.1", kHost);
             s.MarkDeleted(100);
         },
         "/logs/app.log.1", true, 100, 10},
        {"deleted, then back under its own name: the deletion time stays",
         [](RotationState& s) {
             s.MarkDeleted(100);
             // Neither rename touches the deletion: the flag is still set and the time still 100
             // once the file has its own name back.
             s.SetRealPath("/logs/app.log.1", kHost);
             s.SetRealPath(kHost, kHost);
         },
         kHost, true, 100, 10},
        {"deleted, then found again: the time of the deletion stays",
         [](RotationState& s) {
             s.MarkDeleted(100);
             // Lowers the flag without resetting the time, so IsDeleted is false while DeletedTime
             // still gives 100.
             s.ClearDeleted();
         },
         "", false, 100, 10},
        {"deleted twice: the later time",
         [](RotationState& s) {
             s.MarkDeleted(100);
             s.MarkDeleted(150);
         },
         "", true, 150, 10},
        {"a deletion time taken over with another reader's descriptor",
         [](RotationState& s) {
             s.MarkDeleted(150);
             // 90 replaces 150, so this setter takes the time as given and does not keep the
             // larger of the two.
             s.SetDeletedTime(90);
         },
         "", true, 90, 10},
        {"seen larger while it waited for a descriptor", [](RotationState& s) { s.NoteSizeWhileWaiting(40); }, "",
         false, 0, 40},
        {"seen smaller while it waited than it read", [](RotationState& s) { s.NoteSizeWhileWaiting(4); }, "", false,
         0, 10},
        {"seen while it waited under another name, then back under its own name",
         [](RotationState& s) {
             s.SetRealPath("/logs/app.log.1", kHost);
             s.NoteSizeWhileWaiting(40);
             s.SetRealPath(kHost, kHost);
         },
         kHost, false, 0, 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RotationState state;
        row.steps(state);
        // A state that was told no path answers with an empty string, not with the host path
        // passed in here.
        EXPECT_EQ(row.realPath, state.RealPath(kHost));
        EXPECT_EQ(row.deleted, state.IsDeleted());
        EXPECT_EQ(row.deletedTime, state.DeletedTime());
        // The answer is the larger of the bytes read and the size noted while waiting: with 10
        // read, a noted 40 gives 40 and a noted 4 gives 10.
        EXPECT_EQ(row.knownSize, state.KnownFileSize(10));
    }
}

// A descriptor kept for a file no one can write any more goes after the timeout; one
// given up to the files waiting for one keeps its reader out for its turns.
TEST(RotationStateTest, ADescriptorGoesOnlyWhenItsTimeIsOver) {
    // Release is due once the time since the deletion or the stop reaches the timeout. Deleted at
    // 100 with a timeout of 10, 109 gives 9 and keeps the descriptor, while 110 gives 10 and
    // releases it. A clock at 50 gives -50, which keeps it too.
    struct Row {
        const char* name;
        bool deleted;
        bool stopped;
        int64_t now;
        int64_t timeout;
        bool released;
    };
    // Deleted at 100, its container stopped at 200.
    const std::vector<Row> rows = {
        {"neither deleted nor stopped", false, false, 1000, 10, false},
        {"deleted, a second before the timeout", true, false, 109, 10, false},
        {"deleted, at the timeout", true, false, 110, 10, true},
        {"deleted, no timeout: kept whatever the time", true, false, 1000, -1, false},
        {"deleted, a timeout of 0: at once", true, false, 100, 0, true},
        {"stopped, a second before the timeout", false, true, 209, 10, false},
        {"stopped, at the timeout", false, true, 210, 10, true},
        {"deleted and stopped: the deletion's time comes first", true, true, 110, 10, true},
        {"a clock gone back", true, false, 50, 10, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RotationState state;
        if (row.deleted) {
            state.MarkDeleted(100);
        }
        state.SetContainerStopped(row.stopped);
        // The stop time 200 goes in for every row, so it may count only together with the stopped
        // flag: the first row asks at 1000, well past 210, and still keeps its descriptor.
        EXPECT_EQ(row.released, state.ReleasesDescriptor(row.now, row.timeout, 200));
    }

    RotationState state;
    // With nothing given up yet there is no turn to be within.
    EXPECT_FALSE(state.GaveUpDescriptorWithin(100, 10));
    state.NoteDescriptorGivenUp(100);
    // The turn that starts at 100 with length 10 covers 109 but not 110; its end is excluded.
    EXPECT_TRUE(state.GaveUpDescriptorWithin(109, 10));
    EXPECT_FALSE(state.GaveUpDescriptorWithin(110, 10));

    // Back under its own name within its turn: the turn is not over.
    RotationState renamed;
    renamed.SetRealPath("/logs/app.log.1", kHost);
    renamed.NoteDescriptorGivenUp(100);
    renamed.SetRealPath(kHost, kHost);
    EXPECT_TRUE(renamed.GaveUpDescriptorWithin(105, 10));
    EXPECT_EQ(kHost, renamed.RealPath(kHost));
}

} // namespace
} // namespace ferrow::test
