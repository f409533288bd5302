/*
 * Keeps log data that could not be sent in encrypted files and sends it again later.
 * PushToDiskBuffer queues a copy of an item; the writer thread drains the queue and appends each
 * item as a record to the current file. The sender thread lists the files named before
 * mBufferDivideTime, reads them record by record, posts each, notes it in the ledger, marks it
 * handled in place and deletes a file once nothing in it waits. Init starts both threads once;
 * Stop ends the writer first, so that queued items still reach the disk, and hands back what is
 * left.
 */
#include "plugin/flusher/zaq/DiskBufferWriter.h"

#include <fcntl.h>
#include <gflags/gflags.h>
#include <google/protobuf/unknown_field_set.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "collection_pipeline/limiter/RateLimiter.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/serializer/ZAQSerializer.h"
#include "common/FileEncryption.h"
#include "common/FileSystemUtil.h"
#include "common/HashKeyUtil.h"
#include "common/StringTools.h"
#include "common/ThreadName.h"
#include "common/compression/LZ4Compressor.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "plugin/flusher/zaq/BufferFileIo.h"
#include "plugin/flusher/zaq/BufferSentLedger.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/ProfileDataClassifier.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "plugin/flusher/zaq/ZAQConstants.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
#include "protobuf/zaq/BufferMeta.h"
#include "protobuf/zaq/ferrow_buffer_meta.pb.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "runner/SendGiveUp.h"

// The writer names a new file once the current name is older than this. The sender takes a file
// only after a newer one is named, so a larger value also delays the resend.
DEFINE_int32(buffer_file_alive_interval, 300, "the max alive time of a bufferfile, 5 minutes");
// Used both for records and for ledger entries. The ledger must not forget a record sooner than
// the record itself expires, so the two should keep sharing one value.
DEFINE_int32(log_expire_time, 86400, "log expire time");
// How long the idle writer waits before it tries again to name a new file, when the current name
// is overdue.
DEFINE_int32(write_secondary_wait_timeout, 2, "interval of dump seconary buffer from memory to file, seconds");
DEFINE_int32(quota_exceed_wait_interval, 5, "when daemon buffer thread get quotaExceed error, sleep 5 seconds");
// The number of queued items from which PushToDiskBuffer waits for the writer; it does not hold
// while the agent exits.
DEFINE_int32(secondary_buffer_count_limit, 20, "data ready for write buffer file");
DEFINE_int32(send_retry_sleep_interval, 50000, "sleep microseconds when sync send fail, 50ms");
// The longest pause between two passes of the sender; a retry that falls due or a new destination
// shortens it.
DEFINE_int32(buffer_check_period, 60, "check ferrow local storage buffer period");
DEFINE_int32(unauthorized_wait_interval, 1, "");
DEFINE_int32(send_retrytimes, 3, "how many times should retry if PostLogStoreLogs operation fail");

namespace ferrow {

namespace {

constexpr std::chrono::milliseconds kPushRetryInterval{50};
constexpr std::chrono::milliseconds kOpenRetryInterval{5};
constexpr int kOpenAttempts = 3;
constexpr std::chrono::seconds kWriterStopTimeout{60};
constexpr std::chrono::seconds kSenderStopTimeout{20};
// The wait of a record after a failed resend doubles per failure up to this.
constexpr std::chrono::seconds kMaxBackoff{60};
// The least wait before a retry. A flag set to 0 would give a base of 0, which doubling leaves at
// 0, and the sender would then go round without any pause.
constexpr std::chrono::milliseconds kMinBackoff{1};
// An upper limit for the meta length a header may claim, applied before memory is reserved for it.
constexpr int64_t kMaxMetaLength = 64 * 1024;
// Header fields of the bound layouts besides the key version.
const std::string kLayoutField = "layout";
const std::string kFileIdField = "file_id";
const std::string kCreatedField = "time";
const std::string kKeyIdField = "key_id";
// The file id has this one length in all bound files, so in the authenticated data the fields
// after it begin at a fixed place.
constexpr size_t kFileIdLength = 32;
// The payload of a closing record: the file's count of data records.
constexpr int32_t kClosingPayloadSize = 8;
// All closing records have this length. The writer relies on it when it puts one back after a
// failed write, and the sender when it tells a damaged closing record from damaged data.
constexpr int64_t kClosingRecordLength
    = static_cast<int64_t>(EncryptionStateMeta::kSize) + kClosingPayloadSize + FileEncryption::kAesGcmOverhead;

// Writes the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
// GetLe32 is its inverse.
void PutLe32(char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xffu);
    }
}

uint32_t GetLe32(const char* in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // The step through unsigned char keeps a byte such as 0xff from being sign-extended over
        // the higher ones.
        value |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    return value;
}

void AppendLe64(std::string& out, int64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xffu);
    }
    out.append(bytes, sizeof(bytes));
}

// What a record of a bound file authenticates besides its payload: the file's id (and,
// in the sealed layout, its creation time), the record's offset in it, its header
// without the handled mark (the only bytes rewritten in place) and its meta. The id
// has a fixed length and the header gives the meta's, so no two records' data can read
// the same.
void BuildRecordAssociatedData(const BufferFileLayout& layout,
                               int64_t offset,
                               const char* head,
                               const char* meta,
                               size_t metaLength,
                               std::string& out) {
    out.assign(layout.fileId);
    if (layout.Sealed()) {
        AppendLe64(out, layout.created);
    }
    AppendLe64(out, offset);
    // Encode puts the handled mark in bytes 16 to 19, the gap between these two slices. A change
    // of the header's field order has to change both places, or marking a record would break its
    // authentication.
    out.append(head, 16);
    out.append(head + 20, EncryptionStateMeta::kSize - 20);
    out.append(meta, metaLength);
}

bool IsHexText(const std::string& text, size_t length) {
    return text.size() == length
        && std::all_of(text.begin(), text.end(), [](char c) { return HexDigitValue(c) >= 0; });
}

// A decimal number that is all of `text`, with an optional "+".
template <typename T>
bool ParseDecimal(std::string_view text, T& value) {
    // from_chars reads no leading "+", so it is taken off here. Text after the number is refused,
    // but `value` may have been set by then: "12x" returns false and leaves 12.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

// The creation time in a buffer file's name (the path's last part).
bool NameTime(const std::string& path, int64_t& time) {
    const size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string prefix = GetSendBufferFileNamePrefix();
    // A name that is the bare prefix, or has a suffix after the digits, yields no time, because
    // ParseDecimal takes neither empty nor partial text.
    return name.compare(0, prefix.size(), prefix) == 0 && ParseDecimal(name.substr(prefix.size()), time);
}

std::string ErrnoText(int err) {
    return std::strerror(err);
}

// Largest plain payload the writer accepts; a stored one above the same bound plus
// the cipher's overhead cannot come from this agent.
int64_t MaxPlainPayload() {
    // A negative flag counts as 0, and the product is made in 64 bits so that a large flag cannot
    // overflow.
    return 2 * static_cast<int64_t>(std::max(FLAGS_max_send_log_group_size, 0));
}

bool PayloadFitsKeyVersion(int64_t plain, int64_t stored, int32_t keyVersion) {
    if (keyVersion == FileEncryption::kAesGcmKeyVersion) {
        // AES-GCM adds a fixed number of bytes, so the two lengths must match exactly. For the XOR
        // version a range is accepted: 100 plain bytes may be stored as 128, and 64 as 96 when a
        // whole block is added.
        return stored == plain + FileEncryption::kAesGcmOverhead;
    }
    // Repeating-key XOR pads to whole key blocks of 32 bytes.
    return keyVersion == FileEncryption::kXorKeyVersion && plain <= stored && stored - plain <= 32;
}

// Whether a record header can be one the writer put at `pos` of a file of `size` bytes
// of `layout`; its lengths are checked before anything is allocated for them.
bool PlausibleRecordHeader(const EncryptionStateMeta& meta, const BufferFileLayout& layout, int64_t pos, int64_t size) {
    // The lengths are widened to 64 bits first, so that adding them to `pos` cannot overflow when
    // a damaged header holds values near the 32-bit limit. Negative ones are refused below.
    const int64_t metaLength = meta.MetaLength();
    const int64_t stored = meta.mEncryptionSize;
    const int64_t plain = meta.mLogDataSize;
    // Only a sealed file has record kinds; its closing record has no meta and a count.
    const bool closing = layout.Sealed() && meta.mKind == EncryptionStateMeta::kClosing;
    const bool kindValid = !layout.Sealed() || meta.mKind == EncryptionStateMeta::kData
        || (closing && metaLength == 0 && plain == kClosingPayloadSize);
    return kindValid && plain >= 0 && stored >= 0 && meta.mEncodedInfoSize >= 0 && metaLength <= kMaxMetaLength
        && stored <= MaxPlainPayload() + FileEncryption::kAesGcmOverhead
        && PayloadFitsKeyVersion(plain, stored, layout.keyVersion)
        && pos + static_cast<int64_t>(EncryptionStateMeta::kSize) + metaLength + stored <= size;
}

// The buffer directory decides where signed requests go: only the agent's own user
// may be able to put files into it.
bool IsSafeBufferDir(const std::string& dir, std::string& why) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        why = ErrnoText(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "not a directory";
        return false;
    }
    // stat follows a link, so it is the target whose owner and mode count. A directory of mode
    // 0755 passes, one of mode 0775 does not.
    if (st.st_uid != ::geteuid()) {
        why = "not owned by the agent's user";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "writable by group or others";
        return false;
    }
    return true;
}

bool MakeBufferDir(const std::string& dir, std::string& why) {
    std::string path = dir;
    // Trailing slashes go first, or the last part would be empty: "/a/b/" becomes "/a/b", whose
    // parent "/a" is made by Mkdirs.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !Mkdirs(path.substr(0, slash))) {
        why = ErrnoText(errno);
        return false;
    }
    // Only the last directory gets mode 0700 here. One that exists already is no error; the
    // callers check its owner and mode afterwards with IsSafeBufferDir.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = ErrnoText(errno);
        return false;
    }
    return true;
}

// Only a missing directory within the agent's own is made again; one of the operator's
// choice elsewhere is not.
bool IsWithinAgentBufferDir(const std::string& dir) {
    // The closing slash keeps a neighbour with a longer name out: "/x/buffer2/" does not begin
    // with "/x/buffer/". `dir` ends in a slash as well, so the default directory itself matches.
    std::string defaultDir = GetAgentSendBufferDir();
    if (defaultDir.empty() || defaultDir.back() != '/') {
        defaultDir += "/";
    }
    return dir.rfind(defaultDir, 0) == 0;
}

