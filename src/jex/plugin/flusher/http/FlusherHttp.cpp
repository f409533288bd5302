/*
 * Posts each event record to one HTTP server, either as a JSON body or as a multipart form that
 * can carry a local file. The send and flush calls serialize batches and push one queue item per
 * record; MakeItem decides the form from the record's file path member. For each try BuildRequest
 * sets the headers, CustomizeCurlHandle attaches the form and OnTransferDone then finishes,
 * retries or drops the item. The item's two attachment fields link these steps: the first selects
 * the form, the second names the file to open and, after status 200, to delete.
 */
#include "jex/plugin/flusher/http/FlusherHttp.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/ParamExtractor.h"
#include "common/http/HttpResponse.h"
#include "jex/JexAttachments.h"
#include "jex/JexConstants.h"
#include "jex/plugin/serializer/JexSerializer.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "runner/SendGiveUp.h"
#include "runner/sink/http/HttpSinkRequest.h"

namespace ferrow {

const std::string FlusherHttp::sName = "flusher_jex_http";

namespace {

using namespace std::chrono_literals;

// Initialised HTTP flushers of the process; each one's count is its queue target.
std::atomic<uint32_t> sHttpFlusherCount{0};

constexpr std::chrono::seconds kFirstRetryDelay = 1s;
constexpr std::chrono::seconds kMaxRetryDelay = 30s;
constexpr int64_t kRetryWarningIntervalSec = 10;
// The member name as it stands in JSON text, quotes included, for a plain text search. It must
// stay the same as JEX_FILE_PATH_KEY, or MakeItem would send records with files unparsed.
constexpr char kFileKeyQuoted[] = "\"filepath_postfile\"";

// The request of one item, owning the multipart body that its current handle sends.
class JexHttpSinkRequest : public HttpSinkRequest {
public:
    using HttpSinkRequest::HttpSinkRequest;
    ~JexHttpSinkRequest() override { FreeMime(); }

    // Can be called repeatedly: libcurl ignores a null pointer, and clearing the member prevents a
    // second free. Freeing the form also frees its parts, which closes the file through FreeFile.
    void FreeMime() {
        curl_mime_free(mMime);
        mMime = nullptr;
    }

