/*
 * Checks at which byte a LogFileReader begins, goes on or starts over when its file is new,
 * changed or known from a checkpoint. Create hands back a reader whose first position is already
 * decided; where Construct is used, the test opens the file itself with UpdateFilePtr and then
 * calls CheckFileSignatureAndOffset, which records the signature that later checks compare
 * against. The checkpoint tests dump a reader into mStore and create a second reader from what is
 * there. Rows share the fixture's options, clock, log and alarms, so these are reset or drained
 * between rows where an expectation depends on them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/HashUtil.h"
#include "file_server/event/Event.h"
#include "file_server/FileServer.h"
#include "test/file_server/reader/ReaderFixture.h"
#include "test/support/FileConfigs.h"

namespace ferrow::test {
namespace {

using LogFileReaderPositionTest = ReaderFixture;

// With a 1 KB tail the search starts at the size minus 1024, or at 0 for a file no longer than
// that, and the position moves behind the next line feed. For 3000 bytes the search starts at 1976
// and the line feed at 2100 gives 2101. With a start pattern the position is the first matching
// line instead. The last check of the loop asks a second time and gets true just for the rows that
// ended at 0.
TEST_F(LogFileReaderPositionTest, FirstOpenStartsInTheTailAtALineStart) {
    struct Row {
        const char* name;
        std::string content;
        const char* startPattern;
        int64_t expected;
        // True when the tail holds no usable line start. The reader logs this and stays at the raw
        // search start, 1976 in these rows, even in the middle of a line.
        bool noBeginLine;
    };
    // A line feed in the last byte does not help: 2999 + 1 = 3000 is the end and no line begins
    // there. In the matching row 2953 + 17 + 12 = 2982, so the cut line and its continuation are
    // passed over. Both pattern files are 3000 bytes long too, which keeps their search start at
    // 1976.
    const std::vector<Row> rows = {
        {"line feed inside the tail", Bytes(3000, {1000, 2100, 2500, 2999}), nullptr, 2101, false},
        {"line feed only in the last byte", Bytes(3000, {1000, 2999}), nullptr, 1976, true},
        {"line feed right at the tail start", Bytes(3000, {1976, 2999}), nullptr, 1977, false},
        {"shorter than the tail", Bytes(1000, {10, 999}), nullptr, 0, false},
        {"exactly the tail size", Bytes(1024, {10, 1023}), nullptr, 0, false},
        {"empty file", "", nullptr, 0, false},
        {"first line matching the start pattern",
         Bytes(2953, {1000}) + "tail of a record\n  continued\n[2024] start\nmore\n", "\\[\\d+\\].*", 2982, false},
        {"no line matches the start pattern", Bytes(2978, {1000}) + "tail\n  continued\nmore\n", "\\[\\d+\\].*",
         1976, true},
    };
    mReaderOptions.TailSizeKB = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The options are shared by the rows; a pattern left over from an earlier row would change
        // where a plain row starts.
        mMultiline = MultilineOptions();
        if (row.startPattern != nullptr) {
            ASSERT_TRUE(MultilineOptions::ParseRegex(row.startPattern, mMultiline.mStartPatternReg));
        }
        mTemp.Write("a.log", row.content);
        // Log lines add up across rows. The "no begin line found" of the second row would
        // otherwise fail the third, which expects none.
        mLog.Clear();
        auto reader = Create("a.log");
        EXPECT_FALSE(reader->IsFirstWatched());
        EXPECT_EQ(row.expected, reader->GetLastFilePos());
        EXPECT_TRUE(mLog.Contains({"set the starting position for reading, project:p",
                                   "start position:" + std::to_string(row.expected)}));
        EXPECT_EQ(row.noBeginLine, mLog.Contains({"no begin line found", "search start position:1976"}))
            << mLog.All();
        EXPECT_TRUE(TakeAlarms().empty());
        // A decided position is not decided again.
        EXPECT_EQ(row.expected == 0, reader->CheckForFirstOpen(LogFileReader::FROM_TAIL_SIZE));
    }
}

// The store remembers which inode a configuration had under a path at load. If the same
// configuration had this path with a different inode, the file is newer than the dump and is read
// from 0, so its beginning is not skipped. In the other rows the usual tail rule applies and gives
// 2101.
TEST_F(LogFileReaderPositionTest, AFileThatCameUnderACheckpointedNameStartsAtZero) {
    struct Row {
        const char* name;
        const char* loadedConfig; // null: the load had nothing under the name
        bool sameInode;
        int64_t expected;
    };
    const std::vector<Row> rows = {
        {"another file had the name at the last dump", "c", false, 0},
        {"this file had the name, its checkpoint is gone", "c", true, 2101},
        {"nothing had the name: the very first start", nullptr, false, 2101},
        {"another configuration had the name", "other", false, 2101},
    };
    mReaderOptions.TailSizeKB = 1;
    mTemp.Write("a.log", Bytes(3000, {1000, 2100, 2500, 2999}));
    const uint64_t inode = GetFileDevInode(mTemp.File("a.log")).inode;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mStore.mLoadedNames.clear();
        if (row.loadedConfig != nullptr) {
            // One more than the real inode stands for a different file that had the name before.
            mStore.mLoadedNames[{row.loadedConfig, mTemp.File("a.log")}] = row.sameInode ? inode : inode + 1;
        }
        // The loaded name works for one reader: in the first row this one starts at 0, while the
        // next one created from the same store gets 2101.
        auto reader = Create("a.log");
        EXPECT_FALSE(reader->IsFirstWatched());
        EXPECT_EQ(row.expected, reader->GetLastFilePos());
        // A later reader of the file, after the first was dropped, is not sent back.
        EXPECT_EQ(2101, Create("a.log")->GetLastFilePos());
    }
}

// An open can fail in two ways here. A missing file counts as a decided start and raises no alarm;
// a path that leads through a plain file returns false and raises one. Both leave position 0, an
// empty cache and no forced-read mark, so no old bytes get joined to later content.
TEST_F(LogFileReaderPositionTest, AFileThatCannotBeOpenedStartsAtZero) {
    // A regular file used as a directory makes the open fail with ENOTDIR, which the reader treats
    // differently from a file that is simply absent.
    mTemp.Write("plain", "not a directory");
    struct Row {
        const char* name;
        std::string file;
        bool result;
        bool alarm;
    };
    for (const Row& row : std::vector<Row>{{"vanished", "gone.log", true, false},
                                           {"path through a file", "plain/a.log", false, true}}) {
        SCOPED_TRACE(row.name);
        TakeAlarms();
        // Built by hand with a made-up device and inode, since there is no file to take them from.
        LogFileReader reader(mTemp.Path(), row.file, DevInode(1, 2), ReaderConfig(), Multiline(), Tags());
        // State from before the call, set to show that the failed open drops it.
        reader.SetCache("stale");
        reader.SetLastForceRead(true);
        EXPECT_EQ(row.result, reader.CheckForFirstOpen(LogFileReader::FROM_TAIL_SIZE));
        EXPECT_EQ(0, reader.GetLastFilePos());
        EXPECT_TRUE(reader.GetCache().empty());
        EXPECT_FALSE(reader.GetLastForceRead());
        EXPECT_FALSE(reader.IsFirstWatched());
        const std::vector<RaisedAlarm> alarms = TakeAlarms();
        ASSERT_EQ(row.alarm ? 1U : 0U, alarms.size());
        if (row.alarm) {
            EXPECT_EQ((RaisedAlarm{"OPEN_LOGFILE_FAIL_ALARM",
                                   "Failed to open log file: " + mTemp.File(row.file) + "; errono:Not a directory",
                                   "r", "p", "c", "l", 1}),
                      alarms[0]);
        }
    }
    // This file exists, so the false result comes from the policy value and not from a failed
    // open.
    mTemp.Write("a.log", "x\n");
    LogFileReader reader(mTemp.Path(), "a.log", DevInode(1, 2), ReaderConfig(), Multiline(), Tags());
    EXPECT_FALSE(reader.CheckForFirstOpen(static_cast<LogFileReader::FileReadPolicy>(1)));
    EXPECT_TRUE(mLog.Contains({"invalid file read policy for file"}));
}

// The tail rule alone would search from 1976 and settle at 2101, behind the line feed at 2100; the
// second argument of Create puts the reader at 0 instead.
TEST_F(LogFileReaderPositionTest, ReadFromBeginningOverridesTheTail) {
    mReaderOptions.TailSizeKB = 1;
    mTemp.Write("a.log", Bytes(3000, {2100, 2999}));
    auto reader = Create("a.log", true);
    EXPECT_EQ(0, reader->GetLastFilePos());
    EXPECT_FALSE(reader->IsFirstWatched());
    EXPECT_TRUE(mLog.Contains({"force reading file from the beginning, project:p"}));
}

// Opens, signs and positions a reader over `before`, changes the file to `after` and
// runs the check as the modify handler does on its next event.
struct TruncationRow {
    const char* name;
    std::string before;
    // Set after signing, as if the reader had consumed the file up to here before it changed.
    int64_t position;
    std::string after; // empty: unchanged
    // Handed to the check as its argument; the rows with the same change under both values expect
    // the same outcome.
    bool openOnUpdate;
    // How far before the new end of a shortened file the search for a line start begins; with 0
    // the reader goes straight to the new end.
    int32_t skipBytes;
    bool expected;
    int64_t expectedPos;
    bool truncateAlarm;
};

// The signature covers the first 1024 bytes and decides first: if they differ, the result is false
// and the position 0, whatever the size. If they match and the file is shorter than the position,
// the result is true, the position moves to the new end and an alarm is raised. A file that only
// grew keeps its position.
TEST_F(LogFileReaderPositionTest, CheckFileSignatureAndOffsetFollowsTruncationAndReplacement) {
    // With 1500 bytes the shared head is longer than the signature, so a cut at 1100 or later
    // leaves the signed bytes whole.
    const std::string head = Bytes(1500, {99, 1499}, 'h');
    // The line feeds of the second part lie at 1949, 2499, 3449 and 3999 of the file. Cut to 2000
    // with 100 bytes to skip, the search begins at 1900, finds 1949 and gives 1950. Cut to 1100,
    // the position stays at the new end.
    const std::string big = head + Bytes(2500, {449, 999, 1949, 2499}, 'b');
    const std::vector<TruncationRow> rows = {
        {"unchanged open file", big, 4000, "", true, 0, true, 4000, false},
        {"appended", big, 4000, big + "more\n", true, 0, true, 4000, false},
        {"appended, checked on a fresh open", big, 4000, big + "more\n", false, 0, true, 4000, false},
        {"head changed", big, 4000, "other head\n" + big, false, 0, false, 0, false},
        {"head changed, file shorter", big, 4000, "other head\n", true, 0, false, 0, false},
        {"cut and written past the position, open file", big, 4000, "other head\n" + big, true, 0, false, 0, false},
        {"cut and written to the same size, open file", big, 4000, "X" + big.substr(1), true, 0, false, 0, false},
        {"same head but shorter", big, 4000, big.substr(0, 3000), true, 0, true, 3000, true},
        {"shorter, skip back to a line start", big, 4000, big.substr(0, 2000), true, 100, true, 1950, true},
        {"shorter, too short to skip", big, 4000, big.substr(0, 1100), true, 100, true, 1100, true},
    };
    for (const TruncationRow& row : rows) {
        SCOPED_TRACE(row.name);
        FLAGS_truncate_pos_skip_bytes = row.skipBytes;
        // Each row advances the clock by a second and expects the event time to be start + 1, so
        // the clock must go back first.
        mClock.Set(kReaderStartSec * 1000000);
        const std::string path = mTemp.Write("a.log", row.before);
        auto reader = Construct("a.log");
        ASSERT_TRUE(reader->UpdateFilePtr());
        // The first check has nothing to compare with; it records the signature that the check
        // after the change is measured against.
        ASSERT_TRUE(reader->CheckFileSignatureAndOffset(false));
        EXPECT_EQ(1024U, reader->GetLastFileSignatureSize());
        reader->SetLastFilePos(row.position);
        reader->SetCache("partial");
        TakeAlarms();
        if (!row.after.empty()) {
            // Rewritten in place: the inode and the open descriptor stay.
            ASSERT_EQ(0, truncate(path.c_str(), 0));
            FILE* file = fopen(path.c_str(), "r+");
            fwrite(row.after.data(), 1, row.after.size(), file);
            // Closing flushes the stdio buffer; until then the new bytes might not be in the file
            // when the reader checks it.
            fclose(file);
        }
        mClock.Advance(1000000);
        EXPECT_EQ(row.expected, reader->CheckFileSignatureAndOffset(row.openOnUpdate));
        EXPECT_EQ(row.expectedPos, reader->GetLastFilePos());
        // The known size follows the file also when the check returns false.
        EXPECT_EQ(static_cast<int64_t>(row.after.empty() ? row.before.size() : row.after.size()),
                  reader->GetFileSize());
        EXPECT_EQ(kReaderStartSec + 1, reader->GetLastEventTime());
        const bool moved = row.expectedPos != row.position;
        // The cached bytes belong in front of the old position. Once the position moves they must
        // go, or they would be joined to unrelated text.
        EXPECT_EQ(moved ? "" : "partial", reader->GetCache());
        const std::vector<RaisedAlarm> alarms = TakeAlarms();
        ASSERT_EQ(row.truncateAlarm ? 1U : 0U, alarms.size());
        if (row.truncateAlarm) {
            EXPECT_EQ("LOG_TRUNCATE_ALARM", alarms[0].type);
            EXPECT_EQ(path + " signature is same but size decrease, read from now fileSize "
                          + std::to_string(row.after.size()) + " last read pos 4000",
                      alarms[0].message);
        }
    }
}

// The old file is 11 + 9 = 20 bytes, short enough to be signed whole, so the 6 new bytes cannot
// match it. The check must reset position, cache and forced-read mark together; a leftover cache
// would produce "half a lifresh".
TEST_F(LogFileReaderPositionTest, ACopyTruncatedFileIsReadAnewWithoutTheOldPartialLine) {
    const std::string path = mTemp.Write("a.log", "first line\nhalf a li");
    auto reader = Construct("a.log");
    ASSERT_TRUE(reader->UpdateFilePtr());
    ASSERT_TRUE(reader->CheckFileSignatureAndOffset(false));
    // The block reader consumed the first line and keeps the incomplete one back.
    reader->SetLastFilePos(11);
    // Matches the state in which the position stands at the start of the incomplete line and its
    // bytes are held in memory.
    reader->SetCache("half a li");
    reader->SetLastForceRead(true);

    ASSERT_EQ(0, truncate(path.c_str(), 0));
    mTemp.Write("a.log", "fresh\n");
    EXPECT_FALSE(reader->CheckFileSignatureAndOffset(true));
    EXPECT_EQ(0, reader->GetLastFilePos());
    EXPECT_EQ("", reader->GetCache());
    EXPECT_FALSE(reader->GetLastForceRead());
    // The next read starts at 0 with nothing in front of the new bytes.
    std::unique_ptr<Event> flush(reader->CreateFlushTimeoutEvent());
    EXPECT_EQ(0, flush->GetExpectedFilePos());
    // The expected end is the position plus the cached length, so 0 here shows that the cache is
    // empty for the flush as well.
    EXPECT_EQ(0, flush->GetExpectedEndPos());
}

// The signed length is the smallest of the file size, 1024 and the offset of the first zero byte.
// The hash must cover exactly that prefix, since a later check repeats it over the same number of
// bytes.
TEST_F(LogFileReaderPositionTest, TheSignatureEndsAtAZeroByteAndGrowsUpTo1024Bytes) {
    struct Row {
        const char* name;
        std::string content;
        uint32_t size;
    };
    std::string withZero = Bytes(2000, {10});
    // The zero byte at offset 300 leaves bytes 0 to 299 to be signed.
    withZero[300] = '\0';
    const std::vector<Row> rows = {
        {"zero byte in the head", withZero, 300},
        {"zero byte first", std::string(1, '\0') + "abc\n", 0},
        {"short file", "abc\n", 4},
        {"long file", Bytes(5000, {10}), 1024},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mTemp.Write("a.log", row.content);
        auto reader = Construct("a.log");
        ASSERT_TRUE(reader->UpdateFilePtr());
        reader->CheckFileSignatureAndOffset(false);
        EXPECT_EQ(row.size, reader->GetLastFileSignatureSize());
        EXPECT_EQ(HashSignatureString(row.content.data(), static_cast<int32_t>(row.size)),
                  reader->GetLastFileSignatureHash());
    }

    // Growth: a 10-byte file signs 10 bytes; appended to 700 it signs 700, to 3000 it
    // signs 1024 and stays the same file throughout.
    const std::string path = mTemp.Write("a.log", Bytes(10, {9}));
    auto reader = Construct("a.log");
    ASSERT_TRUE(reader->UpdateFilePtr());
    ASSERT_TRUE(reader->CheckFileSignatureAndOffset(false));
    reader->SetLastFilePos(10);
    for (size_t size : {700U, 3000U}) {
        // The longer content begins with the same bytes, so the old, shorter signature still
        // matches before it is replaced by the longer one.
        mTemp.Write("a.log", Bytes(size, {9}));
        EXPECT_TRUE(reader->CheckFileSignatureAndOffset(false));
        EXPECT_EQ(std::min<size_t>(size, 1024), reader->GetLastFileSignatureSize());
        EXPECT_EQ(10, reader->GetLastFilePos());
    }
}

// Unsigned and under another name, the file is known by its device and inode alone:
// enough while nothing of it was read, not once reading went past its start.
TEST_F(LogFileReaderPositionTest, AReaderWithoutSignatureUnderAnotherPathIsTakenOnlyBeforeItsFirstRead) {
    struct Case {
        const char* name;
        int64_t position;
        bool taken;
        uint32_t signatureSize;
    };
    for (const Case& c : {Case{"nothing read", 0, true, 4}, Case{"read past the start", 2, false, 0}}) {
        SCOPED_TRACE(c.name);
        mTemp.Write("a.log", "abc\n");
        auto reader = Construct("a.log");
        ASSERT_TRUE(reader->UpdateFilePtr());
        reader->SetLastFilePos(c.position);
        // Done before the first check, so there is no signature yet and the real path already
        // differs from the path the reader was built with.
        reader->SetRealLogPath(mTemp.File("a.log.1"));
        EXPECT_EQ(c.taken, reader->CheckFileSignatureAndOffset(false));
        EXPECT_EQ(c.signatureSize, reader->GetLastFileSignatureSize());
        // A refused reader keeps its position, unlike one whose signature did not match, which
        // goes back to 0.
        EXPECT_EQ(c.position, reader->GetLastFilePos());
    }
}

// Supplies a reader with distinctive values in its saved state, so a field that a dump or a
// restore forgets shows up as a default.
class LogFileReaderCheckpointTest : public ReaderFixture {
protected:
    // A reader that has read `pos` bytes of a.log, with state in every saved field.
    LogFileReaderPtr ReadSome(int64_t pos) {
        mTemp.Write("a.log", Bytes(3000, {99, 2999}));
        auto reader = Create("a.log", true);
        // The file must be open and signed before the dump, or the record would show a closed file
        // and no 1024-byte signature.
        EXPECT_TRUE(reader->UpdateFilePtr());
        EXPECT_TRUE(reader->CheckFileSignatureAndOffset(false));
        reader->SetLastFilePos(pos);
        reader->SetCache("kept");
        reader->SetLastForceRead(true);
        reader->SetContainerStopped();
        return reader;
    }
};

// The first argument, false, leaves out the check against registered configurations; the second is
// stored unchanged as the index, including the negative one of the second dump.
TEST_F(LogFileReaderCheckpointTest, DumpMetaToMemWritesEveryField) {
    auto reader = ReadSome(100);
    reader->DumpMetaToMem(false, 3);
    ASSERT_EQ(1U, mStore.mRecords.size());
    const ReaderCheckpoint& saved = mStore.mRecords.begin()->second;
    EXPECT_EQ(reader->GetDevInode(), saved.devInode);
    EXPECT_EQ(100, saved.offset);
    EXPECT_EQ(reader->GetLastFileSignatureHash(), saved.signatureHash);
    EXPECT_EQ(1024U, saved.signatureSize);
    EXPECT_EQ(kReaderStartSec, saved.updateTime);
    EXPECT_TRUE(saved.fileOpen);
    EXPECT_TRUE(saved.containerStopped);
    EXPECT_EQ("", saved.containerID);
    EXPECT_TRUE(saved.lastForceRead);
    EXPECT_EQ("kept", saved.cache);
    EXPECT_EQ("c", saved.configName);
    EXPECT_EQ(mTemp.File("a.log"), saved.fileName);
    EXPECT_EQ(mTemp.File("a.log"), saved.realFileName);
    EXPECT_EQ(3, saved.idxInReaderArray);

    // A later dump of the same key replaces the record.
    reader->CloseFilePtr();
    reader->DumpMetaToMem(false, -2);
    ASSERT_EQ(1U, mStore.mRecords.size());
    EXPECT_FALSE(mStore.mRecords.begin()->second.fileOpen);
    EXPECT_EQ(-2, mStore.mRecords.begin()->second.idxInReaderArray);
}

// With the check on, a record is written just for a path that a registered configuration matches.
// The registered path is a.log, so b.log is skipped, and each of its two dumps logs the reason.
TEST_F(LogFileReaderCheckpointTest, DumpMetaToMemWithConfigCheckSkipsFilesNoLongerCollected) {
    FileConfig config("c", FilePathParams(mTemp.Path() + "/a.log"));
    config.Register();
    auto reader = ReadSome(100);
    reader->DumpMetaToMem(true, 0);
    EXPECT_EQ(1U, mStore.mRecords.size());
    EXPECT_TRUE(mLog.Contains({"dump log reader meta, project:p", "is file opened:true", "last file position:100"}));

    // Removes the record of a.log, so an empty store proves that b.log wrote none.
    mStore.mRecords.clear();
    mTemp.Write("b.log", "x\n");
    auto other = Create("b.log");
    other->DumpMetaToMem(true, 0);
    other->DumpMetaToMem(true, 0);
    EXPECT_TRUE(mStore.mRecords.empty());
    EXPECT_EQ(2U, mLog.Count({"skip dump reader meta:no config matches the file path"}));

    // A reader without a directory is turned away with a message of its own, before any record is
    // made.
    LogFileReader bare("", "a.log", DevInode(1, 2), ReaderConfig(), Multiline(), Tags());
    bare.DumpMetaToMem(true, 0);
    EXPECT_TRUE(mStore.mRecords.empty());
    EXPECT_TRUE(mLog.Contains({"skip dump reader meta:invalid log reader queue name"}));
}

// Position, cache, signature, path, index and event time come back in each row alike. The rows
// differ in two marks: the first modify event is skipped for a closed file that is at least 300
// seconds old or whose container stopped, and the stopped mark is restored unless the saved
// container id differs, in which case neither mark is set.
TEST_F(LogFileReaderCheckpointTest, ANewReaderOfTheSameKeyRestoresItsState) {
    struct Row {
        const char* name;
        bool fileOpen;
        int64_t age;
        bool stopped;
        const char* savedContainer;
        bool skipFirstModify;
        bool restoredStopped;
    };
    const std::vector<Row> rows = {
        {"file was open", true, 1000, true, "", false, true},
        {"closed and old", false, 300, false, "", true, false},
        {"closed and young, running", false, 299, false, "", false, false},
        {"closed and young, stopped", false, 299, true, "", true, true},
        {"another container id", false, 299, true, "old-id", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mClock.Set(kReaderStartSec * 1000000);
        auto first = ReadSome(100);
        // This test creates no a.log.1. With this path a closed record at offset 100 can still
        // skip the first modify, while the next test, which keeps the path of the 3000-byte file,
        // expects such a record to be read at once.
        first->SetRealLogPath(mTemp.File("a.log.1"));
        first->DumpMetaToMem(false, 4);
        // The record is edited in the store to reach combinations that the first reader would not
        // dump by itself.
        ReaderCheckpoint& saved = mStore.mRecords.begin()->second;
        saved.fileOpen = row.fileOpen;
        saved.containerStopped = row.stopped;
        saved.containerID = row.savedContainer;
        const uint64_t hash = first->GetLastFileSignatureHash();
        first.reset();

        mClock.Advance(row.age * 1000000);
        auto second = Create("a.log");
        EXPECT_EQ(100, second->GetLastFilePos());
        EXPECT_EQ("kept", second->GetCache());
        EXPECT_TRUE(second->GetLastForceRead());
        EXPECT_EQ(hash, second->GetLastFileSignatureHash());
        EXPECT_EQ(1024U, second->GetLastFileSignatureSize());
        EXPECT_EQ(mTemp.File("a.log.1"), second->GetRealLogPath());
        // The event time comes from the record, not from the clock, which has moved on by the
        // row's age.
        EXPECT_EQ(kReaderStartSec, second->GetLastEventTime());
        EXPECT_EQ(4, second->GetIdxInReaderArray());
        EXPECT_FALSE(second->IsFirstWatched());
        EXPECT_EQ(row.restoredStopped, second->IsContainerStopped());
        EXPECT_EQ(row.skipFirstModify, second->GetSkipFirstModify());
        // Restoring takes the record out of the store, so a later reader cannot restore the same
        // state twice.
        EXPECT_TRUE(mStore.mRecords.empty());
        EXPECT_TRUE(mLog.Contains({"recover log reader status from checkpoint, project:p", "last file position:100",
                                   "index in reader array:4"}));
        // The new reader has no container id, so an empty saved id counts as equal and "old-id" as
        // different.
        EXPECT_EQ(std::string(row.savedContainer).empty(),
                  !mLog.Contains({"container id is different between container discovery and checkpoint"}));
        mLog.Clear();
    }
}

// Unread bytes outweigh age and a stopped container. At offset 100 of 3000 there are 2900 bytes
// left, so the first modify event must not be skipped; at 3000 nothing is left and it may be.
TEST_F(LogFileReaderCheckpointTest, AClosedFileThatGrewPastItsCheckpointIsReadAtOnce) {
    struct Row {
        const char* name;
        int64_t offset; // of the 3000 bytes
        int64_t age;
        bool stopped;
        bool skipFirstModify;
    };
    const std::vector<Row> rows = {
        {"grew while the agent was down", 100, 300, false, false},
        {"grew, its container stopped", 100, 0, true, false},
        {"read to its end and old", 3000, 300, false, true},
        {"read to its end, its container stopped", 3000, 0, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mClock.Set(kReaderStartSec * 1000000);
        auto first = ReadSome(row.offset);
        first->DumpMetaToMem(false, 0);
        ReaderCheckpoint& saved = mStore.mRecords.begin()->second;
        saved.fileOpen = false;
        saved.containerStopped = row.stopped;
        first.reset();

        mClock.Advance(row.age * 1000000);
        auto second = Create("a.log");
        EXPECT_EQ(row.offset, second->GetLastFilePos());
        EXPECT_EQ(row.skipFirstModify, second->GetSkipFirstModify());
    }
}

TEST_F(LogFileReaderCheckpointTest, TailingAllMatchedFilesIgnoresAndKeepsTheCheckpoint) {
    mReaderOptions.TailSizeKB = 1;
    auto first = ReadSome(100);
    first->DumpMetaToMem(false, 0);
    first.reset();
    // Switched on after the first reader is gone, so the record was made under the normal rules
    // and just the second reader ignores it.
    mReaderOptions.TailingAllMatchedFiles = true;
    auto second = Create("a.log");
    EXPECT_EQ(3000 - 1024, second->GetLastFilePos()); // the tail; no line feed to move to
    EXPECT_EQ("", second->GetCache());
    EXPECT_EQ(1U, mStore.mRecords.size());
}

// The times used here do not fit in 32 signed bits, whose largest value is 2147483647, so a
// narrowed field would break these comparisons.
TEST_F(LogFileReaderCheckpointTest, UpdateTimesStayRightBeyond2038) {
    constexpr int64_t kLate = 4102444800; // 2100-01-01
    mClock.Set(kLate * 1000000);
    mTemp.Write("a.log", "x\n");
    auto reader = Construct("a.log");
    EXPECT_EQ(kLate, reader->GetLastEventTime());
    FLAGS_force_release_deleted_file_fd_timeout = 10;
    reader->SetFileDeleted(true);
    // The timeout of 10 seconds is inclusive: 9 seconds after the deletion the descriptor is kept,
    // at 10 it is due for release.
    mClock.Advance(9 * 1000000);
    EXPECT_FALSE(reader->ShouldForceReleaseDeletedFileFd());
    mClock.Advance(1000000);
    EXPECT_TRUE(reader->ShouldForceReleaseDeletedFileFd());
    ASSERT_TRUE(reader->UpdateFilePtr());
    // The file is two bytes long, so the reader is at its end and has nothing left to read when
    // the unused timeout is checked.
    reader->SetLastFilePos(2);
    mReaderOptions.CloseUnusedReaderIntervalSec = 10;
    // The clock stood at kLate + 10 when the file was opened. Ten seconds later the descriptor is
    // still kept, fifteen seconds later it is closed.
    EXPECT_FALSE(reader->CloseTimeoutFilePtr(kLate + 10 + 10));
    EXPECT_TRUE(reader->CloseTimeoutFilePtr(kLate + 10 + 15));
}

} // namespace
} // namespace ferrow::test