// Reads a whole range, going on after short reads; the bytes read.
int64_t ReadFully(BufferFileIo& io, int fd, char* data, size_t size, int64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = io.PRead(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            // Gives -1 only when nothing was read. An error after some bytes returns their count,
            // which the callers see as too short: 100 of 300 bytes followed by an error gives 100.
            return done == 0 ? -1 : static_cast<int64_t>(done);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

bool HasUnknownField(const zaq_logs::FerrowBufferMeta& meta, int number) {
    // Where the schema's enum is closed, as in proto2, protobuf puts a value it does not know
    // among the unknown fields and the field itself reads as its default. SendRecord uses this to
    // notice a telemetry type newer than this agent.
    const auto& unknown = meta.GetReflection()->GetUnknownFields(meta);
    for (int i = 0; i < unknown.field_count(); ++i) {
        if (unknown.field(i).number() == number) {
            return true;
        }
    }
    return false;
}

// The path an APM record of the type is written to; empty for the other types.
const std::string& ApmPath(zaq_logs::ZaqTelemetryType type) {
    // The function returns a reference, so the empty answer needs storage that outlives the call.
    static const std::string kNone;
    switch (type) {
        case zaq_logs::ZAQ_TELEMETRY_TYPE_APM_METRICS:
            return APM_METRICS_PATH;
        case zaq_logs::ZAQ_TELEMETRY_TYPE_APM_TRACES:
            return APM_TRACES_PATH;
        case zaq_logs::ZAQ_TELEMETRY_TYPE_APM_AGENTINFOS:
            return APM_AGENTINFOS_PATH;
        default:
            return kNone;
    }
}

// What a record names ends up in a signed request's host and path: names the service
// allows, and an APM record's path only the one of its type.
bool IsValidDestination(const zaq_logs::FerrowBufferMeta& meta) {
    // APM types are those from APM_METRICS upwards, and they alone may come without a logstore.
    // For the other types ApmPath is empty, so a record of theirs that names any subpath is
    // refused.
    const bool apm = meta.telemetrytype() >= zaq_logs::ZAQ_TELEMETRY_TYPE_APM_METRICS;
    return IsValidProjectName(meta.project()) && IsValidEndpointName(meta.endpoint())
        && ((apm && meta.logstore().empty()) || IsValidLogstoreName(meta.logstore()))
        && meta.subpath() == ApmPath(meta.telemetrytype());
}

} // namespace

std::string ZaqCompressTypeToString(zaq_logs::ZaqCompressType type) {
    switch (type) {
        case zaq_logs::ZAQ_CMP_NONE:
            return "";
        case zaq_logs::ZAQ_CMP_ZSTD:
            return "zstd";
        default:
            return "lz4";
    }
}

void EncryptionStateMeta::Encode(char* out) const {
    // Six 32-bit fields at offsets 0 to 20, 24 bytes in all. BuildRecordAssociatedData cuts this
    // layout by offset, and files on disk hold it, so fields cannot be moved.
    PutLe32(out, static_cast<uint32_t>(mLogDataSize));
    PutLe32(out + 4, static_cast<uint32_t>(mEncryptionSize));
    PutLe32(out + 8, static_cast<uint32_t>(mEncodedInfoSize));
    PutLe32(out + 12, mTimeStamp);
    PutLe32(out + 16, static_cast<uint32_t>(mHandled));
    PutLe32(out + 20, static_cast<uint32_t>(mKind));
}

EncryptionStateMeta EncryptionStateMeta::Decode(const char* in) {
    EncryptionStateMeta meta;
    // The lengths come out signed and may be negative in a damaged header; PlausibleRecordHeader
    // has to see them before they are used as sizes.
    meta.mLogDataSize = static_cast<int32_t>(GetLe32(in));
    meta.mEncryptionSize = static_cast<int32_t>(GetLe32(in + 4));
    meta.mEncodedInfoSize = static_cast<int32_t>(GetLe32(in + 8));
    meta.mTimeStamp = GetLe32(in + 12);
    meta.mHandled = static_cast<int32_t>(GetLe32(in + 16));
    meta.mKind = static_cast<int32_t>(GetLe32(in + 20));
    return meta;
}

DiskBufferWriter* DiskBufferWriter::GetInstance() {
    // Never destroyed: a thread that Stop gave up on must not hold up the process's exit.
    static auto* sInstance = new DiskBufferWriter();
    return sInstance;
}

DiskBufferWriter::DiskBufferWriter() : DiskBufferWriter(Options()) {}

DiskBufferWriter::DiskBufferWriter(Options options)
    : mClock(OrSystemClock(std::move(options.clock))),
      mSleeper(std::move(options.sleeper)),
      mIo(options.io != nullptr ? options.io : BufferFileIo::System()),
      mEncryption(options.encryption),
      mByteRateLimit(options.byteRateLimit),
      mConfiguredPath(std::move(options.bufferFilePath)),
      mServices(options.services != nullptr ? *options.services : PipelineServices::Agent()) {}

DiskBufferWriter::~DiskBufferWriter() {
    // Stop waits only for a limited time, but both threads use this object, so the destructor then
    // waits for as long as they take. A future that Stop has already collected is no longer valid
    // and is passed over.
    if (mBufferWriterThreadRes.valid() || mBufferSenderThreadRes.valid()) {
        Stop();
        if (mBufferWriterThreadRes.valid()) {
            mBufferWriterThreadRes.wait();
        }
        if (mBufferSenderThreadRes.valid()) {
            mBufferSenderThreadRes.wait();
        }
    }
}

const FileEncryption* DiskBufferWriter::Encryption() const {
    return mEncryption != nullptr ? mEncryption : FileEncryption::GetInstance();
}

int64_t DiskBufferWriter::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count();
}

int32_t DiskBufferWriter::ByteRateLimit() const {
    // Zero takes the configured rate. A negative value is passed on and turns the limit off, since
    // SendBufferFileData limits only above 0.
    return mByteRateLimit != 0 ? mByteRateLimit : AppConfig::GetInstance()->GetBytePerSec();
}

void DiskBufferWriter::Init() {
    if (mInited) {
        return;
    }
    mInited = true;
    // Without a usable key nothing is taken from the queues, but the threads below start all the
    // same: files of earlier runs may still be sent if a key for reading them is configured.
    mDisabled = Encryption()->GetDefaultKeyVersion() <= 0;
    // Without a key (the agent's default) the first log-service flusher says so: an
    // agent without one has no use for the buffer.
    if (mDisabled && !FLAGS_file_encryption_key.empty()) {
        LOG_WARNING(sLogger,
                    ("disk buffer disabled: file_encryption_key is invalid",
                     "data that cannot be sent is not kept on disk"));
        AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                               "disk buffer disabled: file_encryption_key is invalid");
    }
    // Files named up to this second are the earlier runs' to resend, so a restart within
    // the second of the last exit still resends that exit's file; this run names its own
    // from the next second on.
    mFirstOwnSecond.store(NowSeconds() + 1);
    // With the clock at 1000 the divide is 1001: LoadFileToSend takes a file named 1000, being
    // below 1001, while this run's first file, named 1001, waits until the divide moves on.
    mBufferDivideTime.store(mFirstOwnSecond.load());
    mCheckPeriod = FLAGS_buffer_check_period;
    std::string path = mConfiguredPath.empty() ? AppConfig::GetInstance()->GetBufferFilePath() : mConfiguredPath;
    // Like the checkpoint file, a relative directory lies beside the executable, never
    // wherever the agent happened to be started.
    if (!path.empty() && path.front() != '/') {
        path = AbsolutePath(path, GetProcessExecutionDir());
    }
    SetBufferFilePath(path);
    if (!mDisabled) {
        // Found now, not first at the stop that needs it.
        std::string why;
        // Tries a real write. On failure the pushes answer NOT_TAKEN from the start, while the
        // sender still makes its own attempts to list the directory.
        if (!CheckBufferDirectory(why)) {
            mUnusable.store(true);
            const std::string dir = GetBufferFilePath();
            LOG_ERROR(sLogger,
                      ("disk buffer directory cannot be used", dir)("reason", why)(
                          "at stop", "queued data is sent within the exit time-out instead"));
            AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                                   "disk buffer directory cannot be used: " + dir + ", reason: " + why
                                                       + "; at stop queued data is sent instead of buffered");
        }
    }
    mStopFlag.store(false, std::memory_order_release);
    {
        // The first pass comes at once and covers what was named before.
        std::lock_guard<std::mutex> lock(mBufferSenderThreadMux);
        mPassDue = false;
    }
    // Set before the thread starts, because the sender's loop ends as soon as it finds this false.
    mIsSendBufferThreadRunning.store(true);
    mBufferSenderThreadRes = std::async(std::launch::async, &DiskBufferWriter::BufferSenderThread, this);
    mBufferWriterThreadRes = std::async(std::launch::async, &DiskBufferWriter::BufferWriterThread, this);
}

void DiskBufferWriter::ReportDiscards() {
    uint64_t items = 0;
    uint64_t bytes = 0;
    {
        // A push counts both under the lock: the report gets both of every item.
        std::lock_guard<std::mutex> lock(mQueueMux);
        // Exchanging with 0 makes each loss count in one report, even if this is called again or
        // Stop reports later.
        items = mDroppedItems.exchange(0);
        bytes = mDroppedBytes.exchange(0);
    }
    ReportExitDiscards(items, bytes);
}

void DiskBufferWriter::ReportExitDiscards(uint64_t items, uint64_t bytes) {
    if (items == 0) {
        return;
    }
    const std::string message = "disk buffer discards data at exit: " + std::to_string(items) + " items, "
        + std::to_string(bytes) + " raw bytes";
    LOG_ERROR(sLogger, ("disk buffer discards data at exit, items", items)("raw bytes", bytes));
    AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM, message);
}

void DiskBufferWriter::Stop() {
    // The sending road stops the buffer, and the flusher's shared clean-up again.
    if (mStopped) {
        return;
    }
    mStopped = true;
    mStopFlag.store(true, std::memory_order_release);
    {
        // The empty lock matters: without it the writer could test its condition, miss the flag,
        // and go to sleep just after the notification below. Taking the mutex once makes sure it
        // is either before its test or already waiting.
        std::lock_guard<std::mutex> lock(mQueueMux);
    }
    mQueueCV.notify_all();
    {
        std::lock_guard<std::mutex> lock(mBufferSenderThreadMux);
        mIsSendBufferThreadRunning.store(false);
    }
    mStopCV.notify_all();
    if (mBufferWriterThreadRes.valid()) {
        // The writer returns only once its queue is empty, so this wait covers the writing of what
        // is queued. After the time-out it may still be running, and the code below must not
        // assume otherwise.
        if (mBufferWriterThreadRes.wait_for(kWriterStopTimeout) == std::future_status::ready) {
            mBufferWriterThreadRes.get();
            LOG_INFO(sLogger, ("disk buffer writer", "stopped successfully"));
        } else {
            LOG_WARNING(sLogger, ("disk buffer writer", "forced to stopped"));
        }
    }
    std::deque<std::unique_ptr<SenderQueueItem>> left;
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        // From here on a push is refused: nothing would write it, nor count it below.
        mHandOffClosed = true;
        left.swap(mQueue);
    }
    // Done outside the lock, since HandBack may take mQueueMux itself and the mutex is not
    // recursive.
    for (auto& item : left) {
        HandBack(std::move(item));
    }
    uint64_t items = 0;
    uint64_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        items = mDroppedItems.exchange(0);
        bytes = mDroppedBytes.exchange(0);
    }
    // A writer that did not end in time still holds what it took.
    ReportExitDiscards(items + mBusyItems.load(), bytes + mBusyBytes.load());
    // Comes last, so that a slow sender does not shorten the writer's time. The cleared running
    // flag also lets a post under way give up, through the abort function in SendBufferFileData.
    if (mBufferSenderThreadRes.valid()) {
        if (mBufferSenderThreadRes.wait_for(kSenderStopTimeout) == std::future_status::ready) {
            mBufferSenderThreadRes.get();
            LOG_INFO(sLogger, ("disk buffer sender", "stopped successfully"));
        } else {
            LOG_WARNING(sLogger, ("disk buffer sender", "forced to stopped"));
        }
    }
}

void DiskBufferWriter::AddConfiguredDestination(const std::string& project, const std::string& endpoint) {
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(mDestinationMux);
        added = mConfiguredDestinations.emplace(project, endpoint).second;
    }
    // Destinations form a set: a second flusher with the same project and endpoint does not start
    // another pass.
    if (!added) {
        return;
    }
    // Nothing to alarm about until data is lost at exit; said once, at the first flusher.
    if (FLAGS_file_encryption_key.empty() && Encryption()->GetDefaultKeyVersion() <= 0
        && !mNoKeyWarned.exchange(true)) {
        LOG_WARNING(sLogger,
                    ("disk buffer disabled: no file_encryption_key",
                     "data that cannot be sent is not kept on disk; set file_encryption_key to keep it"));
    }
    {
        std::lock_guard<std::mutex> lock(mBufferSenderThreadMux);
        // Set under the sender's mutex, so a call that comes in the middle of a pass is not lost:
        // the sender finds the flag when it next waits and goes round at once.
        mPassDue = true;
    }
    mStopCV.notify_all();
}

bool DiskBufferWriter::ResolveDestination(zaq_logs::FerrowBufferMeta& meta, bool authenticated, bool& rerouted) const {
    rerouted = false;
    std::lock_guard<std::mutex> lock(mDestinationMux);
    // An exact project and endpoint pair is accepted for any record. An authenticated record is
    // accepted for its endpoint alone, because its project cannot have been changed since it was
    // written; an older one needs its project configured.
    if (mConfiguredDestinations.count({meta.project(), meta.endpoint()}) != 0
        || (authenticated
            && std::any_of(mConfiguredDestinations.begin(),
                           mConfiguredDestinations.end(),
                           [&meta](const auto& destination) { return destination.second == meta.endpoint(); }))) {
        return true;
    }
    // The endpoint it was written for is no longer configured (mended, or moved): its
    // project is its destination, on the endpoint the configuration names for it now.
    const std::string* only = nullptr;
    // The set is sorted by project and then endpoint, so the pair with an empty endpoint comes
    // before all those of the project. With p configured on e1 alone the record goes to e1; with
    // e1 and e2 the choice would be a guess, and the record waits.
    for (auto it = mConfiguredDestinations.lower_bound({meta.project(), std::string()});
         it != mConfiguredDestinations.end() && it->first == meta.project();
         ++it) {
        if (only != nullptr) {
            return false;
        }
        only = &it->second;
    }
    if (only == nullptr) {
        return false;
    }
    meta.set_endpoint(*only);
    rerouted = true;
    return true;
}

bool DiskBufferWriter::HasConfiguredDestination() const {
    std::lock_guard<std::mutex> lock(mDestinationMux);
    return !mConfiguredDestinations.empty();
}

size_t DiskBufferWriter::QueueSize() const {
    std::lock_guard<std::mutex> lock(mQueueMux);
    return mQueue.size();
}