    curl_mime* mMime = nullptr;
};

// The file part streams from a descriptor opened once, without following a link, so
// that what was checked is what is sent.
struct FileSource {
    int fd = -1;
};

// Zero at the end of the file tells libcurl that the part is complete. A read error aborts the
// transfer, so that a truncated file is not taken for a whole one.
size_t ReadFile(char* buffer, size_t size, size_t count, void* arg) {
    const ssize_t n = ::read(static_cast<FileSource*>(arg)->fd, buffer, size * count);
    return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

// Lets libcurl rewind the part when it has to send the body again within one transfer, for
// instance after a redirect.
int SeekFile(void* arg, curl_off_t offset, int origin) {
    return ::lseek(static_cast<FileSource*>(arg)->fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL
                                                                                            : CURL_SEEKFUNC_OK;
}

// libcurl calls this when the part is freed, so the descriptor and its holder live exactly as long
// as the form.
void FreeFile(void* arg) {
    auto* source = static_cast<FileSource*>(arg);
    ::close(source->fd);
    delete source;
}

// "/a/b/x.tar" gives "x.tar"; a text without a slash is returned whole.
std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Compares text only and looks up no name. The answer decides whether Init warns about clear text,
// not whether data is sent.
bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// An empty indentation makes the writer put the whole value on one line, without padding.
std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

} // namespace

FlusherHttp::FlusherHttp() = default;
FlusherHttp::~FlusherHttp() = default;

namespace {

constexpr ParamSpec kJexHttpFlusherKeys[] = {
    Required("RemoteIP", ParamKind::kString, "host the records and archives are posted to"),
    Required("Port", ParamKind::kUInt, "its port"),
    Required("RemoteURL", ParamKind::kString, "path of the POST requests"),
    Optional("EnableTLS", ParamKind::kBool, "false", "post over HTTPS"),
    Optional("CAFile", ParamKind::kString, "the system's trust store", "CA certificates to verify the host with"),
};

} // namespace

const ParamTable FlusherHttp::sParams{kJexHttpFlusherKeys, {}};

// The queue is created before the parameters are read, so it exists even when Init then returns
// false. The counter is raised on every call, which keeps a target from being used twice in the
// process.
bool FlusherHttp::Init(const Json::Value& config, Json::Value& /*optionalGoPipeline*/) {
    const CollectionPipelineContext& context = GetContext();
    GenerateQueueKey(std::to_string(++sHttpFlusherCount));
    GetServices().SenderQueues().CreateQueue(mQueueKey, mPluginID, context, {}, 0);

    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "RemoteIP", mRemoteIP, errorMsg)
        || !GetMandatoryUIntParam(config, "Port", mPort, errorMsg)
        || !GetMandatoryStringParam(config, "RemoteURL", mRemoteURL, errorMsg)
        || !GetOptionalBoolParam(config, "EnableTLS", mEnableTLS, errorMsg)
        || !GetOptionalStringParam(config, "CAFile", mCAFile, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    // Only a warning: the flusher still starts and sends over plain HTTP.
    if (!mEnableTLS && !IsLoopbackHost(mRemoteIP)) {
        LOG_WARNING(context.GetLogger(),
                    ("archives and records are sent in clear text", "set EnableTLS to send over HTTPS")(
                        "remote", mRemoteIP)("module", sName)("config", context.GetConfigName()));
    }

    mBatcher.Init(Json::Value(), this, DefaultFlushStrategyOptions{4294967295U, 0, 0, 0});
    mSerializer = std::make_unique<JexEventGroupSerializer>(this, true);
    mSendCnt = mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_FLUSHER_SEND_TOTAL);
    mSendDoneCnt = mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_FLUSHER_SEND_DONE_TOTAL);
    mSuccessCnt = mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_FLUSHER_SUCCESS_TOTAL);
    mDiscardCnt = mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_FLUSHER_DISCARD_TOTAL);
    mServerErrorCnt = mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_FLUSHER_SERVER_ERROR_TOTAL);
    return true;
}

bool FlusherHttp::Send(PipelineEventGroup&& group) {
    std::vector<BatchedEventsList> lists;
    mBatcher.Add(std::move(group), lists);
    bool ok = true;
    for (auto& list : lists) {
        // The call stands before "&& ok" on purpose: the other way round, one failed list would
        // stop the remaining ones from being pushed.
        ok = SerializeAndPush(std::move(list)) && ok;
    }
    return ok;
}

bool FlusherHttp::Flush(size_t key) {
    BatchedEventsList list;
    mBatcher.FlushQueue(key, list);
    return SerializeAndPush(std::move(list));
}

bool FlusherHttp::FlushAll() {
    std::vector<BatchedEventsList> lists;
    mBatcher.FlushAll(lists);
    bool ok = true;
    for (auto& list : lists) {
        ok = SerializeAndPush(std::move(list)) && ok;
    }
    return ok;
}

// Pushes one item per record that is not empty. A batch that cannot be serialized is discarded
// with an alarm, and a failed push does not stop the loop; either makes the result false.
bool FlusherHttp::SerializeAndPush(BatchedEventsList&& list) {
    const CollectionPipelineContext& context = GetContext();
    bool ok = true;
    JexRecords records;
    // The serializer consumes the batch, so whatever is needed from it afterwards has to be copied
    // first.
    for (auto& batch : list) {
        // Where the batch begins in its file: a record lost at exit takes the file's
        // saved position back there.
        const SourcePosition source = batch.mSource;
        std::string errorMsg;
        if (!mSerializer->DoSerializeRecords(std::move(batch), records, errorMsg)) {
            LOG_WARNING(context.GetLogger(),
                        ("failed to serialize event group", errorMsg)("action", "discard data")("plugin", sName)(
                            "config", context.GetConfigName()));
            SendSerializeFailAlarm(context, sName, errorMsg);
            ok = false;
            continue;
        }
        for (size_t i = 0; i < records.Count(); ++i) {
            const std::string_view record = records.Record(i);
            if (record.empty()) {
                continue;
            }
            std::unique_ptr<JexHttpSenderQueueItem> item = MakeItem(record);
            // Every record of the batch carries the same start position, because the batch is the
            // smallest unit whose place in the file is known here.
            if (source.IsSet()) {
                item->mSourcePositions.push_back(source);
            }
            ok = PushToQueue(std::move(item)) && ok;
        }
    }
    return ok;
}

