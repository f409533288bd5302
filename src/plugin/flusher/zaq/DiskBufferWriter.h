// The disk buffer of the log-service flushers: at exit the flusher runner hands every
// still-queued item to PushToDiskBuffer; a writer thread appends each as an
// authenticated-encrypted record to a buffer file, and a sender thread resends the
// records of finished files (also those of earlier runs) synchronously and deletes a
// file once nothing in it is left unhandled. Records are marked after their send, so
// a crash between the two resends a record (at least once). A record goes to its
// project: on its own endpoint while a flusher names it, else on the one its project
// is configured with.
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/WallClock.h"
#include "plugin/flusher/zaq/ZAQResponse.h"
#include "runner/DiskBufferHandOff.h"

DECLARE_int32(buffer_file_alive_interval);
DECLARE_int32(log_expire_time);
DECLARE_int32(write_secondary_wait_timeout);
DECLARE_int32(quota_exceed_wait_interval);
DECLARE_int32(secondary_buffer_count_limit);
DECLARE_int32(send_retry_sleep_interval);
DECLARE_int32(buffer_check_period);
DECLARE_int32(unauthorized_wait_interval);
DECLARE_int32(send_retrytimes);

namespace zaq_logs {
class FerrowBufferMeta;
enum ZaqCompressType : int;
} // namespace zaq_logs

namespace ferrow {

class BufferFileIo;
class BufferSentLedger;
class FileEncryption;
class PipelineServices;
enum AlarmType : int32_t;
class SenderQueueItem;

// The compression text of a request for a stored compression type: "" for none,
// "zstd", else "lz4".
std::string ZaqCompressTypeToString(zaq_logs::ZaqCompressType type);

// File layout: a header of file_encryption_header_length bytes, then records of a
// 24-byte little-endian header (EncryptionStateMeta), the meta bytes and the
// enciphered payload. Every length read back is checked against the file before
// anything is allocated. The header of a file of the current (sealed) layout names
// its layout, a random file id, its creation time and the id of its key; each of its
// records authenticates, with its payload, the file id and time, its offset, its
// header but the handled mark and its meta, so a record relabelled, moved or given
// another record's payload is refused, and the file ends with an authenticated closing
// record, so a file cut at a record boundary is told from a whole one; a damaged record
// costs that record only, the reader going on at the next record that authenticates at
// its place. A file this agent cannot read (its key not configured, a header, key
// version or layout it does not know) is kept. Records finished in bound files are
// also named in a ledger beside the files (BufferSentLedger), so a reset handled mark
// does not send one again. Files of the older layouts are still read: the bound one
// (records bound to file id and offset, no closing record, no key id) and the unbound
// one, whose labels are not authenticated.

// The fixed header of a record.
struct EncryptionStateMeta {
    static constexpr size_t kSize = 24;
    // Meta sizes above this mark a serialized FerrowBufferMeta of (size - kMetaTag).
    static constexpr int32_t kMetaTag = 0x10000;

    int32_t mLogDataSize = 0;
    int32_t mEncryptionSize = 0;
    int32_t mEncodedInfoSize = 0;
    // Seconds since the epoch; unsigned, so the field lasts past 2038.
    uint32_t mTimeStamp = 0;
    int32_t mHandled = 0;
    // What the record is, in files of the sealed layout: kData or kClosing (a record
    // of the older layouts has 0 here, which is not read).
    int32_t mKind = 0;

    static constexpr int32_t kData = 0;
    // The last record of a sealed file; its payload is the count of data records.
    static constexpr int32_t kClosing = 1;

    void Encode(char* out) const;
    static EncryptionStateMeta Decode(const char* in);
    // The meta bytes that follow the header.
    int64_t MetaLength() const { return mEncodedInfoSize > kMetaTag ? mEncodedInfoSize - kMetaTag : mEncodedInfoSize; }
};

// How a buffer file's records are read, from its header.
struct BufferFileLayout {
    // The record layout that binds records to their file and place.
    static constexpr int32_t kBoundLayout = 2;
    // The bound layout whose records also bind the file's creation time, whose header
    // names its key and which ends with a closing record: the one written.
    static constexpr int32_t kSealedLayout = 3;