DiskBufferHandOff DiskBufferWriter::PushToDiskBuffer(SenderQueueItem* item, uint32_t retryTimes) {
    auto* zaqItem = static_cast<ZAQSenderQueueItem*>(item);
    bool admitted = false;
    // Counting starts at 1: with retryTimes 4 the queue is looked at three times, with a pause of
    // 50 ms after each failed look. With 0 or 1 there is no look, and the item is reported as
    // discarded.
    for (uint32_t attempt = 1; attempt < retryTimes; ++attempt) {
        if (IsExiting()) {
            // At exit the limit is waived: nobody would offer the item again later, so a longer
            // queue is preferred to a loss.
            admitted = true;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mQueueMux);
            // The limit is approximate. The lock is released between this look and the push below,
            // so several threads may be admitted on the last free place.
            if (mQueue.size() < static_cast<size_t>(std::max(FLAGS_secondary_buffer_count_limit, 0))) {
                admitted = true;
                break;
            }
        }
        if (mSleeper) {
            mSleeper(kPushRetryInterval);
        } else {
            RealSleep(kPushRetryInterval);
        }
    }
    if (!admitted) {
        // Reported here with the item's own labels, and the return value REPORTED tells the caller
        // so.
        LOG_WARNING(sLogger,
                    ("failed to add sender queue item to disk buffer writer", "queue is full")("action", "discard data")(
                        "config-flusher-dst", mServices.QueueKeys().GetName(item->mQueueKey)));
        AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM,
                                               "failed to add sender queue item to disk buffer writer: queue is full\t"
                                               "action: discard data",
                                               zaqItem->mRegion,
                                               zaqItem->mProject,
                                               "",
                                               zaqItem->mLogstore);
        return DiskBufferHandOff::REPORTED;
    }
    if (zaqItem->mExactlyOnceCheckpoint != nullptr) {
        return DiskBufferHandOff::KEPT;
    }
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        // Stop has counted what it will ever count: the caller reports the rest.
        if (mHandOffClosed) {
            return DiskBufferHandOff::REFUSED;
        }
        // One too large for a record is not a fault of the disk, and taking it would
        // only hand it back, again at each hand-off: the caller sends it instead.
        if (mDisabled || mUnusable.load() || static_cast<int64_t>(item->mData.size()) > MaxPlainPayload()) {
            return DiskBufferHandOff::NOT_TAKEN;
        }
        // The queue owns a copy; the caller keeps its item and remains responsible for it.
        mQueue.push_back(item->Clone());
        // Counted under the queue lock, before the writer can see the item. Otherwise the writer
        // could finish first and take the unsigned counters below zero.
        mBusyItems.fetch_add(1);
        mBusyBytes.fetch_add(item->mRawSize);
    }
    mQueueCV.notify_all();
    return DiskBufferHandOff::KEPT;
}

void DiskBufferWriter::HandBack(std::unique_ptr<SenderQueueItem>&& item) {
    // Read before the item is moved away, as it is needed again for the counters at the end.
    const uint64_t rawSize = item->mRawSize;
    if (mGiveBack) {
        mGiveBack(std::move(item));
    } else {
        // With no one to give the item back to, it counts as lost. Both counters change under one
        // lock, so a report cannot pair the count of one moment with the bytes of another. Callers
        // must not hold mQueueMux here.
        std::lock_guard<std::mutex> lock(mQueueMux);
        mDroppedItems.fetch_add(1);
        mDroppedBytes.fetch_add(rawSize);
    }
    // After the give-back: whoever waits for the buffer to be idle finds the item queued.
    mBusyBytes.fetch_sub(rawSize);
    mBusyItems.fetch_sub(1);
}

void DiskBufferWriter::MarkUnusable() {
    // Only the first call reports. The flag then stays set: later pushes are answered NOT_TAKEN,
    // and the writer hands back what it still holds without trying the disk again.
    if (mUnusable.exchange(true)) {
        return;
    }
    const std::string dir = GetBufferFilePath();
    LOG_ERROR(sLogger,
              ("disk buffer cannot be written at exit", dir)("action",
                                                             "what it took and what comes is sent instead"));
    AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                           "disk buffer cannot be written at exit: " + dir
                                               + "; queued data is sent instead of buffered");
}

bool DiskBufferWriter::CheckBufferDirectory(std::string& why) {
    const std::string dir = GetBufferFilePath();
    if (!PathExists(dir)) {
        // A missing directory elsewhere may be a mount that is not there now; making it would put
        // the data on another disk than the one chosen.
        if (!IsWithinAgentBufferDir(dir)) {
            why = "does not exist";
            return false;
        }
        if (!MakeBufferDir(dir, why)) {
            return false;
        }
    }
    if (!IsSafeBufferDir(dir, why)) {
        return false;
    }
    // A full disk fails the write or the sync. Not a buffer file's name: neither the
    // listing nor the sender takes it.
    const std::string probe = dir + ".write_probe";
    const int fd = mIo->Open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = ErrnoText(errno);
        return false;
    }
    // One byte is enough to make the file system reserve space, which creating an empty file would
    // not show.
    const char byte = 0;
    bool written = mIo->Write(fd, &byte, 1) == 1;
    // With delayed allocation a full disk may show itself only at the sync.
    written = written && mIo->Fsync(fd) == 0;
    if (!written) {
        why = ErrnoText(errno);
    }
    mIo->Close(fd);
    ::unlink(probe.c_str());
    return written;
}

void DiskBufferWriter::BufferWriterThread() {
    SetThreadName("buffer_writer");
    LOG_INFO(sLogger, ("disk buffer writer", "started"));
    std::vector<std::unique_ptr<SenderQueueItem>> items;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mQueueMux);
            // The predicate is tested before the wait, so items queued while the last batch was
            // written are taken at once. The time-out exists for the renaming of the file, not for
            // items.
            mQueueCV.wait_for(lock, WriterIdleWait(), [&] {
                return !mQueue.empty() || mStopFlag.load(std::memory_order_acquire);
            });
            if (mQueue.empty()) {
                // Looked at only when the queue is empty, so that a stop does not end the thread
                // while items are still queued.
                if (mStopFlag.load(std::memory_order_acquire)) {
                    return;
                }
            } else {
                // The whole queue is taken in one go and the lock released before any disk work; a
                // slow disk therefore holds up the pushing threads only through the count limit.
                while (!mQueue.empty()) {
                    items.push_back(std::move(mQueue.front()));
                    mQueue.pop_front();
                }
            }
        }
        // Checked on idle rounds too, so that the last file is handed to the sender even when no
        // further item comes. A failure leaves the old name in use until the next round.
        if (NowSeconds() - mBufferDivideTime.load() > FLAGS_buffer_file_alive_interval) {
            CreateNewFile();
        }
        for (size_t i = 0; i < items.size(); ++i) {
            SenderQueueItem* item = items[i].get();
            // One too large for a record is not a fault of the disk: it is sent instead.
            const bool fits = static_cast<int64_t>(item->mData.size()) <= MaxPlainPayload();
            // Only the last item of the batch asks for a sync, and that one fsync covers the
            // earlier records of the same file. A file that became full in between was synced when
            // it was left.
            if (fits && !mUnusable.load() && SendToBufferFile(item, i + 1 == items.size())) {
                // Lowered only after the record is written, so the busy counters tell Stop what a
                // writer that did not end in time still holds.
                mBusyBytes.fetch_sub(item->mRawSize);
                mBusyItems.fetch_sub(1);
                continue;
            }
            if (fits && !mUnusable.load()) {
                // A directory gone read-only or a full disk fails every write alike.
                MarkUnusable();
            }
            HandBack(std::move(items[i]));
        }
        items.clear();
    }
}

std::chrono::milliseconds DiskBufferWriter::WriterIdleWait() const {
    // Items and Stop wake the writer; besides them only the file's next name is due,
    // and a name that could not be taken is tried again after the flag's wait.
    const auto retry = std::chrono::seconds(std::max(FLAGS_write_secondary_wait_timeout, 0));
    const auto due = std::chrono::system_clock::time_point(
        std::chrono::seconds(mBufferDivideTime.load() + FLAGS_buffer_file_alive_interval + 1));
    // The writer renames when now minus the divide exceeds the interval: with a divide of 1000 and
    // 300 s that is first true at 1301, hence the 1 above. Rounding up avoids waking a fraction
    // too early and finding nothing to do.
    const auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(due - mClock());
    return untilDue > std::chrono::milliseconds(0) ? untilDue : std::chrono::milliseconds(retry);
}

void DiskBufferWriter::SetBufferFilePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mBufferFileMux);
    mBufferFilePath = path.empty() ? GetAgentSendBufferDir() : path;
    // The other methods build paths by simply joining directory and name, and the ledger expects
    // the slash too.
    if (mBufferFilePath.empty() || mBufferFilePath.back() != '/') {
        mBufferFilePath += "/";
    }
    // The old name belongs to the old directory. With it empty, the next record makes
    // SendToBufferFile choose a new one.
    mBufferFileName.clear();
}

std::string DiskBufferWriter::GetBufferFilePath() const {
    std::lock_guard<std::mutex> lock(mBufferFileMux);
    return mBufferFilePath;
}

std::string DiskBufferWriter::GetBufferFileName() const {
    std::lock_guard<std::mutex> lock(mBufferFileMux);
    return mBufferFileName;
}

std::string DiskBufferWriter::GetEncryptionHeader(const std::string& fileId, int64_t created) const {
    // CheckBufferFileHeader demands these four fields of a sealed file and keeps one without them
    // unread, so a change here needs its counterpart there.
    return Encryption()->BuildHeader({{kLayoutField, std::to_string(BufferFileLayout::kSealedLayout)},
                                      {kFileIdField, fileId},
                                      {kCreatedField, std::to_string(created)},
                                      {kKeyIdField, Encryption()->GetDefaultKeyId()}});
}

bool DiskBufferWriter::LoadFileToSend(int64_t timeLine, std::vector<std::string>& files) {
    const std::string dir = GetBufferFilePath();
    // Returns false only when the directory cannot be listed; a directory without files gives true
    // and an empty list. Both threads depend on it, the sender for its passes and the writer
    // before it takes a new name.
    if (!PathExists(dir)) {
        if (!IsWithinAgentBufferDir(dir)) {
            LOG_WARNING(sLogger,
                        ("buffer file path not exist", dir)("ferrow will not recreate external path",
                                                            "local secondary does not work"));
            AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                                   "buffer file directory:" + dir + " not exist");
            return false;
        }
        std::string why;
        if (!MakeBufferDir(dir, why)) {
            LOG_ERROR(sLogger, ("failed to rebuild buffer file path", dir)("errorMessage", why));
            AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM, why);
            return false;
        }
        LOG_INFO(sLogger, ("rebuild buffer file path success", dir));
    }
    std::string why;
    if (!IsSafeBufferDir(dir, why)) {
        LOG_ERROR(sLogger, ("buffer file path refused", dir)("reason", why));
        AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                               "buffer file directory refused:" + dir + ", reason:" + why);
        return false;
    }
    DirReader reader(dir);
    if (!reader.Open()) {
        const std::string error = ErrnoText(errno);
        LOG_ERROR(sLogger, ("open dir error", dir)("reason", error));
        AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                               "open dir error,dir:" + dir + ",error:" + error);
        return false;
    }
    const std::string prefix = GetSendBufferFileNamePrefix();
    files.clear();
    while (true) {
        const DirReaderEntry entry = reader.ReadNext(false);
        if (entry.name.empty()) {
            break;
        }
        if (entry.name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        int64_t time = 0;
        // A file that has the prefix but no plain number after it is left alone: it is neither
        // sent nor counted towards the limit.
        if (!NameTime(entry.name, time)) {
            LOG_INFO(sLogger, ("can not get file time from file name", entry.name));
            continue;
        }
        // Strictly below: with the divide as `timeLine` this leaves out the file being written,
        // whose name carries the divide itself.
        if (time < timeLine) {
            files.push_back(entry.name);
        }
    }
    // Sorted as text, which is the order of time while the numbers have the same count of digits.
    // The count limit relies on the oldest coming first.
    std::sort(files.begin(), files.end());
    return true;
}

bool DiskBufferWriter::CreateNewFile() {
    // Only a name is chosen here; the file comes into being with its first record. Names never
    // fall below this run's first second, even if the clock is set back, so they stay apart from
    // what the sender took over at the start.
    int64_t now = std::max(NowSeconds(), mFirstOwnSecond.load());
    // Records are bound to the id of a file this writer began: a name an earlier run
    // took (the clock went back) is left to the sender, the next free second is taken.
    const std::string dir = GetBufferFilePath();
    const std::string prefix = GetSendBufferFileNamePrefix();
    while (PathExists(dir + prefix + std::to_string(now))) {
        ++now;
    }
    std::vector<std::string> files;
    if (!LoadFileToSend(now, files)) {
        return false;
    }
    const size_t limit = static_cast<size_t>(std::max(AppConfig::GetInstance()->GetNumOfBufferFile(), 0));
    // Written as a sum, because `files.size() - limit` would wrap for fewer files than the limit.
    // With 12 files and a limit of 10, the two oldest go.
    for (size_t i = 0; i + limit < files.size(); ++i) {
        const std::string path = dir + files[i];
        if (PathExists(path)) {
            ::unlink(path.c_str());
            LOG_ERROR(sLogger,
                      ("buffer file count exceed limit",
                       "file created earlier will be cleaned, and new file will create for new log data")("delete file",
                                                                                                           path));
            AlarmManager::GetInstance()->SendAlarm(DISCARD_SECONDARY_ALARM,
                                                   "buffer file count exceed, delete file: " + path);
        }
    }
    // Moving the divide is what releases the previous file to the sender, so the writer must not
    // append to that file after this.
    mBufferDivideTime.store(now);
    std::lock_guard<std::mutex> lock(mBufferFileMux);
    mBufferFileName = mBufferFilePath + prefix + std::to_string(now);
    return true;
}