// Yields one of three kinds of item. With both attachment fields empty it goes out as plain JSON,
// with only mAttachment set as a form without a file, and with both set as a form with the file. A
// path that Check refuses leaves both empty, so the record still goes out, without its file path
// member.
std::unique_ptr<JexHttpSenderQueueItem> FlusherHttp::MakeItem(std::string_view record) {
    // Only the serializer's own text of the member can name a file: a record without it
    // goes out as it is, unparsed.
    if (record.find(kFileKeyQuoted) == std::string_view::npos) {
        return std::make_unique<JexHttpSenderQueueItem>(std::string(record), record.size(), this, mQueueKey);
    }
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // The text search also hits nested members: {"content":{"filepath_postfile":"x"}} passes it
    // but has no such member at the top level, so the record is sent unchanged. Text that does not
    // parse as a JSON object is treated the same way.
    if (!reader->parse(record.data(), record.data() + record.size(), &root, &errors) || !errors.empty()
        || !root.isObject() || !root.isMember(JEX_FILE_PATH_KEY)) {
        return std::make_unique<JexHttpSenderQueueItem>(std::string(record), record.size(), this, mQueueKey);
    }
    const Json::Value& member = root[JEX_FILE_PATH_KEY];
    // Copied before the removal below, since `member` refers into `root` and is invalid once the
    // entry is gone. A value that is not a string counts as no path.
    const std::string path = member.isString() ? member.asString() : std::string();
    root.removeMember(JEX_FILE_PATH_KEY);
    std::string data = CompactJson(root);
    // Read before the move, as the order in which arguments are evaluated is not fixed and `data`
    // could already be empty.
    const size_t size = data.size();
    auto item = std::make_unique<JexHttpSenderQueueItem>(std::move(data), size, this, mQueueKey);
    if (path == JEX_NO_FILE) {
        item->mAttachment = path;
    } else if (!path.empty()) {
        std::string canonical;
        std::string reason;
        if (JexAttachments::GetInstance()->Check(path, canonical, reason)) {
            // Two spellings are kept: the path as the event gave it goes into the header and the
            // file name, the resolved one is used to open and delete the file.
            item->mAttachment = path;
            item->mAttachmentFile = std::move(canonical);
        } else {
            // The path came from event content: quoted, so that it cannot forge log lines.
            LOG_WARNING(sLogger,
                        ("file not attached", reason)("file", Json::valueToQuotedString(path.c_str()))(
                            "action", "send the record without file")("config", GetContext().GetConfigName()));
        }
    }
    return item;
}

// Builds the request for one try. The header set must match the body: the form is attached later
// in CustomizeCurlHandle, which tests the same mAttachment field.
bool FlusherHttp::BuildRequest(SenderQueueItem* item,
                               std::unique_ptr<HttpSinkRequest>& request,
                               bool* /*keepItem*/,
                               std::string* /*errMsg*/) {
    AddCounter(mSendCnt, 1);
    const auto* jexItem = static_cast<const JexHttpSenderQueueItem*>(item);
    std::map<std::string, std::string> headers;
    if (!jexItem->mAttachment.empty()) {
        headers["User-Agent"] = "jex_file";
        headers["Content-Type"] = "multipart/form-data";
        // The value goes into a header line. It is either the "None" marker or a path that passed
        // Check, which refuses control characters, so no line break can end the header early.
        headers[JEX_FILE_PATH_KEY] = jexItem->mAttachment;
    } else {
        headers["User-Agent"] = "jex_log";
        headers["Content-Type"] = "application/json";
        // Set only for the JSON body, whose size is known here; libcurl works out the length of a
        // form itself.
        headers["Content-Length"] = std::to_string(item->mData.size());
    }
    // One try in the sink: retries are the completion's decision.
    auto built = std::make_unique<JexHttpSinkRequest>(HttpRequestSpec{.method = "POST",
                                                                       .useHttps = mEnableTLS,
                                                                       .host = mRemoteIP,
                                                                       .port = static_cast<int32_t>(mPort),
                                                                       .path = mRemoteURL,
                                                                       .header = std::move(headers),
                                                                       .maxTryCnt = 1},
                                                      item);
    if (mEnableTLS) {
        CurlTLS tls;
        tls.mCaFile = mCAFile;
        built->mTls = std::move(tls);
    }
    request = std::move(built);
    return true;
}