    int32_t keyVersion = 0;
    // kBoundLayout, kSealedLayout, or 0 for the older layout.
    int32_t layout = 0;
    // The file's random id in a bound file; empty in one of the older layout, whose
    // records authenticate only their payload.
    std::string fileId;
    // The creation time the file's name had when it was written (sealed layout).
    int64_t created = 0;
    // The id of the key the records are deciphered under; empty: the current key.
    std::string keyId;

    bool Bound() const { return !fileId.empty(); }
    bool Sealed() const { return layout >= kSealedLayout; }
};

// Why ReadNextEncryption ended a file.
enum class BufferReadEnd {
    None,
    // Read to its end: the file may go.
    EndOfFile,
    // A torn or invalid record header: nothing after it can be found, the file may go.
    Invalid,
    // Open or read failed: the file stays for the next pass.
    IoError,
    // The authentic closing record of a sealed file: it is whole.
    Closed,
    // Not an end: the record read (its read returned true) failed its authentication in
    // a bound file, so the lengths its header gives are not to be trusted either.
    Unauthentic,
};

class DiskBufferWriter {
public:
    struct Options {
        WallClock clock;
        // Waits of the sender and of the hand-over; empty: real waits that a Stop ends.
        Sleeper sleeper;
        // Null: the system's.
        BufferFileIo* io = nullptr;
        // Null: FileEncryption::GetInstance().
        const FileEncryption* encryption = nullptr;
        // Bytes per second of the resends; 0: the agent's "bytes_per_sec" setting,
        // negative: no flow control.
        int32_t byteRateLimit = 0;
        // Empty: the agent configuration's "buffer_file_path".
        std::string bufferFilePath;
        // Whose queue keys the log lines name; it serves every flusher. Null: the agent's.
        PipelineServices* services = nullptr;
    };

    // The agent's, created on first use and never destroyed.
    static DiskBufferWriter* GetInstance();

    DiskBufferWriter();
    explicit DiskBufferWriter(Options options);
    // Stops the threads when they still run.
    ~DiskBufferWriter();
    DiskBufferWriter(const DiskBufferWriter&) = delete;
    DiskBufferWriter& operator=(const DiskBufferWriter&) = delete;

    // Takes the directory from the agent configuration and starts both threads; once.
    // Without a file_encryption_key nothing is written (warned and alarmed once), but
    // files that can be deciphered are still resent. With a key, a directory in which no
    // buffer file can be written is reported now (an error line and an alarm naming
    // it), and nothing is handed to it at exit.
    void Init();
    // At exit, once the queues were handed over and before the self-monitor's last
    // alarm pass: one error and one alarm for the items dropped so far (those it could
    // neither write nor hand back).
    void ReportDiscards();
    // Ends the writer once it has written (and synced) or handed back everything queued,
    // at most 60 s, and the sender within about a second, interrupting a resend in
    // flight. What is still queued then is handed back; what can be neither written nor
    // handed back, and what was dropped since ReportDiscards, is reported with one error
    // and one alarm. A second call does nothing.
    void Stop();

    // The exit test that lets the hand-over go on at once (the flusher runner's).
    void SetExitCheck(std::function<bool()> isExiting) { mIsExiting = std::move(isExiting); }
    // Where an item taken at exit goes when it cannot be written (the sending road, to
    // be sent instead). Before Init.
    void SetGiveBack(std::function<void(std::unique_ptr<SenderQueueItem>&&)> giveBack) {
        mGiveBack = std::move(giveBack);
    }
    // Whether items taken are still being written or handed back.
    bool Busy() const { return mBusyItems.load() > 0; }
    // Whether a buffer file can be written in the directory now: it exists (one within
    // the agent's own directory is made), it is safe, and a probe file can be written
    // and synced in it (a full disk fails here). `why` says what failed.
    bool CheckBufferDirectory(std::string& why);

    // Each log-service flusher names its checked project and endpoint here; they are
    // kept for the life of the process. A record is resent only to an endpoint named
    // so (one of the older layout only to a project named with it); another waits in
    // its file. A new destination starts a pass of the sender. The first, without a
    // file_encryption_key, warns once that the buffer is disabled.
    void AddConfiguredDestination(const std::string& project, const std::string& endpoint);