// Appends one item as a record, opening and closing the file each time. The whole record is built
// in memory before the file is changed, so a failed encryption leaves the file as it was. A false
// return means the item is not in the file and still belongs to the caller.
bool DiskBufferWriter::SendToBufferFile(SenderQueueItem* item, bool sync) {
    auto* zaqItem = static_cast<ZAQSenderQueueItem*>(item);
    auto* flusher = static_cast<FlusherZAQ*>(item->mFlusher);
    const std::string& region = zaqItem->mRegion;
    const std::string& project = zaqItem->mProject;
    const std::string& logstore = zaqItem->mLogstore;
    if (static_cast<int64_t>(item->mData.size()) > MaxPlainPayload()) {
        LOG_ERROR(sLogger, ("buffer item too large, discard, project_name", project)("bytes", item->mData.size()));
        AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM,
                                               "buffer item too large, discard, bytes:"
                                                   + std::to_string(item->mData.size()),
                                               region,
                                               project,
                                               "",
                                               logstore);
        return false;
    }
    std::string path;
    int fd = -1;
    int64_t start = 0;
    // A file under the current name that this writer did not begin (someone else made
    // it since the name was chosen) gets the record under the next new name.
    for (int attempt = 0;; ++attempt) {
        // At most two rounds: a file that turns out not to be this writer's is left, and the item
        // gets one more try under a fresh name.
        path = GetBufferFileName();
        if (path.empty()) {
            CreateNewFile();
            path = GetBufferFileName();
            if (path.empty()) {
                return false;
            }
        }
        // With O_APPEND the write further down lands at the end that the truncation has just set,
        // with no seek. O_NOFOLLOW makes a link under that name an error.
        fd = mIo->Open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const std::string error = ErrnoText(errno);
            AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                                   "open file error:" + path + ",error:" + error,
                                                   region,
                                                   project,
                                                   "",
                                                   logstore);
            LOG_ERROR(sLogger, ("open buffer file error", path)("error", error));
            // Maybe the name cannot be created at all (a directory in the way): the next
            // record tries a new name.
            CreateNewFile();
            return false;
        }
        start = mIo->Size(fd);
        // The writer remembers name and length of what it wrote. Any other length means that its
        // offsets, its record count and the file id it would authenticate with no longer fit the
        // file.
        if (start > 0 && (path != mWriterFileName || start != mWriterFileEnd)) {
            // Begun or changed by someone else: its id is not one this writer chose.
            mIo->Close(fd);
            AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                                   "buffer file not begun by this writer:" + path,
                                                   region,
                                                   project,
                                                   "",
                                                   logstore);
            LOG_ERROR(sLogger, ("buffer file not begun by this writer, a new file is named", path));
            CreateNewFile();
            if (attempt == 0) {
                continue;
            }
            return false;
        }
        break;
    }
    if (start == 0) {
        // A fresh file gets a fresh random id, which is part of the authenticated data of all its
        // records; a record copied into another file therefore does not open there.
        mWriterFileName = path;
        mWriterFileId = CalculateUUIDWithoutDash();
        mWriterFileTime = 0;
        // Takes the time from the name, not from the clock, since CheckBufferFileHeader compares
        // the header's time with the name.
        NameTime(path, mWriterFileTime);
        mWriterRecords = 0;
        mWriterClosingOffset = 0;
        // Closed from the start: a file of no record is whole too.
        std::string header = GetEncryptionHeader(mWriterFileId, mWriterFileTime);
        const size_t headerLength = header.size();
        // BuildClosingRecord appends to `header`, so header and closing record go out in one
        // write. The closing record counts 0 records and is bound to the offset where the header
        // ends.
        const ssize_t n = header.empty() || !BuildClosingRecord(static_cast<int64_t>(headerLength), header)
            ? -1
            : mIo->Write(fd, header.data(), header.size());
        if (n != static_cast<ssize_t>(header.size())) {
            const std::string error = n < 0 ? ErrnoText(errno) : "short write";
            AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                                   "write file error:" + path + ", error:" + error
                                                       + ", nbytes:" + std::to_string(n),
                                                   region,
                                                   project,
                                                   "",
                                                   logstore);
            LOG_ERROR(sLogger, ("error write encryption header", path)("error", error)("nbytes", n));
            // This writer made it empty and nothing else writes it: no file of no record
            // is left behind (a full disk at the stop).
            mIo->Truncate(fd, 0);
            mIo->Close(fd);
            ::unlink(path.c_str());
            return false;
        }
        start = static_cast<int64_t>(header.size());
        // From here on the file ends with its closing record. For a header of 500 bytes the
        // closing record begins at 500; a data record of 300 bytes then takes 500 to 800, and the
        // new closing record begins at 800.
        mWriterFileEnd = start;
        mWriterClosingOffset = static_cast<int64_t>(headerLength);
    }
    if (start < 0) {
        mIo->Close(fd);
        return false;
    }
    // The record takes the place of the file's closing record, which follows it anew.
    const int64_t recordStart = mWriterClosingOffset;
    zaq_logs::FerrowBufferMeta meta;
    meta.set_project(project);
    meta.set_region(region);
    meta.set_tessuid(flusher->mTessuid);
    meta.set_logstore(logstore);
    meta.set_datatype(static_cast<int32_t>(item->mType));
    // A raw size above the signed range becomes negative in this field; SendBufferFileData casts
    // it back to unsigned and gets the same number.
    meta.set_rawsize(static_cast<int32_t>(static_cast<uint32_t>(item->mRawSize)));
    meta.set_shardhashkey(zaqItem->mShardHashKey);
    meta.set_compresstype(flusher->mCompressor != nullptr
                              ? FlusherZAQ::ToZaqCompressType(flusher->mCompressor->GetCompressType())
                              : zaq_logs::ZAQ_CMP_NONE);
    meta.set_telemetrytype(flusher->mTelemetryType);
    meta.set_endpoint(flusher->mEndpoint);
    meta.set_subpath(flusher->mSubpath);
    // This also caches the sizes that SerializeWithCachedSizesToArray uses below, so no field of
    // `meta` may be set after it.
    const size_t metaLength = meta.ByteSizeLong();

    // The header and meta are authenticated with the payload, so they are laid out
    // first; the writer enciphers only with AES-GCM, whose stored length is known.
    const int32_t plainLength = static_cast<int32_t>(item->mData.size());
    EncryptionStateMeta state;
    state.mLogDataSize = plainLength;
    state.mEncryptionSize = plainLength + FileEncryption::kAesGcmOverhead;
    // The added tag says that a serialized meta follows. ReadNextEncryption takes a value up to
    // the tag as the length of a bare project name, the form of older records.
    state.mEncodedInfoSize = static_cast<int32_t>(metaLength) + EncryptionStateMeta::kMetaTag;
    state.mTimeStamp = static_cast<uint32_t>(NowSeconds());
    // Must be 0 now, but is not authenticated, so that the sender can set it later without the
    // key.
    state.mHandled = 0;
    state.mKind = EncryptionStateMeta::kData;

    const size_t recordLength = EncryptionStateMeta::kSize + metaLength + static_cast<size_t>(state.mEncryptionSize);
    // The scratch string is reused from record to record to save allocations. Its cipher part
    // holds no meaningful bytes until the copy further down.
    mRecordScratch.resize(recordLength);
    char* out = mRecordScratch.data();
    state.Encode(out);
    meta.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out + EncryptionStateMeta::kSize));
    BuildRecordAssociatedData(
        WriterLayout(), recordStart, out, out + EncryptionStateMeta::kSize, metaLength, mAssociatedScratch);
    std::unique_ptr<char[]> cipher;
    int32_t cipherLength = 0;
    // Raised just for the closing record built below, which has to count this record as well. It
    // is lowered again until the write has succeeded, because a failure needs a closing record
    // with the old count.
    ++mWriterRecords;
    const bool built
        = Encryption()->Encrypt(item->mData.data(), plainLength, cipher, cipherLength, 0, mAssociatedScratch)
        && cipherLength == state.mEncryptionSize
        && BuildClosingRecord(recordStart + static_cast<int64_t>(recordLength), mRecordScratch);
    --mWriterRecords;
    if (!built) {
        mIo->Close(fd);
        LOG_ERROR(sLogger, ("encrypt error, project_name", project));
        AlarmManager::GetInstance()->SendAlarm(
            ENCRYPT_DECRYPT_FAIL_ALARM, "encrypt error, project_name:" + project, region, project, "", logstore);
        return false;
    }
    // The address is taken anew: BuildClosingRecord appended to the scratch and may have moved its
    // storage, so `out` is no longer usable here.
    std::memcpy(mRecordScratch.data() + EncryptionStateMeta::kSize + metaLength,
                cipher.get(),
                static_cast<size_t>(cipherLength));

    const size_t total = mRecordScratch.size();
    const bool closed = recordStart < start;
    // Cuts off the old closing record, then writes the data record and the new closing record
    // together. If the process dies between the two steps the earlier records are still whole, and
    // the sender reports the file as cut.
    const bool opened = closed && mIo->Truncate(fd, static_cast<off_t>(recordStart)) == 0;
    const ssize_t n = closed && !opened ? -1 : mIo->Write(fd, mRecordScratch.data(), total);
    if (n != static_cast<ssize_t>(total)) {
        const std::string error = n < 0 ? ErrnoText(errno) : "short write";
        AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                               "write file error:" + path + ", error:" + error
                                                   + ", nbytes:" + std::to_string(n),
                                               region,
                                               project,
                                               "",
                                               logstore);
        LOG_ERROR(sLogger,
                  ("write meta of buffer file", "fail")("filename", path)("errorStr", error)("nbytes", n));
        // A partial record would hide every later one: cut it off and close the file
        // again, or leave the file.
        std::string closing;
        // Takes back a partial write and restores the closing record with the unchanged count.
        // Since that record has a fixed length, the file then ends again at mWriterFileEnd and the
        // next item can use it. If any of these steps fails, the file is left as it is and a new
        // name is chosen.
        if ((n > 0 && mIo->Truncate(fd, static_cast<off_t>(recordStart)) != 0) || (closed && !opened)
            || (opened
                && !(BuildClosingRecord(recordStart, closing)
                     && mIo->Write(fd, closing.data(), closing.size()) == static_cast<ssize_t>(closing.size())))) {
            CreateNewFile();
        }
        mIo->Close(fd);
        return false;
    }
    // Position and count move only after the full write, so that after a failure they still
    // describe the state before it.
    ++mWriterRecords;
    mWriterClosingOffset = recordStart + static_cast<int64_t>(recordLength);
    mWriterFileEnd = recordStart + static_cast<int64_t>(total);
    // Checked after the write, so a file may exceed the configured size by its last record.
    const bool full = mWriterFileEnd > AppConfig::GetInstance()->GetLocalFileSize();
    if (sync || full) {
        mIo->Fsync(fd);
    }
    if (full) {
        CreateNewFile();
    }
    mIo->Close(fd);
    LOG_DEBUG(sLogger, ("write buffer file", path));
    return true;
}

BufferFileLayout DiskBufferWriter::WriterLayout() const {
    BufferFileLayout layout;
    // The key id stays empty because the authenticated data contains only the file id and the
    // creation time; Encrypt uses the default key, whose id is in the header.
    layout.keyVersion = FileEncryption::kAesGcmKeyVersion;
    layout.layout = BufferFileLayout::kSealedLayout;
    layout.fileId = mWriterFileId;
    layout.created = mWriterFileTime;
    return layout;
}

// The payload is the number of data records, encrypted like any other, which lets the sender tell
// how many it could not read. Being bound to its offset, the record cannot be moved forward to
// hide a missing part. `out` is appended to only on success.
bool DiskBufferWriter::BuildClosingRecord(int64_t offset, std::string& out) {
    EncryptionStateMeta state;
    state.mLogDataSize = kClosingPayloadSize;
    state.mEncryptionSize = kClosingPayloadSize + FileEncryption::kAesGcmOverhead;
    state.mEncodedInfoSize = 0;
    state.mTimeStamp = static_cast<uint32_t>(NowSeconds());
    state.mKind = EncryptionStateMeta::kClosing;
    char head[EncryptionStateMeta::kSize];
    state.Encode(head);
    std::string count;
    AppendLe64(count, mWriterRecords);
    std::string associated;
    BuildRecordAssociatedData(WriterLayout(), offset, head, nullptr, 0, associated);
    std::unique_ptr<char[]> cipher;
    int32_t cipherLength = 0;
    if (!Encryption()->Encrypt(count.data(), kClosingPayloadSize, cipher, cipherLength, 0, associated)
        || cipherLength != state.mEncryptionSize) {
        return false;
    }
    out.append(head, sizeof(head));
    out.append(cipher.get(), static_cast<size_t>(cipherLength));
    return true;
}