// Gives the handle its form body when the item has an attachment; a JSON item leaves the handle as
// it is. The record is always the part "log", and the part "file" is added only if the file can
// still be opened as a regular file.
void FlusherHttp::CustomizeCurlHandle(HttpSinkRequest* request, CURL* curl) {
    auto* jexRequest = static_cast<JexHttpSinkRequest*>(request);
    const auto* item = static_cast<const JexHttpSenderQueueItem*>(request->mItem);
    // A retried transfer gets a new handle: the body of the last one goes with it.
    jexRequest->FreeMime();
    if (item->mAttachment.empty()) {
        return;
    }
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* log = curl_mime_addpart(mime);
    curl_mime_name(log, "log");
    curl_mime_type(log, "application/json");
    // libcurl copies the data into the part, so the form does not depend on the item's text
    // afterwards.
    curl_mime_data(log, item->mData.data(), item->mData.size());
    if (!item->mAttachmentFile.empty()) {
        // Time may have passed in the queue since Check, so the file is opened and tested anew. If
        // it is gone, the form goes out with the record alone, and the headers still name the
        // path.
        const int fd = ::open(item->mAttachmentFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            curl_mimepart* file = curl_mime_addpart(mime);
            curl_mime_name(file, "file");
            curl_mime_filename(file, LastComponent(item->mAttachment).c_str());
            // The part takes over the FileSource and closes the descriptor when freed, so it must
            // not be closed here. The size from fstat becomes the announced length of the part.
            curl_mime_data_cb(file, st.st_size, &ReadFile, &SeekFile, &FreeFile, new FileSource{fd});
        } else {
            const int err = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            LOG_WARNING(sLogger,
                        ("file not attached", std::strerror(err))(
                            "file", Json::valueToQuotedString(item->mAttachmentFile.c_str()))(
                            "action", "send the record without file")("config", GetContext().GetConfigName()));
        }
    }
    // libcurl does not take ownership of the form, which must stay alive until the transfer ends;
    // the request keeps it for FreeMime.
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    jexRequest->mMime = mime;
}

void FlusherHttp::OnAddHandleFailed(HttpSinkRequest* request) {
    AddCounter(mDiscardCnt, 1);
    static_cast<JexHttpSinkRequest*>(request)->FreeMime();
}