    // Keeps a copy of a log-service item for the writer; up to `retryTimes` - 1 looks
    // at a full queue, 50 ms apart, unless exiting. An exactly-once item is accepted
    // and not kept (its checkpoint replays it). REPORTED when dropped with a warning
    // and an alarm (full queue); NOT_TAKEN, uncounted, when no buffer file can be
    // written (no key, an unusable directory, a write that failed at this exit) or
    // the item is too large for a record;
    // REFUSED, uncounted, once Stop has made its report.
    DiskBufferHandOff PushToDiskBuffer(SenderQueueItem* item, uint32_t retryTimes);

    // File operations.
    void SetBufferFilePath(const std::string& path);
    std::string GetBufferFilePath() const;
    std::string GetBufferFileName() const;
    // The header of a new file of the sealed layout with this id and creation time;
    // empty without a key.
    std::string GetEncryptionHeader(const std::string& fileId, int64_t created) const;
    // The names (without directory) of buffer files whose time is below `timeLine`,
    // oldest first. False when the directory is missing, unsafe or unreadable.
    bool LoadFileToSend(int64_t timeLine, std::vector<std::string>& files);
    // Names the next file and deletes the oldest beyond the count limit.
    bool CreateNewFile();
    // Appends one record for the item; with `sync` the file is synced after it. False
    // (logged and alarmed) when no record was written; a partial record is cut off.
    bool SendToBufferFile(SenderQueueItem* item, bool sync = true);
    // Reads the header of a ready file: true with its layout when it can be read now.
    // Nothing in a file this agent cannot read is thrown away: kept unread, with one
    // warning and one alarm per run that name the file and why, is a file whose header
    // is damaged or names a key version or layout this agent does not know (a later
    // release's), one under a key that is not configured (named by its key id, or, in
    // a file that names none, when no configured key opens any of its records) and one
    // of the sealed layout that is not under the name it was written as (copied or
    // renamed). A file that cannot be opened now is tried again at the next pass; an
    // empty one (a stop that found the disk full) holds nothing and is deleted.
    bool CheckBufferFileHeader(const std::string& path, BufferFileLayout& layout);
    // Reads and authenticates the record at `pos` (advanced past it on true) of a file
    // of `layout`. True: go on with the file; `ready` says whether `payload` (the
    // deciphered bytes) and `bufferMeta` hold a record to send; a record that fails
    // its authentication is not ready (logged, ENCRYPT_DECRYPT_FAIL_ALARM). False: the
    // file ends here, `end` says why; at an authentic closing record `meta` is its
    // header. With `probedKeyId` (the header check's probe) nothing is logged or
    // alarmed, and a record of a version-2 file that names no key is tried under every
    // configured key: `probedKeyId` is set to the one it opens under, empty when none
    // does, and left as it was when the record was not tried.
    bool ReadNextEncryption(int64_t& pos,
                            const std::string& path,
                            const BufferFileLayout& layout,
                            std::string& payload,
                            EncryptionStateMeta& meta,
                            bool& ready,
                            zaq_logs::FerrowBufferMeta& bufferMeta,
                            BufferReadEnd& end,
                            std::string* probedKeyId = nullptr);
    // In a bound file: the start of the first record at or after `from` that
    // authenticates at its place, which only a record the writer put there does; false
    // when none follows. How the reader finds the records after a damaged one.
    bool FindNextRecord(const std::string& path, const BufferFileLayout& layout, int64_t from, int64_t& found);
    // Rewrites the record header at `pos`; false when it could not be written.
    bool WriteBackMeta(int64_t pos, const char* data, size_t length, const std::string& path);