// Reads the record at `pos`. True means that the record was passed and `pos` is at the next one;
// `ready` then says whether the payload can be sent. False means that reading stops here, and
// `end` says why: read error, end of file, a header that cannot be right, or the closing record.
// With `probedKeyId` set it works as a silent search for the key.
bool DiskBufferWriter::ReadNextEncryption(int64_t& pos,
                                          const std::string& path,
                                          const BufferFileLayout& layout,
                                          std::string& payload,
                                          EncryptionStateMeta& meta,
                                          bool& ready,
                                          zaq_logs::FerrowBufferMeta& bufferMeta,
                                          BufferReadEnd& end,
                                          std::string* probedKeyId) {
    // A probe only looks for the key: it reports nothing.
    const bool quiet = probedKeyId != nullptr;
    auto report = [quiet](AlarmType type,
                          const std::string& message,
                          const zaq_logs::FerrowBufferMeta* labels,
                          const std::function<void()>& log) {
        if (quiet) {
            return;
        }
        log();
        if (labels != nullptr) {
            AlarmManager::GetInstance()->SendAlarm(
                type, message, labels->region(), labels->project(), "", labels->logstore());
        } else {
            AlarmManager::GetInstance()->SendAlarm(type, message);
        }
    };
    bufferMeta.Clear();
    payload.clear();
    ready = false;
    end = BufferReadEnd::None;
    int fd = -1;
    // Three attempts, 5 ms apart, bridge a short lack such as no free descriptors.
    for (int attempt = 0; attempt < kOpenAttempts && fd < 0; ++attempt) {
        if (attempt > 0) {
            mSleeper ? mSleeper(kOpenRetryInterval) : RealSleep(kOpenRetryInterval);
        }
        fd = mIo->Open(path, O_RDONLY | O_NOFOLLOW, 0);
    }
    if (fd < 0) {
        const std::string error = ErrnoText(errno);
        report(SECONDARY_READ_WRITE_ALARM, "open file error:" + path + ",error:" + error, nullptr, [&] {
            LOG_ERROR(sLogger, ("open file error", path)("error", error));
        });
        end = BufferReadEnd::IoError;
        return false;
    }
    // Closes the file on each of the many ways out below; it is set up only after the open
    // succeeded.
    struct Closer {
        BufferFileIo* io;
        int fd;
        ~Closer() { io->Close(fd); }
    } closer{mIo, fd};

    const int64_t size = mIo->Size(fd);
    if (size < 0) {
        end = BufferReadEnd::IoError;
        return false;
    }
    // Exactly at the end is the normal end of an older file, and means a missing closing record in
    // a sealed one. A position beyond the end reads no header and becomes Invalid below.
    if (size == pos) {
        end = BufferReadEnd::EndOfFile;
        return false;
    }
    char head[EncryptionStateMeta::kSize];
    const int64_t n = ReadFully(*mIo, fd, head, sizeof(head), pos);
    if (n < static_cast<int64_t>(sizeof(head))) {
        const std::string error = n < 0 ? ErrnoText(errno) : "end of file";
        report(SECONDARY_READ_WRITE_ALARM,
               "read encryption file meta error:" + path + ", error:" + error + ", meta.mEncryptionSize:0, nbytes: "
                   + std::to_string(n) + ", pos: " + std::to_string(pos) + ", ftell: " + std::to_string(size),
               nullptr,
               [&] {
                   LOG_ERROR(sLogger,
                             ("read encryption file meta error", path)("error", error)("nbytes", n)("pos", pos)(
                                 "ftell", size));
               });
        end = n < 0 ? BufferReadEnd::IoError : BufferReadEnd::Invalid;
        return false;
    }
    meta = EncryptionStateMeta::Decode(head);
    const int64_t metaLength = meta.MetaLength();
    const int64_t stored = meta.mEncryptionSize;
    const int64_t plain = meta.mLogDataSize;
    const bool closing = layout.Sealed() && meta.mKind == EncryptionStateMeta::kClosing;
    // Has to precede the allocations below, whose sizes come from this header and are not
    // authenticated yet.
    if (!PlausibleRecordHeader(meta, layout, pos, size)) {
        report(SECONDARY_READ_WRITE_ALARM,
               "meta of encryption file invalid:" + path + ", meta.mEncryptionSize:"
                   + std::to_string(meta.mEncryptionSize) + ", meta.mEncodedInfoSize:"
                   + std::to_string(meta.mEncodedInfoSize),
               nullptr,
               [&] {
                   LOG_ERROR(sLogger,
                             ("meta of encryption file invalid", path)("meta.mEncryptionSize", meta.mEncryptionSize)(
                                 "meta.mEncodedInfoSize", meta.mEncodedInfoSize));
               });
        end = BufferReadEnd::Invalid;
        return false;
    }
    const int64_t recordStart = pos;
    // Moved on before the record is judged, so the early returns with true skip it. The paths that
    // fail on a read set `pos` back.
    pos += static_cast<int64_t>(EncryptionStateMeta::kSize) + metaLength + stored;

    // A time stamp ahead of the clock gives a negative age, so the record does not expire until
    // the clock has passed it.
    const bool expired = NowSeconds() - static_cast<int64_t>(meta.mTimeStamp) > FLAGS_log_expire_time;
    const auto reportExpired = [&] {
        report(DISCARD_SECONDARY_ALARM, "buffer file timeout (1day), delete file: " + path, nullptr, [&] {
            LOG_WARNING(sLogger, ("timeout buffer file, meta.mTimeStamp", meta.mTimeStamp));
        });
    };
    // The time of a bound record is authenticated: it counts only once the record is.
    if (!closing && (meta.mHandled == 1 || (expired && !layout.Bound()))) {
        if (meta.mHandled != 1) {
            reportExpired();
        }
        // Neither meta nor payload is read, so for a bound record nothing here has been proved,
        // not even its length. SendEncryptionBuffer remembers such records as unverified.
        return true;
    }

    std::string metaBytes(static_cast<size_t>(metaLength), '\0');
    const int64_t metaRead
        = ReadFully(*mIo, fd, metaBytes.data(), metaBytes.size(), recordStart + EncryptionStateMeta::kSize);
    if (metaRead != metaLength) {
        const std::string error = metaRead < 0 ? ErrnoText(errno) : "end of file";
        report(SECONDARY_READ_WRITE_ALARM,
               "read projectname from file error:" + path + ", error:" + error + ", meta.mEncodedInfoSize:"
                   + std::to_string(meta.mEncodedInfoSize) + ", nbytes:" + std::to_string(metaRead),
               nullptr,
               [&] {
                   LOG_ERROR(sLogger,
                             ("read encodedInfo from file error", path)("error", error)(
                                 "meta.mEncodedInfoSize", meta.mEncodedInfoSize)("nbytes", metaRead));
               });
        pos = recordStart;
        end = BufferReadEnd::IoError;
        return false;
    }
    // A closing record has no label.
    if (!closing && meta.mEncodedInfoSize <= EncryptionStateMeta::kMetaTag) {
        // An older record names nothing but its project. The logstore is left unset on purpose:
        // DecodePayload recognises the form by that and takes the logstore from the payload.
        bufferMeta.set_project(metaBytes);
        bufferMeta.set_region(FlusherZAQ::GetDefaultRegion());
        bufferMeta.set_tessuid("");
        bufferMeta.set_compresstype(zaq_logs::ZAQ_CMP_LZ4);
        bufferMeta.set_telemetrytype(zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS);
        bufferMeta.set_endpoint("");
    } else if (!closing && !ParseStoredBufferMeta(metaBytes, bufferMeta)) {
        report(SECONDARY_READ_WRITE_ALARM, "parse buffer meta from file error:" + path, nullptr, [&] {
            LOG_ERROR(sLogger,
                      ("parse buffer meta from file error", path)("buffer meta", BufferMetaForLog(metaBytes)));
        });
        bufferMeta.Clear();
        // The writer's meta always parses: in a bound file this is damage.
        end = layout.Bound() ? BufferReadEnd::Unauthentic : BufferReadEnd::None;
        return true;
    }

    std::string cipher(static_cast<size_t>(stored), '\0');
    const int64_t payloadRead = ReadFully(
        *mIo, fd, cipher.data(), cipher.size(), recordStart + EncryptionStateMeta::kSize + metaLength);
    if (payloadRead != stored) {
        const std::string error = payloadRead < 0 ? ErrnoText(errno) : "end of file";
        report(SECONDARY_READ_WRITE_ALARM,
               "read encryption from file error:" + path + ",error:" + error
                   + ",meta.mEncryptionSize:" + std::to_string(stored) + ", nbytes:" + std::to_string(payloadRead),
               &bufferMeta,
               [&] {
                   LOG_ERROR(sLogger,
                             ("read encryption from file error", path)("error", error)("meta.mEncryptionSize",
                                                                                       stored)("nbytes",
                                                                                               payloadRead));
               });
        bufferMeta.Clear();
        pos = recordStart;
        end = BufferReadEnd::IoError;
        return false;
    }
    std::string associatedData;
    // Older layouts have no binding, so for them the associated data stays empty. For bound ones
    // it must be rebuilt from the bytes as read, including the meta, exactly as the writer did it.
    if (layout.Bound()) {
        BuildRecordAssociatedData(layout, recordStart, head, metaBytes.data(), metaBytes.size(), associatedData);
    }
    payload.resize(static_cast<size_t>(plain));
    bool opened = false;
    // The probe tries the configured keys and reports the id of the one that opened the record, or
    // an empty id for none. It writes to `probedKeyId` only when a record really was tried, which
    // FindFileKey depends on.
    if (quiet && layout.keyId.empty() && layout.keyVersion == FileEncryption::kAesGcmKeyVersion) {
        *probedKeyId = Encryption()->FindKeyId(
            cipher.data(), meta.mEncryptionSize, payload.data(), meta.mLogDataSize, layout.keyVersion, associatedData);
        opened = !probedKeyId->empty();
    } else {
        opened = Encryption()->Decrypt(cipher.data(), meta.mEncryptionSize, payload.data(), meta.mLogDataSize,
                                       layout.keyVersion, associatedData, layout.keyId);
    }
    if (!opened) {
        const std::string& project = bufferMeta.project();
        report(ENCRYPT_DECRYPT_FAIL_ALARM,
               "decrypt error, project_name:" + project + ", key_version:" + std::to_string(layout.keyVersion)
                   + ", meta.mLogDataSize:" + std::to_string(meta.mLogDataSize),
               &bufferMeta,
               [&] {
                   LOG_ERROR(sLogger,
                             ("decrypt error, project_name", project)("key_version", layout.keyVersion)(
                                 "meta.mLogDataSize", meta.mLogDataSize));
               });
        payload.clear();
        if (layout.Bound()) {
            // Neither the record nor where its header says the next one starts holds.
            end = BufferReadEnd::Unauthentic;
        }
        // In an older file the lengths in the header still lead to the next record, so just this
        // one is given up. In a bound file `end` makes the caller search for the next record
        // instead.
        return true;
    }
    // Now the time stamp of a bound record has been authenticated, so its age may decide. The
    // record is dropped by leaving `ready` false.
    if (!closing && expired) {
        reportExpired();
        payload.clear();
        return true;
    }
    if (closing) {
        if (pos != size) {
            report(SECONDARY_READ_WRITE_ALARM,
                   "buffer file:" + path + ", " + std::to_string(size - pos) + " bytes after its closing record ignored",
                   nullptr,
                   [&] { LOG_ERROR(sLogger, ("bytes after the closing record of buffer file ignored", path)); });
        }
        // The payload is left in place: the caller reads the record count from it. Bytes after
        // this record were reported above and are not read.
        end = BufferReadEnd::Closed;
        return false;
    }
    ready = true;
    return true;
}

bool DiskBufferWriter::FindNextRecord(const std::string& path,
                                      const BufferFileLayout& layout,
                                      int64_t from,
                                      int64_t& found) {
    // The search proves a find by its authentication at that very offset; older layouts and the
    // XOR version have nothing of the kind, so for them there is no search.
    if (!layout.Bound() || layout.keyVersion != FileEncryption::kAesGcmKeyVersion || from < 0) {
        return false;
    }
    const int fd = mIo->Open(path, O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) {
        return false;
    }
    struct Closer {
        BufferFileIo* io;
        int fd;
        ~Closer() { io->Close(fd); }
    } closer{mIo, fd};
    const int64_t size = mIo->Size(fd);
    constexpr int64_t kHead = static_cast<int64_t>(EncryptionStateMeta::kSize);
    // Looked at in windows, so that memory stays small whatever the file's size; a
    // window overlaps the next by a header.
    constexpr int64_t kWindow = 64 * 1024;
    std::string window;
    std::string record;
    std::string associated;
    std::string plain;
    for (int64_t base = from; base + kHead <= size; base += kWindow) {
        // The extra bytes let a header begin on the last position of a window. With a header of 24
        // bytes a window has 65559 bytes: one that starts at 65535 ends at 65558, and the next
        // window starts at 65536, so no position is missed or tried twice.
        window.resize(static_cast<size_t>(std::min(kWindow + kHead - 1, size - base)));
        const int64_t got = ReadFully(*mIo, fd, window.data(), window.size(), base);
        if (got < kHead) {
            return false;
        }
        // Only a header whose lengths fit is tried: ciphertext seldom looks like one,
        // and a record authenticates only at the offset it was written at.
        for (int64_t i = 0; i + kHead <= got && i < kWindow; ++i) {
            // Records have no alignment, so each byte offset is tried.
            const int64_t q = base + i;
            const EncryptionStateMeta meta = EncryptionStateMeta::Decode(window.data() + i);
            const bool labelled
                = meta.mKind == EncryptionStateMeta::kClosing || meta.mEncodedInfoSize > EncryptionStateMeta::kMetaTag;
            // Cheap tests first: this sorts out nearly all positions before any payload is read or
            // deciphered. It also guarantees that the whole record lies within the file.
            if (!labelled || !PlausibleRecordHeader(meta, layout, q, size)) {
                continue;
            }
            const int64_t length = kHead + meta.MetaLength() + meta.mEncryptionSize;
            record.resize(static_cast<size_t>(length));
            if (ReadFully(*mIo, fd, record.data(), record.size(), q) != length) {
                continue;
            }
            const char* metaBytes = record.data() + kHead;
            const size_t metaLength = static_cast<size_t>(meta.MetaLength());
            BuildRecordAssociatedData(layout, q, record.data(), metaBytes, metaLength, associated);
            plain.resize(static_cast<size_t>(meta.mLogDataSize));
            const std::string keyId = Encryption()->FindKeyId(metaBytes + metaLength,
                                                              meta.mEncryptionSize,
                                                              plain.data(),
                                                              meta.mLogDataSize,
                                                              layout.keyVersion,
                                                              associated);
            // Opening under some configured key is not enough where the file's key is known: the
            // record must have been written under that one.
            if (!keyId.empty() && (layout.keyId.empty() || keyId == layout.keyId)) {
                found = q;
                return true;
            }
        }
    }
    return false;
}