// Decides the fate of an item after one try. The sending count is lowered first, whatever the
// outcome, so that no path leaves a finished transfer counted as running. The form is freed before
// the file is deleted, which closes the descriptor first.
void FlusherHttp::OnTransferDone(HttpSinkRequest* request) {
    AddCounter(mSendDoneCnt, 1);
    SenderQueueItem* item = request->mItem;
    GetServices().SenderQueues().DecreaseSendingCount(item->mQueueKey, item);
    static_cast<JexHttpSinkRequest*>(request)->FreeMime();
    const HttpResponse& response = request->mResponse;
    const bool network = response.GetNetworkStatus().mKind != NetworkStatusKind::Success;
    // Zero stands for "no HTTP answer", so a network failure can never match the 200 below.
    const int32_t status = network ? 0 : response.GetStatusCode();

    if (status == 200) {
        AddCounter(mSuccessCnt, 1);
        const auto* jexItem = static_cast<const JexHttpSenderQueueItem*>(item);
        std::string reason;
        // A failed deletion is only logged. The server has the record, so the item is finished all
        // the same; a retry would send it twice.
        if (!jexItem->mAttachmentFile.empty() && !JexAttachments::GetInstance()->Remove(jexItem->mAttachmentFile, reason)) {
            LOG_WARNING(sLogger,
                        ("failed to delete sent file", reason)(
                            "file", Json::valueToQuotedString(jexItem->mAttachmentFile.c_str()))(
                            "config", GetContext().GetConfigName()));
        }
        HandleItemAfterSend(item, false);
        return;
    }

    AddCounter(mServerErrorCnt, 1);
    const std::string reason = network ? "network error: " + response.GetNetworkStatus().mErrMsg
                                       : "status code " + std::to_string(status);
    // A network failure, 429 and 5xx may pass with time and are retried. Any other status is
    // final: 404 drops the item at once, and so does 204, as only 200 counts as success.
    const bool retriable = network || status >= 500 || status == 429;
    const auto now = mClock();
    // The limit is measured from the time the item was queued, not by the number of tries, so time
    // spent waiting counts as well.
    if (!retriable || SendGiveUp::Passed(now - item->mEnqueTime)) {
        Drop(item, reason, status);
        return;
    }
    if (WarnNow()) {
        LOG_WARNING(sLogger,
                    ("failed to send request", reason)("action", "retry later")("try cnt", item->mTryCnt)(
                        "config", GetContext().GetConfigName()));
    }
    // Its retry failed too: the event waits, and the operator should know why. The alarm
    // manager merges these into one alarm per interval.
    if (item->mTryCnt > 1) {
        RaiseSendAlarm(SEND_DATA_FAIL_ALARM, reason, "retry later");
    }
    // The wait doubles with each try: 1, 2, 4, 8 and 16 seconds after tries one to five, then 32
    // cut to 30. Capping the doublings at 5 also keeps the shift within range for an item tried
    // many times.
    const uint32_t doublings = std::min<uint32_t>(item->mTryCnt - 1, 5);
    HandleItemAfterSend(
        item, true, now + std::min<std::chrono::seconds>(kFirstRetryDelay * (1U << doublings), kMaxRetryDelay));
}

// Ends an item that will not be sent again. Its attached file stays on disk, since only a status
// of 200 leads to a deletion.
void FlusherHttp::Drop(SenderQueueItem* item, const std::string& reason, int32_t status) {
    AddCounter(mDiscardCnt, 1);
    const CollectionPipelineContext& context = GetContext();
    LOG_WARNING(sLogger,
                ("failed to send request", reason)("status code", status)("action", "discard data")(
                    "try cnt", item->mTryCnt)("module", sName)("config", context.GetConfigName()));
    RaiseSendAlarm(DISCARD_DATA_ALARM, reason, "discard data");
    HandleItemAfterSend(item, false);
}

// The fields are joined by tabs into one message, with the reason first, so that retry and discard
// alarms have the same layout.
void FlusherHttp::RaiseSendAlarm(AlarmType type, const std::string& reason, const char* action) {
    const CollectionPipelineContext& context = GetContext();
    AlarmManager::GetInstance()->SendAlarm(type,
                                           "failed to send request: " + reason + "\taction: " + action + "\tmodule: "
                                               + sName + "\tconfig: " + context.GetConfigName(),
                                           context.GetRegion(),
                                           context.GetProjectName(),
                                           context.GetConfigName(),
                                           context.GetLogstoreName());
}

// True at most once per interval for the whole flusher, however many items fail: after a warning
// at second 100, second 109 gives false and 110 true. Zero means that none was given yet. The
// exchange succeeds only if no other thread changed the time since it was loaded, so of several
// callers arriving together one warns.
bool FlusherHttp::WarnNow() {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count();
    int64_t last = mLastRetryWarning.load();
    return (last == 0 || now - last >= kRetryWarningIntervalSec) && mLastRetryWarning.compare_exchange_strong(last, now);
}

} // namespace ferrow