    // Sender operations.
    // One pass of the sender: every ready file, oldest of the newest buffer_file_num
    // first.
    void SendBufferFiles();
    // Resends the unhandled records of a file that are due and deletes it once none is
    // left; a file with records for destinations not configured yet, or waiting for
    // their next attempt, is kept (the former warned and alarmed).
    //
    // A damaged record of a bound file costs that record only: the reader goes on at
    // the next record that authenticates at its place. When the file goes, one alarm
    // counts the records lost: those given up, those that could not be read (the
    // closing record's count less the records found, or, without an authentic closing
    // record, the damaged stretches), and those whose handled mark is set though the
    // ledger does not name them (removed without being sent). A bound file of which no
    // record authenticates is kept: its header is damaged, or it was not written under
    // the key its header names.
    //
    // A record whose resend fails with a class that is retried (quota, network, server,
    // unauthorized) does not hold the others: it waits on its own while the sender goes
    // on with the next records and files. Its n-th failure in a row makes it wait
    // min(base * 2^(n-1), max(base, 60 s)) from then, base by class:
    // quota_exceed_wait_interval seconds, send_retry_sleep_interval microseconds for
    // network and server errors, unauthorized_wait_interval seconds (at least 1 ms
    // each). A pass skips records not due yet; the next pass comes when the first is
    // due, or after buffer_check_period.
    // A record still failing discard_send_fail_interval seconds after its first attempt
    // of this run is given up.
    void SendEncryptionBuffer(const std::string& path, const BufferFileLayout& layout);
    // When the first record waiting for its next attempt is due; nullopt when none is.
    std::optional<std::chrono::system_clock::time_point> NextRetryTime() const;
    ZAQResponse SendBufferFileData(const zaq_logs::FerrowBufferMeta& meta, const std::string& data, std::string& host);

    // Turns the deciphered payload of a record whose meta is only a project name into
    // the LZ4 log group it sends (completing the meta); others stay as they are. False
    // when it cannot.
    bool DecodePayload(const std::string& path,
                       const EncryptionStateMeta& meta,
                       zaq_logs::FerrowBufferMeta& bufferMeta,
                       std::string& data);
    // Between the files of earlier runs and the one being written.
    void SetBufferDivideTime(int64_t seconds) { mBufferDivideTime.store(seconds); }
    // How long the idle writer sleeps, unless an item or Stop comes: until its file's
    // name is due to change, or write_secondary_wait_timeout when that is past.
    std::chrono::milliseconds WriterIdleWait() const;
    size_t QueueSize() const;

private:
    enum class RecordOutcome { Sent, Discarded, Retry, Stopped };

    // A record whose resend failed, waiting for its next attempt.
    struct RecordRetry {
        std::chrono::system_clock::time_point firstAttempt;
        std::chrono::system_clock::time_point due;
        uint32_t failures = 0;
    };
    // What the sender keeps of a file across its passes of this run.
    struct FileSendState {
        // The file id the state belongs to: another file under the name starts anew.
        std::string fileId;
        // Records waiting for their next attempt, by offset.
        std::map<int64_t, RecordRetry> retries;
        // Records given up in earlier passes, counted when the file goes.
        int64_t discarded = 0;
        // Why the file is kept without being read (key not configured, not under its
        // name); reported once.
        std::string keptReason;
        bool cutReported = false;
        bool resetReported = false;
        bool reroutedReported = false;
        // Starts of the damaged stretches and of the records whose mark the ledger does
        // not back, counted once per run.
        std::set<int64_t> damaged;
        std::set<int64_t> removed;
    };

    void BufferWriterThread();
    void BufferSenderThread();
    void ReportExitDiscards(uint64_t items, uint64_t bytes);
    // An item taken and not written: to the give-back, else counted as dropped. Then no
    // longer busy.
    void HandBack(std::unique_ptr<SenderQueueItem>&& item);
    // The first write that failed at exit: nothing more is handed to the buffer.
    void MarkUnusable();
    // Where a record goes: its own endpoint while a configured flusher names it (for a
    // record whose label is not authenticated, its project on that endpoint); else the
    // one endpoint that the configured flushers name for its project, which `meta`
    // then carries, and `rerouted` tells. False: no destination is configured (or its
    // project is named on several other endpoints), the record waits.
    bool ResolveDestination(zaq_logs::FerrowBufferMeta& meta, bool authenticated, bool& rerouted) const;
    bool HasConfiguredDestination() const;
    RecordOutcome SendRecord(const zaq_logs::FerrowBufferMeta& meta, const std::string& data, RecordRetry& retry);
    // For a version-2 file that names no key: the id of a configured key that opens one
    // of its records, into `layout`. False when records were tried and none opened.
    bool FindFileKey(const std::string& path, BufferFileLayout& layout);
    // Keeps the file unread for the rest of the run, with one warning and one alarm.
    void KeepUnread(const std::string& path, AlarmType alarmType, const std::string& reason);
    FileSendState& SendState(const std::string& path, const BufferFileLayout& layout);
    BufferSentLedger& Ledger();
    // Names a finished record of a bound file in the ledger; false when the ledger
    // could not be written (alarmed), and the record's mark is then all that says so.
    bool LedgerRecord(const BufferFileLayout& layout, int64_t begin, int64_t end, uint32_t time);
    // Appends to `out` the closing record of the file being written, as it goes at
    // `offset`, after mWriterRecords records; false when it cannot be built.
    bool BuildClosingRecord(int64_t offset, std::string& out);
    BufferFileLayout WriterLayout() const;
    std::chrono::system_clock::duration NextPassWait() const;
    bool IsSenderRunning();
    bool IsExiting() const { return mIsExiting && mIsExiting(); }
    int64_t NowSeconds() const;
    const FileEncryption* Encryption() const;
    int32_t ByteRateLimit() const;