// Overwrites bytes in the middle of the file. Opened without O_CREAT, so a file deleted in the
// meantime is not brought back as a fragment.
bool DiskBufferWriter::WriteBackMeta(int64_t pos, const char* data, size_t length, const std::string& path) {
    const int fd = mIo->Open(path, O_WRONLY | O_NOFOLLOW, 0);
    if (fd < 0) {
        const std::string error = ErrnoText(errno);
        AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                               "open secondary file for write meta fail:" + path + ",reason:" + error);
        LOG_ERROR(sLogger, ("open file error", path));
        return false;
    }
    const ssize_t n = mIo->PWrite(fd, data, length, static_cast<off_t>(pos));
    const bool ok = n == static_cast<ssize_t>(length);
    if (!ok) {
        const std::string error = n < 0 ? ErrnoText(errno) : "short write";
        AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                               "write secondary file for write meta fail:" + path + ",reason:" + error);
        LOG_ERROR(sLogger, ("can not write back meta", path));
    }
    mIo->Close(fd);
    return ok;
}

bool DiskBufferWriter::IsSenderRunning() {
    std::lock_guard<std::mutex> lock(mBufferSenderThreadMux);
    return mIsSendBufferThreadRunning.load();
}

void DiskBufferWriter::BufferSenderThread() {
    SetThreadName("buffer_sender");
    LOG_INFO(sLogger, ("disk buffer sender", "started"));
    while (IsSenderRunning()) {
        // The first pass runs without waiting. Its time is not limited, but it checks the running
        // flag between files and after each record it has marked.
        SendBufferFiles();
        const auto wait = NextPassWait();
        std::unique_lock<std::mutex> lock(mBufferSenderThreadMux);
        // A destination added during the pass has left mPassDue set, so the predicate holds at
        // once and the wait is skipped. The flag is cleared under the same lock, after the wait
        // and before the next pass.
        mStopCV.wait_for(lock, wait, [&] { return !mIsSendBufferThreadRunning.load() || mPassDue; });
        mPassDue = false;
    }
}

// The earliest due time over all files, or nothing when no record waits for a retry.
std::optional<std::chrono::system_clock::time_point> DiskBufferWriter::NextRetryTime() const {
    std::optional<std::chrono::system_clock::time_point> next;
    for (const auto& [path, state] : mFileStates) {
        for (const auto& [offset, retry] : state.retries) {
            if (!next || retry.due < *next) {
                next = retry.due;
            }
        }
    }
    return next;
}

std::chrono::system_clock::duration DiskBufferWriter::NextPassWait() const {
    std::chrono::system_clock::duration wait = std::chrono::seconds(std::max<int64_t>(mCheckPeriod, 0));
    const auto next = NextRetryTime();
    if (next) {
        // With a period of 60 s and a retry due in 4 s the pause is 4 s. A retry already overdue
        // gives 0, never a negative wait.
        wait = std::min(wait, std::max(*next - mClock(), std::chrono::system_clock::duration::zero()));
    }
    return wait;
}

void DiskBufferWriter::SendBufferFiles() {
    // The sender starts before any pipeline is built: until a flusher names where to
    // send, every record would only wait.
    if (!HasConfiguredDestination()) {
        return;
    }
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> lock(mBufferSenderThreadMux);
        if (!LoadFileToSend(mBufferDivideTime.load(), files)) {
            return;
        }
    }
    const size_t limit = static_cast<size_t>(std::max(AppConfig::GetInstance()->GetNumOfBufferFile(), 0));
    // Takes only the newest files up to the limit: with 12 files and a limit of 10 it starts at
    // index 2. The older ones are those CreateNewFile deletes when it next names a file.
    const size_t first = files.size() > limit ? files.size() - limit : 0;
    const std::string dir = GetBufferFilePath();
    // What is kept of files that went (sent, or deleted over the count limit) goes too.
    std::set<std::string> listed;
    for (size_t i = first; i < files.size(); ++i) {
        listed.insert(dir + files[i]);
    }
    for (auto it = mFileStates.begin(); it != mFileStates.end();) {
        // Dropping the state also forgets why a file was kept unread, so one that disappears from
        // the list and comes back is examined again.
        it = listed.count(it->first) != 0 ? std::next(it) : mFileStates.erase(it);
    }
    if (Ledger().Prune(NowSeconds(), FLAGS_log_expire_time)) {
        std::string why;
        // Saved only when something was dropped. A failure is let pass here: the entries are
        // expired anyway, and the next save writes the whole ledger.
        Ledger().Save(why);
    }
    for (size_t i = first; i < files.size() && mIsSendBufferThreadRunning.load(); ++i) {
        const std::string path = dir + files[i];
        BufferFileLayout layout;
        if (CheckBufferFileHeader(path, layout)) {
            SendEncryptionBuffer(path, layout);
        }
    }
}

BufferSentLedger& DiskBufferWriter::Ledger() {
    if (mLedger == nullptr) {
        mLedger = std::make_unique<BufferSentLedger>(mIo, Encryption());
    }
    // Read once per directory; a ledger that cannot be read is replaced by the next save.
    const std::string dir = GetBufferFilePath();
    // The ledger begins with an empty directory name, so the first call loads. Load takes over the
    // name even when it fails, so an unreadable ledger is reported once and not at each call.
    if (mLedger->Dir() != dir) {
        std::string why;
        if (!mLedger->Load(dir, why)) {
            const std::string path = dir + BufferSentLedger::kFileName;
            // From now on a handled mark that the ledger does not name proves nothing, and
            // SendEncryptionBuffer stops counting such records as removed.
            mLedgerComplete = false;
            LOG_ERROR(sLogger, ("buffer sent ledger unreadable", path)("reason", why));
            AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                                   "buffer sent ledger unreadable:" + path + ", reason:" + why
                                                       + ", records whose handled mark is reset may be sent again");
        }
    }
    return *mLedger;
}

bool DiskBufferWriter::LedgerRecord(const BufferFileLayout& layout, int64_t begin, int64_t end, uint32_t time) {
    if (!layout.Bound()) {
        // Older files have no id that the ledger could name them by.
        return true;
    }
    BufferSentLedger& ledger = Ledger();
    // Added in memory before the save, so even if the save fails this run does not send the record
    // again. The ledger file is rewritten as a whole for each finished record.
    ledger.Add(layout.fileId, begin, end, static_cast<int64_t>(time));
    std::string why;
    if (ledger.Save(why)) {
        return true;
    }
    mLedgerComplete = false;
    const std::string path = ledger.Dir() + BufferSentLedger::kFileName;
    LOG_ERROR(sLogger, ("write buffer sent ledger fail", path)("reason", why));
    AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                           "write buffer sent ledger fail:" + path + ", reason:" + why);
    return false;
}

DiskBufferWriter::FileSendState& DiskBufferWriter::SendState(const std::string& path,
                                                             const BufferFileLayout& layout) {
    FileSendState& state = mFileStates[path];
    // A different file id under the same path is another file; retries and counts by offset would
    // be applied to the wrong records. Older files all have an empty id and keep their state.
    if (state.fileId != layout.fileId) {
        state = FileSendState();
        state.fileId = layout.fileId;
    }
    return state;
}

void DiskBufferWriter::KeepUnread(const std::string& path, AlarmType alarmType, const std::string& reason) {
    // A reason that is not empty makes CheckBufferFileHeader pass over the file in later passes,
    // so the alarm comes once. The file stays on disk and is looked at again after a restart.
    mFileStates[path].keptReason = reason;
    LOG_WARNING(sLogger, ("buffer file kept", path)("reason", reason));
    AlarmManager::GetInstance()->SendAlarm(alarmType, "buffer file kept: " + path + ", " + reason);
}

bool DiskBufferWriter::FindFileKey(const std::string& path, BufferFileLayout& layout) {
    // A sentinel that only a record that was tried replaces.
    static const std::string kNotTried = "-";
    // Tries the records one by one until a configured key opens one. Several may have to be tried,
    // as a single damaged record would otherwise condemn the whole file.
    int64_t pos = FLAGS_file_encryption_header_length;
    std::string payload;
    EncryptionStateMeta meta;
    zaq_logs::FerrowBufferMeta bufferMeta;
    BufferReadEnd end = BufferReadEnd::None;
    bool tried = false;
    while (true) {
        bool ready = false;
        std::string keyId = kNotTried;
        if (!ReadNextEncryption(pos, path, layout, payload, meta, ready, bufferMeta, end, &keyId)) {
            // Unreadable now: the read proper keeps the file.
            return !tried || end == BufferReadEnd::IoError;
        }
        // Three cases: "-" is a record that was not tried, an empty id one that no key opened,
        // anything else the key looked for.
        if (keyId != kNotTried && !keyId.empty()) {
            layout.keyId = keyId;
            return true;
        }
        tried = tried || keyId.empty();
    }
}

// Decides whether a file can be read now, and fills `layout` for the reader. The checks go from
// cheap to costly: state, size, header, version, layout, name and then key. What waiting cannot
// mend is kept unread with a reason; what may pass by itself just returns false and is tried
// again.
bool DiskBufferWriter::CheckBufferFileHeader(const std::string& path, BufferFileLayout& layout) {
    const auto known = mFileStates.find(path);
    if (known != mFileStates.end() && !known->second.keptReason.empty()) {
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return false;
    }
    // lstat does not follow a link, so a link is not a regular file here and is not deleted as an
    // empty buffer file.
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        // Named and never written (a stop that found the disk full): nothing is lost.
        ::unlink(path.c_str());
        LOG_INFO(sLogger, ("empty buffer file deleted", path));
        return false;
    }
    std::unordered_map<std::string, std::string> fields;
    if (!FileEncryption::ParseHeader(path, fields)) {
        // Opened just to tell the two causes apart: a file that cannot be opened now may be
        // readable later, while one that opens has a damaged header.
        const int fd = mIo->Open(path, O_RDONLY | O_NOFOLLOW, 0);
        if (fd < 0) {
            // Maybe only for now: looked at again at the next pass.
            const std::string error = ErrnoText(errno);
            LOG_ERROR(sLogger, ("buffer file cannot be opened, kept", path)("error", error));
            AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                                   "open file error:" + path + ",error:" + error);
            return false;
        }
        mIo->Close(fd);
        KeepUnread(path,
                   SECONDARY_READ_WRITE_ALARM,
                   "its header is damaged (shorter than " + std::to_string(FLAGS_file_encryption_header_length)
                       + " bytes or without the buffer file magic): not read");
        return false;
    }
    const auto it = fields.find(FLAGS_file_encryption_field_key_version);
    const std::string text = it != fields.end() ? it->second : "";
    int32_t version = 0;
    bool converted = false;
    if (it != fields.end()) {
        // With no version field the text stays empty and `converted` false, so the file is kept by
        // the range check below.
        converted = ParseDecimal(text, version);
        if (!converted) {
            LOG_ERROR(sLogger, ("convert key_version to int32_t fail", text));
        }
    }
    // A version this agent writes or reads; its key may just not be set right now. Any
    // other may be a later release's (or a damaged header): the file waits for it.
    if (!converted || version < 1 || version > FileEncryption::kAesGcmKeyVersion) {
        LOG_ERROR(sLogger, ("invalid key_version in header", text));
        KeepUnread(path,
                   SECONDARY_READ_WRITE_ALARM,
                   "its header names key version \"" + text
                       + "\", which this agent does not read (a later release's, or a damaged header); kept unread");
        return false;
    }
    // No layout field: a file of the older layout. The bound ones need a key version
    // that authenticates, or nothing would check the binding.
    const auto field = [&fields](const std::string& name) {
        const auto found = fields.find(name);
        return found != fields.end() ? found->second : std::string();
    };
    const auto layoutIt = fields.find(kLayoutField);
    if (layoutIt != fields.end()) {
        const bool sealed = layoutIt->second == std::to_string(BufferFileLayout::kSealedLayout);
        const bool bound = layoutIt->second == std::to_string(BufferFileLayout::kBoundLayout);
        if (!sealed && !bound) {
            LOG_ERROR(sLogger, ("invalid layout in header", layoutIt->second)("file", path));
            KeepUnread(path,
                       SECONDARY_READ_WRITE_ALARM,
                       "its header names layout \"" + layoutIt->second
                           + "\", which this agent does not read (a later release's, or a damaged header); kept "
                             "unread");
            return false;
        }
        // Both bound layouts need a 32-digit hex file id and the AES-GCM version; the sealed one
        // also needs a readable creation time and a key id of the right length.
        if (!IsHexText(field(kFileIdField), kFileIdLength) || version != FileEncryption::kAesGcmKeyVersion
            || (sealed
                && (!ParseDecimal(field(kCreatedField), layout.created)
                    || !IsHexText(field(kKeyIdField), FileEncryption::kKeyIdLength)))) {
            LOG_ERROR(sLogger, ("invalid layout in header", layoutIt->second)("file", path));
            KeepUnread(path,
                       SECONDARY_READ_WRITE_ALARM,
                       "its header is damaged (layout " + layoutIt->second
                           + " without a valid file id, time or key id, or not under key version 2); kept unread");
            return false;
        }
        layout.layout = sealed ? BufferFileLayout::kSealedLayout : BufferFileLayout::kBoundLayout;
        layout.fileId = field(kFileIdField);
        // The earlier bound layout names no key, so this stays empty and FindFileKey has to find
        // it further down.
        layout.keyId = sealed ? field(kKeyIdField) : "";
    }
    layout.keyVersion = version;
    // The records bind the time the file was named with: under another name it is a
    // copy, or was moved, and its records would not open.
    int64_t nameTime = 0;
    if (layout.Sealed() && (!NameTime(path, nameTime) || nameTime != layout.created)) {
        KeepUnread(path,
                   SECONDARY_READ_WRITE_ALARM,
                   "it was written as " + GetSendBufferFileNamePrefix() + std::to_string(layout.created)
                       + ": copied or renamed, not sent; rename it back to send it");
        return false;
    }
    // Chooses the flag that the messages below tell the operator to set: keys of the XOR version
    // and former AES-GCM keys are configured in different places.
    const std::string flag
        = version == FileEncryption::kXorKeyVersion ? "file_encryption_key_v1" : "file_encryption_previous_keys";
    const std::string held = Encryption()->KeyIds(FileEncryption::kAesGcmKeyVersion);
    // The header names its key and that one is missing, so the message can give the exact id. The
    // next check covers files that name no key, when none of their version is configured.
    if (!layout.keyId.empty() && !Encryption()->HasKeyId(version, layout.keyId)) {
        KeepUnread(path,
                   ENCRYPT_DECRYPT_FAIL_ALARM,
                   "written under the key with id " + layout.keyId + ", which is not configured (configured key ids: "
                       + held + "); add that key to " + flag + " to send it");
        return false;
    }
    if (!Encryption()->HasKeyVersion(version)) {
        KeepUnread(path,
                   ENCRYPT_DECRYPT_FAIL_ALARM,
                   "written under key version " + std::to_string(version) + ", no key of which is configured; set "
                       + flag + " to send it");
        return false;
    }
    // Comes last because it deciphers records. On success the key id is in `layout`, and the
    // reader then uses that key directly.
    if (version == FileEncryption::kAesGcmKeyVersion && layout.keyId.empty() && !FindFileKey(path, layout)) {
        KeepUnread(path,
                   ENCRYPT_DECRYPT_FAIL_ALARM,
                   "its header names no key id and none of the configured keys (ids: " + held
                       + ") opens its records; add the key it was written under to " + flag + " to send it");
        return false;
    }
    LOG_INFO(sLogger, ("check local encryption file", path)("key_version", version)("key_id", layout.keyId));
    if (!layout.Bound()) {
        LOG_WARNING(sLogger,
                    ("buffer file of the older layout", "labels not authenticated, sent only to configured projects")(
                        "file", path));
    }
    return true;
}

bool DiskBufferWriter::DecodePayload(const std::string& path,
                                     const EncryptionStateMeta& meta,
                                     zaq_logs::FerrowBufferMeta& bufferMeta,
                                     std::string& data) {
    const std::string& project = bufferMeta.project();
    // A record of the current writer has its logstore in the meta, and its payload is ready to
    // post as it is. Only the older form needs the work below.
    if (bufferMeta.has_logstore()) {
        return true;
    }
    zaq_logs::LogGroup group;
    const std::string message = "projectName is:" + project + ", fileName is:" + path;
    if (!group.ParseFromString(data)) {
        LOG_ERROR(sLogger, ("parse error from string to loggroup, projectName is", project));
        AlarmManager::GetInstance()->SendAlarm(
            LOG_GROUP_PARSE_FAIL_ALARM, message, bufferMeta.region(), project, "", bufferMeta.logstore());
        return false;
    }
    std::string compressed;
    if (!CompressLz4(data, compressed)) {
        LOG_ERROR(sLogger, ("LZ4 compress loggroup fail, projectName is", project));
        AlarmManager::GetInstance()->SendAlarm(
            SEND_COMPRESS_FAIL_ALARM, message, bufferMeta.region(), project, "", bufferMeta.logstore());
        return false;
    }
    data = std::move(compressed);
    // An older payload is a plain serialized LogGroup: the category serves as logstore, the length
    // before compression becomes the raw size, and data type 1 makes SendBufferFileData post it as
    // a single group.
    bufferMeta.set_logstore(group.category());
    bufferMeta.set_datatype(1);
    bufferMeta.set_rawsize(meta.mLogDataSize);
    bufferMeta.set_compresstype(zaq_logs::ZAQ_CMP_LZ4);
    return true;
}

// Makes one pass over a file. Each record ends as sent, discarded, waiting for a destination or
// deferred for a retry. The first two are marked handled in the file, so the next pass skips them;
// the last two stay unmarked and keep the file. Once the end is reached with none waiting, the
// losses are added up, reported and the file deleted. What has to outlast a pass is held in
// `state`.
void DiskBufferWriter::SendEncryptionBuffer(const std::string& path, const BufferFileLayout& layout) {
    FileSendState& state = SendState(path, layout);
    int64_t pos = FLAGS_file_encryption_header_length;
    int64_t discarded = 0;
    // Records for destinations not configured (yet): left unhandled, the file stays.
    int64_t waiting = 0;
    std::string waitingExample;
    // Records waiting for their next attempt: the file stays too.
    int64_t deferred = 0;
    // Records the ledger names whose mark says unhandled.
    int64_t reset = 0;
    // Data records found at their place, and the records (the closing one too) that
    // proved authentic.
    int64_t records = 0;
    int64_t authentic = 0;
    // Damaged stretches met in this pass, and the count the closing record gives.
    int64_t damaged = 0;
    int64_t closingCount = -1;
    // In a bound file, where the records taken by their header alone (handled marks,
    // not deciphered) began since the last authentic one: a damaged length among them
    // puts the reader off, so it looks again from there.
    int64_t unverifiedFrom = -1;
    std::string data;
    EncryptionStateMeta meta;
    zaq_logs::FerrowBufferMeta bufferMeta;
    BufferReadEnd end = BufferReadEnd::None;
    while (true) {
        const int64_t recordStart = pos;
        bool ready = false;
        const bool more = ReadNextEncryption(pos, path, layout, data, meta, ready, bufferMeta, end);
        if (layout.Bound() && (more ? end == BufferReadEnd::Unauthentic : end == BufferReadEnd::Invalid)) {
            ++damaged;
            // With handled records at 1000 and 1400 taken by their headers, and damage found at
            // 1900, the search starts at 1001, as a wrong length at 1000 may have led the reader
            // astray. Each search starts beyond the last one's start, so the loop comes to an end.
            const int64_t from = (unverifiedFrom >= 0 ? unverifiedFrom : recordStart) + 1;
            unverifiedFrom = -1;
            int64_t next = 0;
            if (!FindNextRecord(path, layout, from, next)) {
                // What ends the file as its closing record would, with the kind of one,
                // is that record: no data in it (the file is reported as cut).
                struct stat st {};
                const bool closingPlace = layout.Sealed() && meta.mKind == EncryptionStateMeta::kClosing
                    && ::stat(path.c_str(), &st) == 0 && st.st_size - recordStart == kClosingRecordLength;
                if (!closingPlace) {
                    // Held as a set of offsets, so a later pass that meets the same damage does
                    // not count it twice.
                    state.damaged.insert(recordStart);
                }
                end = BufferReadEnd::EndOfFile;
                break;
            }
            state.damaged.insert(recordStart);
            LOG_WARNING(sLogger,
                        ("buffer file damaged, reading on at the next record", path)("damaged from", recordStart)(
                            "next record at", next));
            pos = next;
            continue;
        }
        if (!more) {
            if (end == BufferReadEnd::Closed) {
                ++authentic;
                // The count is stored as eight bytes, low byte first, and is put together from two
                // halves. Any other payload size gives -1, which stands for no count.
                closingCount = data.size() == sizeof(int64_t) ? static_cast<int64_t>(
                                   GetLe32(data.data()) | (static_cast<uint64_t>(GetLe32(data.data() + 4)) << 32))
                                                              : -1;
            }
            break;
        }
        ++records;
        // A bound record that is not ready and not marked, and whose `end` was not Unauthentic,
        // was opened and then found expired, so it too counts as authentic.
        if (ready || (layout.Bound() && meta.mHandled != 1)) {
            // Deciphered (or expired after it): its place and length hold.
            ++authentic;
            unverifiedFrom = -1;
        } else if (layout.Bound() && unverifiedFrom < 0) {
            unverifiedFrom = recordStart;
        }
        bool sendResult = false;
        const auto retry = state.retries.find(recordStart);
        // Asked only for records marked unhandled, as the ledger's answer changes nothing else
        // about how they are read.
        const bool inLedger = meta.mHandled != 1 && layout.Bound() && Ledger().IsHandled(layout.fileId, recordStart);
        if (inLedger) {
            // Finished before; only its mark was reset. Marked again, not sent again.
            ++reset;
            sendResult = true;
        } else if (!ready || bufferMeta.project().empty()) {
            // Covers payloads that could not be opened, expired records and those without a
            // project. Unless already marked they count as discarded and are marked below, so that
            // they do not hold the file.
            if (meta.mHandled == 1) {
                // The ledger names every record this agent finished in a sealed file
                // before its mark is set: a mark it does not name was set by someone else.
                const bool expired = NowSeconds() - static_cast<int64_t>(meta.mTimeStamp) > FLAGS_log_expire_time;
                if (layout.Sealed() && mLedgerComplete && !expired
                    && !Ledger().IsHandled(layout.fileId, recordStart)) {
                    // A set again, since a marked record is met in each pass and should count
                    // once.
                    state.removed.insert(recordStart);
                }
                continue;
            }
            ++discarded;
            sendResult = true;
        } else if (retry != state.retries.end() && retry->second.due > mClock()) {
            // Left unmarked and skipped without a send. NextPassWait wakes the sender when the
            // record's time comes.
            ++deferred;
            continue;
        } else if (!DecodePayload(path, meta, bufferMeta, data)) {
            ++discarded;
            sendResult = true;
        } else if (!IsValidDestination(bufferMeta)) {
            LOG_ERROR(sLogger,
                      ("buffer record names an invalid destination, discard, project", bufferMeta.project())(
                          "logstore", bufferMeta.logstore())("endpoint", bufferMeta.endpoint())(
                          "subpath", bufferMeta.subpath())("file", path));
            ++discarded;
            sendResult = true;
        } else {
            const std::string writtenFor = bufferMeta.endpoint();
            bool rerouted = false;
            // Whether the file is bound decides how strictly the destination is checked. Nothing
            // is marked for a waiting record: a flusher configured later can still send it.
            if (!ResolveDestination(bufferMeta, layout.Bound(), rerouted)) {
                if (waiting++ == 0) {
                    waitingExample = bufferMeta.project() + "." + bufferMeta.endpoint();
                }
                continue;
            }
            if (rerouted && !state.reroutedReported) {
                state.reroutedReported = true;
                LOG_WARNING(sLogger,
                            ("buffer records for an endpoint no flusher names are sent to their project's configured "
                             "endpoint, project",
                             bufferMeta.project())("written for", writtenFor)("sent to", bufferMeta.endpoint())(
                                "file", path));
            }
            // Creates the entry at the first attempt. It must outlive the pass, since the growing
            // wait and the final giving up both depend on its earlier failures.
            RecordRetry& attempt = state.retries[recordStart];
            switch (SendRecord(bufferMeta, data, attempt)) {
                case RecordOutcome::Sent:
                    sendResult = true;
                    break;
                case RecordOutcome::Discarded:
                    ++discarded;
                    sendResult = true;
                    break;
                case RecordOutcome::Retry:
                    ++deferred;
                    continue;
                case RecordOutcome::Stopped:
                    LOG_DEBUG(sLogger,
                              ("send LogGroup from local buffer file", path)("rawsize", bufferMeta.rawsize())(
                                  "sendResult", "false"));
                    // Nothing has been marked, so the next run finds the record as it was.
                    return;
            }
            // Sent or given up: without this a stale entry would keep NextPassWait at zero.
            state.retries.erase(recordStart);
        }
        LOG_DEBUG(sLogger,
                  ("send LogGroup from local buffer file", path)("rawsize", bufferMeta.rawsize())(
                      "sendResult", sendResult ? "true" : "false"));
        // The ledger first: a mark without it could be reset unnoticed. It names only
        // records that proved authentic, so a forged one cannot hide the real one.
        if (ready && !inLedger) {
            // `pos` is already at the next record, so the range covers this one from its header to
            // its end. A failed save is reported inside, and the mark is written all the same.
            LedgerRecord(layout, recordStart, pos, meta.mTimeStamp);
        }
        meta.mHandled = 1;
        char head[EncryptionStateMeta::kSize];
        meta.Encode(head);
        // Stops with this file, since further records could not be marked either. In a bound file
        // the ledger already names this one, so the next pass does not send it again.
        if (!WriteBackMeta(recordStart, head, sizeof(head), path)) {
            return;
        }
        if (!IsSenderRunning()) {
            return;
        }
    }
    // The rest of the file is unknown, so nothing may be summed up or deleted; the next pass
    // starts from the top and skips what is marked.
    if (end == BufferReadEnd::IoError) {
        return;
    }
    // Nothing in it proved authentic: rather its header (file id, time) is damaged, or
    // it was not written under the key it names, than every record. Kept for the
    // operator, who may still have the key it was written under.
    if (layout.Bound() && authentic == 0 && records == 0 && damaged > 0) {
        KeepUnread(path,
                   ENCRYPT_DECRYPT_FAIL_ALARM,
                   "none of its records authenticates under its header (file id " + layout.fileId
                       + (layout.keyId.empty() ? "" : ", key id " + layout.keyId)
                       + "): its header is damaged or it was written under another key; kept unread");
        return;
    }
    if (reset > 0 && !state.resetReported) {
        state.resetReported = true;
        LOG_ERROR(sLogger, ("buffer file records sent before are marked unhandled, not sent again", reset)("file", path));
        AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                               "buffer file:" + path + ", " + std::to_string(reset)
                                                   + " records sent before are marked unhandled again (handled mark "
                                                     "reset), not sent again");
    }
    // A sealed file read to its end without its closing record was cut (or its writer
    // did not finish it): what followed is gone. The alarm manager keeps one message
    // per type: said with the deletion's count when the file goes now.
    std::string cut;
    if (layout.Sealed() && end == BufferReadEnd::EndOfFile && !state.cutReported) {
        state.cutReported = true;
        LOG_ERROR(sLogger, ("buffer file cut, no closing record after records", records)("file", path));
        cut = "buffer file cut: " + path + " ends after " + std::to_string(records)
            + " records without its closing record, records after them are lost";
    }
    const auto reportCut = [&cut] {
        if (!cut.empty()) {
            AlarmManager::GetInstance()->SendAlarm(DISCARD_SECONDARY_ALARM, cut);
        }
    };
    // Carried over in `state`, because discarded records are marked and later passes cannot count
    // them again.
    state.discarded += discarded;
    if (waiting > 0 || deferred > 0) {
        reportCut();
        if (waiting > 0) {
            // Read again at the next pass, which skips what this one marked; a torn end
            // is counted once the file goes.
            AlarmManager::GetInstance()->SendAlarm(SEND_DATA_FAIL_ALARM,
                                                   "buffer file kept: " + path + ", " + std::to_string(waiting)
                                                       + " records for destinations no flusher is configured with, "
                                                         "such as "
                                                       + waitingExample);
            LOG_WARNING(sLogger,
                        ("buffer file kept, records for destinations not configured",
                         waiting)("destination", waitingExample)("file", path));
        }
        // A file that waits for a destination may stay for long, so its losses are reported now
        // and taken off the sum again below. With deferred records only, they wait for the final
        // report.
        if (waiting > 0 && discarded > 0) {
            LOG_ERROR(sLogger, ("send buffer file, discard LogGroup count", discarded)("keep file", path));
            AlarmManager::GetInstance()->SendAlarm(DISCARD_SECONDARY_ALARM,
                                                   "buffer file: " + path + ", discard " + std::to_string(discarded)
                                                       + " logGroups");
            state.discarded -= discarded;
        }
        return;
    }
    if (end == BufferReadEnd::Invalid) {
        // Only a file of the older layout gets here with Invalid, since for bound ones the search
        // above has turned it into another end. The torn tail counts as one lost record.
        ++state.discarded;
    }
    // What could not be read: by the closing record's count, or at least one record
    // per damaged stretch when there is no authentic closing record to tell.
    const int64_t unreadable = closingCount >= 0 ? std::max<int64_t>(closingCount - records, 0)
                                                 : static_cast<int64_t>(state.damaged.size());
    // With a closing count of 10 and 8 records found, 2 are unreadable. The maximum keeps the
    // number from going negative if more were found than counted.
    const int64_t removed = static_cast<int64_t>(state.removed.size());
    // Copied out before the erase below, which destroys the object that `state` refers to.
    const int64_t givenUp = state.discarded;
    ::unlink(path.c_str());
    mFileStates.erase(path);
    const int64_t total = givenUp + unreadable + removed;
    // A cut is joined to the deletion's message when there is one; otherwise it is reported by
    // itself, or it would be lost together with the state.
    if (total > 0) {
        const std::string detail = std::to_string(givenUp) + " given up, " + std::to_string(unreadable)
            + (closingCount >= 0 ? " unreadable (damaged), " : " or more unreadable (damaged), ")
            + std::to_string(removed) + " marked sent though never sent (removed)";
        LOG_ERROR(sLogger,
                  ("send buffer file, discard LogGroup count", total)("delete file", path)("given up", givenUp)(
                      "unreadable", unreadable)("removed", removed));
        AlarmManager::GetInstance()->SendAlarm(DISCARD_SECONDARY_ALARM,
                                               "delete buffer file: " + path + ", discard " + std::to_string(total)
                                                   + " logGroups: " + detail + (cut.empty() ? "" : "; " + cut));
    } else {
        reportCut();
        LOG_INFO(sLogger, ("send buffer file success, delete buffer file", path));
    }
}