    WallClock mClock;
    Sleeper mSleeper;
    BufferFileIo* mIo;
    const FileEncryption* mEncryption;
    int32_t mByteRateLimit;
    std::string mConfiguredPath;
    PipelineServices& mServices;
    std::function<bool()> mIsExiting;
    std::function<void(std::unique_ptr<SenderQueueItem>&&)> mGiveBack;
    bool mDisabled = false;
    // No buffer file can be written: found at Init or by a write that failed at exit.
    std::atomic<bool> mUnusable{false};
    // Items taken and neither written nor handed back yet, and their raw bytes.
    std::atomic<uint64_t> mBusyItems{0};
    std::atomic<uint64_t> mBusyBytes{0};
    bool mInited = false;
    // Stop's thread only.
    bool mStopped = false;

    mutable std::mutex mQueueMux;
    std::condition_variable mQueueCV;
    std::deque<std::unique_ptr<SenderQueueItem>> mQueue;
    // Items dropped (written nowhere and not handed back), not reported yet; both
    // counted under mQueueMux.
    std::atomic<uint64_t> mDroppedItems{0};
    std::atomic<uint64_t> mDroppedBytes{0};
    // Set by Stop once it has counted what is left: later pushes are refused. Guarded
    // by mQueueMux.
    bool mHandOffClosed = false;
    std::future<void> mBufferWriterThreadRes;
    std::atomic<bool> mStopFlag{false};

    std::future<void> mBufferSenderThreadRes;
    std::mutex mBufferSenderThreadMux;
    std::atomic<bool> mIsSendBufferThreadRunning{true};
    std::condition_variable mStopCV;
    // A destination was added: the sender makes a pass without waiting its period.
    bool mPassDue = false;

    mutable std::mutex mDestinationMux;
    std::set<std::pair<std::string, std::string>> mConfiguredDestinations;
    std::atomic<bool> mNoKeyWarned{false};

    mutable std::mutex mBufferFileMux;
    std::string mBufferFilePath;
    std::string mBufferFileName;
    std::atomic<int64_t> mBufferDivideTime{0};
    // The first second this run names a file of its own (0 before Init).
    std::atomic<int64_t> mFirstOwnSecond{0};
    int64_t mCheckPeriod = 0;

    // Sender thread only.
    int64_t mSendLastTime = 0;
    int64_t mSendLastByte = 0;
    std::map<std::string, FileSendState> mFileStates;
    std::unique_ptr<BufferSentLedger> mLedger;
    // False once the ledger could not be read or written in this run: a mark it does
    // not name may then be one of ours.
    bool mLedgerComplete = true;
    // When a refused key was last warned about (seconds).
    int64_t mLastKeyRefusalWarn = 0;
    // Writer thread only: the record being built, what it authenticates, the name, id
    // and creation time of the file this writer began last, its count of data records
    // and where its closing record begins.
    std::string mRecordScratch;
    std::string mAssociatedScratch;
    std::string mWriterFileName;
    std::string mWriterFileId;
    int64_t mWriterFileTime = 0;
    int64_t mWriterRecords = 0;
    int64_t mWriterClosingOffset = 0;
    // The size the file has after this writer's last write to it.
    int64_t mWriterFileEnd = 0;
};

} // namespace ferrow