DiskBufferWriter::RecordOutcome
DiskBufferWriter::SendRecord(const zaq_logs::FerrowBufferMeta& meta, const std::string& data, RecordRetry& retry) {
    // A type this agent does not know cannot be assigned to a request, and later attempts would
    // meet the same, so the record is given up without a send.
    if (HasUnknownField(meta, zaq_logs::FerrowBufferMeta::kTelemetrytypeFieldNumber)
        || meta.telemetrytype() > zaq_logs::ZAQ_TELEMETRY_TYPE_APM_AGENTINFOS) {
        LOG_ERROR(sLogger, ("Unhandled telemetry type", " should not happen")("project", meta.project()));
        return RecordOutcome::Discarded;
    }
    std::string host;
    const ZAQResponse response = SendBufferFileData(meta, data, host);
    if (response.mStatusCode == 200) {
        return RecordOutcome::Sent;
    }
    const auto now = mClock();
    // The time of the first failure is fixed once; SendGiveUp measures the whole wait from it,
    // whatever the number of attempts.
    if (retry.failures++ == 0) {
        retry.firstAttempt = now;
    }
    const SendOutcome outcome = ClassifyErrorCode(response.mErrorCode);
    // Failed again: the record waits, up to the discard interval, for a cause only the
    // operator can mend. The alarm manager merges these into one per interval.
    if (retry.failures > 1 && IsPersistentSendFailure(outcome) && !IsProfileData("", meta.project(), meta.logstore())) {
        // Begins with the second failure, so that one passing error raises no alarm.
        AlarmManager::GetInstance()->SendAlarm(SEND_DATA_FAIL_ALARM,
                                               "send data to ZAQ fail: retry later, error_code: "
                                                   + response.mErrorCode + ", error_message: " + response.mErrorMsg
                                                   + ", endpoint: " + host,
                                               meta.region(),
                                               meta.project(),
                                               "",
                                               meta.logstore());
    }
    auto warnRetry = [&] {
        LOG_WARNING(sLogger,
                    ("send data to ZAQ fail", "retry later")("request id", response.mRequestId)(
                        "error_code", response.mErrorCode)("error_message", response.mErrorMsg)("endpoint", host)(
                        "projectName", meta.project())("logstore", meta.logstore())("rawsize", meta.rawsize()));
    };
    std::chrono::microseconds base{0};
    switch (outcome) {
        case SendOutcome::QuotaExceeded:
            AlarmManager::GetInstance()->SendAlarm(SEND_QUOTA_EXCEED_ALARM,
                                                   "error_code: " + response.mErrorCode
                                                       + ", error_message: " + response.mErrorMsg,
                                                   meta.region(),
                                                   meta.project(),
                                                   "",
                                                   meta.logstore());
            if (!IsProfileData("", meta.project(), meta.logstore())) {
                warnRetry();
            }
            base = std::chrono::seconds(std::max(FLAGS_quota_exceed_wait_interval, 0));
            break;
        case SendOutcome::NetworkError:
        case SendOutcome::ServerError:
            // This message means that no request went out at all; a line for each record would
            // only repeat it.
            if (response.mErrorMsg != "can not get available host") {
                warnRetry();
            }
            // The flag counts microseconds, unlike the two other waits, which are in seconds.
            base = std::chrono::microseconds(std::max(FLAGS_send_retry_sleep_interval, 0));
            break;
        case SendOutcome::Unauthorized: {
            // As the live sends say it: a wrong key refuses every record alike, one line
            // per 10 s for all of them.
            const int64_t nowSeconds = NowSeconds();
            // The second half covers a clock that was set back; without it the warning would stay
            // silent until the old time is reached again.
            if (nowSeconds - mLastKeyRefusalWarn > 10 || nowSeconds < mLastKeyRefusalWarn) {
                mLastKeyRefusalWarn = nowSeconds;
                LOG_WARNING(sLogger,
                            ("failed to send request", "write unauthorized")("operation", "retry later")(
                                "suggestion", "check access keys provided")("request id", response.mRequestId)(
                                "error code", response.mErrorCode)("errMsg", response.mErrorMsg)(
                                "project", meta.project())("logstore", meta.logstore())("endpoint", host)(
                                "from", "disk buffer"));
            }
            base = std::chrono::seconds(std::max(FLAGS_unauthorized_wait_interval, 0));
            break;
        }
        default:
            // Any other refusal would meet the same record again in the same way, so it is not
            // tried again.
            return RecordOutcome::Discarded;
    }
    if (SendGiveUp::Reached(now - retry.firstAttempt)) {
        return RecordOutcome::Discarded;
    }
    // Asked only after the outcome is known: a record that was sent or has to be given up is
    // settled even during a stop, and only one to be retried is left.
    if (!IsSenderRunning()) {
        return RecordOutcome::Stopped;
    }
    // min(base * 2^(failures - 1), the bound), without overflow; a base set above the
    // bound is the bound.
    const std::chrono::microseconds first = std::max<std::chrono::microseconds>(base, kMinBackoff);
    const std::chrono::microseconds bound = std::max<std::chrono::microseconds>(first, kMaxBackoff);
    std::chrono::microseconds wait = first;
    // For a base of 5 s the waits are 5, 10, 20 and 40 s; the fifth failure doubles to 80 and the
    // minimum below makes it 60. Since doubling ends at the bound, a large failure count cannot
    // overflow.
    for (uint32_t i = 1; i < retry.failures && wait < bound; ++i) {
        wait *= 2;
    }
    retry.due = now + std::min(wait, bound);
    return RecordOutcome::Retry;
}

ZAQResponse DiskBufferWriter::SendBufferFileData(const zaq_logs::FerrowBufferMeta& meta,
                                                 const std::string& data,
                                                 std::string& host) {
    const int32_t limit = ByteRateLimit();
    if (limit > 0) {
        // The raw size counts, not the compressed one. The two members carry time and bytes from
        // one call to the next, and only the sender thread sends through here.
        RateLimiter::FlowControlWithLimit(meta.rawsize(), mSendLastTime, mSendLastByte, limit, mClock, mSleeper);
    }
    int32_t authType = 0;
    std::string accessKeyId;
    std::string accessKeySecret;
    ZAQClientManager* client = ZAQClientManager::GetInstance();
    // Looked up for each send and not stored in the record, so a key changed since the record was
    // written is the one used.
    client->GetAccessKey(meta.tessuid(), authType, accessKeyId, accessKeySecret);
    host = meta.project() + "." + meta.endpoint();
    const bool https = client->UsingHttps(meta.region());
    // Data type 0 stands for a list of groups; any other number is sent as a single group.
    const RawDataType dataType = meta.datatype() != 0 ? RawDataType::EVENT_GROUP : RawDataType::EVENT_GROUP_LIST;
    const std::string compressType = ZaqCompressTypeToString(meta.compresstype());
    // Reads the flag without the mutex, which is enough for a hint that the stop has begun, and
    // lets the post end before its own time-out.
    auto abort = [this] { return !mIsSendBufferThreadRunning.load(); };
    // The raw size goes back to unsigned here, undoing the cast made when the meta was written. A
    // missing shard hash key is passed as the special value for no field, which keeps it apart
    // from an empty key that was set.
    return PostZaqWrite(meta.telemetrytype(),
                        {.accessKeyId = accessKeyId,
                         .accessKeySecret = accessKeySecret,
                         .authType = authType,
                         .host = host,
                         .project = meta.project(),
                         .logstore = meta.logstore(),
                         .compressType = compressType,
                         .dataType = dataType,
                         .body = data,
                         .rawSize = static_cast<uint32_t>(meta.rawsize()),
                         .shardHashKey = meta.has_shardhashkey() ? meta.shardhashkey() : kNoZaqRequestField,
                         .subpath = meta.subpath()},
                        https,
                        abort);
}

} // namespace ferrow
