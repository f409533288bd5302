/*
 * Decides which id the host reports and keeps it, with the cloud instance identity, in a shared
 * record. A load reads the identity file and picks an id, a fetch from the metadata service may
 * replace it later, and a save writes back what the current id type needs. Loads, cloud updates
 * and saves run one at a time under mUpdateMutex; readers take only mCurrentMutex, which is
 * acquired second where both are held. A save does nothing before the first load, because the load
 * sets the file's path.
 */
#include "common/host/HostIdentityProvider.h"

#include <curl/curl.h>
#include <gflags/gflags.h>
#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app_config/AgentPaths.h"
#include "common/FileSystemUtil.h"
#include "common/JsonUtil.h"
#include "common/UUIDUtil.h"
#include "logger/Logger.h"

// UpdateHostId falls back on this only when the cloud identity is incomplete and no assist machine
// id was found; empty means not set.
DEFINE_string(agent_host_id, "", "");
DEFINE_string(instance_metadata_endpoint,
              "169.254.169.254",
              "address of the cloud instance metadata service (host or host:port)");

namespace ferrow {

namespace {

// The first three keys are looked up in the service's document and in the identity file alike, the
// other three in the file only. Renaming one makes files already written useless for that kind of
// id.
const char* const kInstanceIdKey = "instance-id";
const char* const kOwnerAccountIdKey = "owner-account-id";
const char* const kRegionIdKey = "region-id";
const char* const kRandomHostIdKey = "random-hostid";
const char* const kAssistMachineIdKey = "koru-assist-machine-id";
const char* const kCustomHostIdKey = "custom-hostid";
// A token is a short opaque text; anything longer, or with a line break, is refused
// so that it can never smuggle another header into the next request.
constexpr size_t kMaxTokenSize = 1024;

// libcurl may deliver a body in several pieces, so each is appended to what came before.
size_t AppendBody(char* data, size_t size, size_t nmemb, void* out) {
    if (data == nullptr) {
        return 0;
    }
    static_cast<std::string*>(out)->append(data, size * nmemb);
    return size * nmemb;
}

void SleepOneSecond() {
    struct timespec req = {1, 0};
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        req = rem;
    }
}

// One request to the metadata service; CURLE_OK when the transfer succeeded.
CURLcode Perform(CURL* handle, const std::string& path, const char* method, const std::string& header, std::string& body) {
    // libcurl keeps only a pointer to this list, so it must outlive the transfer and is freed
    // after it; the URL text is copied.
    struct curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    if (headers == nullptr) {
        return CURLE_OUT_OF_MEMORY;
    }
    std::string url = "http://" + FLAGS_instance_metadata_endpoint + path;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // Redirects are not followed, no proxy from the environment is used and only plain
    // http is spoken: the identity must come from the service itself and the token
    // must reach no one else.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    // Keeps libcurl from using signals for time-outs, which would disturb a process with several
    // threads. The time-out of one second covers the whole transfer.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    return rc;
}

} // namespace

// A longer text is cut: of 200 characters the first 127 are kept, and the last byte stays for the
// terminator.
IdString& IdString::operator=(std::string_view s) {
    mLen = std::min(s.size(), sizeof(mBuf) - 1);
    memcpy(mBuf, s.data(), mLen);
    mBuf[mLen] = '\0';
    return *this;
}

std::string HostIdTypeToString(HostIdType type) {
    switch (type) {
        case CUSTOM:
            return "CUSTOM";
        case KORU:
            return "KORU";
        case KORU_ASSIST:
            return "KORU_ASSIST";
        case LOCAL:
            return "LOCAL";
    }
    return "UNKNOWN";
}

HostIdentityProvider* HostIdentityProvider::GetInstance() {
    static HostIdentityProvider* sInstance = new HostIdentityProvider(); // read by threads until exit
    return sInstance;
}

// A first record exists before any load, so readers get a non-null pointer from the start. Flags
// must be parsed before the first GetInstance call for their value to show in it.
HostIdentityProvider::HostIdentityProvider()
    : mAssistMachineIdPath("/usr/local/share/corvex-assist/hybrid/machine-id"),
      mInstanceIdentityJson(std::make_unique<Json::Value>()) {
    auto first = std::make_shared<InstanceIdentity>();
    first->mHostID = FLAGS_agent_host_id;
    first->mHostIdType = CUSTOM;
    mCurrent = std::move(first);
}

// Defined here because the header only declares Json::Value, and deleting it through unique_ptr
// needs the full type.
HostIdentityProvider::~HostIdentityProvider() = default;

void HostIdentityProvider::LoadAssistMachineId() {
    if (mAssistMachineIdLoaded) {
        return;
    }
    // Set before the read, so a missing or unreadable file is not tried again: an id that appears
    // later is seen only after a restart.
    mAssistMachineIdLoaded = true;
    if (PathExists(mAssistMachineIdPath) && !ReadFileContent(mAssistMachineIdPath, mAssistMachineId, 8192)) {
        mAssistMachineId.clear();
    }
}

void HostIdentityProvider::GenerateRandomHostId() {
    // An id restored from the file or made earlier is kept, so the host does not change its name.
    // The flag marks an id made in this process, which SaveInstanceIdentity has to write.
    if (mRandomHostId.empty()) {
        mRandomHostIdGenerated = true;
        mRandomHostId = CalculateRandomUUID();
    }
}

void HostIdentityProvider::Publish(std::shared_ptr<const InstanceIdentity> next) {
    std::shared_ptr<const InstanceIdentity> old;
    {
        std::lock_guard<std::mutex> lock(mCurrentMutex);
        old = std::exchange(mCurrent, std::move(next));
    }
    // `old` goes here, outside the lock, unless a reader still holds it.
}

// Tries the sources in a fixed order: complete cloud identity, assist machine id, agent_host_id
// flag, random id. With an incomplete meta, no machine id and the flag set to "web-1", the record
// gets "web-1" and CUSTOM. Both callers hold mUpdateMutex, which guards the cached ids used here.
void HostIdentityProvider::UpdateHostId(const KoruMeta& meta, InstanceIdentity& next) {
    IdString newId;
    HostIdType newType;
    if (meta.IsComplete()) {
        newId = meta.mInstanceID.View();
        newType = KORU;
    } else {
        LoadAssistMachineId();
        if (!mAssistMachineId.empty()) {
            newId = mAssistMachineId;
            newType = KORU_ASSIST;
        } else if (!FLAGS_agent_host_id.empty()) {
            newId = FLAGS_agent_host_id;
            newType = CUSTOM;
        } else {
            GenerateRandomHostId();
            newId = mRandomHostId;
            newType = LOCAL;
        }
    }
    auto current = GetInstanceIdentity();
    if (!(current->mHostID == newId) || current->mHostIdType != newType) {
        LOG_INFO(sLogger,
                 ("change hostId, id from", current->mHostID.ToString())("to", newId.ToString())(
                     "type from", HostIdTypeToString(current->mHostIdType))("to", HostIdTypeToString(newType)));
    }
    next.mHostID = newId;
    next.mHostIdType = newType;
}

bool HostIdentityProvider::UpdateKoruMeta(const KoruMeta& meta) {
    if (!meta.IsComplete()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mUpdateMutex);
    auto current = GetInstanceIdentity();
    // Only the instance id counts as a change; account and region are taken over along with a new
    // one. Checked under the lock, so two threads bringing the same new id publish it once.
    if (current->mInstanceID == meta.mInstanceID) {
        return false;
    }
    LOG_INFO(sLogger,
             ("koru mInstanceID changed, old mInstanceID", current->mInstanceID.ToString())(
                 "new mInstanceID", meta.mInstanceID.ToString()));
    auto next = std::make_shared<InstanceIdentity>(*current);
    next->mInstanceID = meta.mInstanceID.View();
    next->mOwnerAccountID = meta.mOwnerAccountID.View();
    next->mRegionID = meta.mRegionID.View();
    UpdateHostId(meta, *next);
    Publish(std::move(next));
    return true;
}

// A host id is chosen and published even when the file is missing or broken; the result tells only
// whether the file was usable. An incomplete meta leaves the copied cloud fields as they were.
bool HostIdentityProvider::LoadInstanceIdentityFromFile() {
    std::lock_guard<std::mutex> lock(mUpdateMutex);
    mInstanceIdentityFile = GetAgentDataDir() + "instance_identity";
    KoruMeta meta;
    bool result = false;
    if (PathExists(mInstanceIdentityFile)) {
        std::string text;
        std::string errMsg;
        Json::Value doc;
        if (!ReadFileContent(mInstanceIdentityFile, text, 8192)) {
            LOG_ERROR(sLogger, ("read instanceIdentity from file fail, file", mInstanceIdentityFile)("instanceIdentity", text));
        } else if (!ParseJsonString(text, doc, errMsg)) {
            LOG_WARNING(sLogger,
                        ("parse instanceIdentity from file fail", errMsg)("instanceIdentity", text)(
                            "file", mInstanceIdentityFile));
        } else {
            *mInstanceIdentityJson = doc;
            if (ParseKoruMeta(text, meta)) {
                result = true;
            } else if (doc.isObject() && doc.isMember(kRandomHostIdKey) && doc[kRandomHostIdKey].isString()) {
                // Restored, not generated: mRandomHostIdGenerated is left alone, so a save does
                // not rewrite what the file already holds.
                mRandomHostId = doc[kRandomHostIdKey].asString();
                result = true;
            } else if (doc.isObject()
                       && ((doc.isMember(kAssistMachineIdKey) && doc[kAssistMachineIdKey].isString())
                           || (doc.isMember(kCustomHostIdKey) && doc[kCustomHostIdKey].isString()))) {
                // The stored value is not taken over: UpdateHostId goes by the machine id file and
                // the flag.
                result = true;
            } else {
                LOG_ERROR(sLogger,
                          ("instanceIdentity is ready, but no koru meta, random-hostid, koru-assist-machine-id or "
                           "custom-hostid found, file",
                           mInstanceIdentityFile)("instanceIdentity", text));
            }
        }
    }
    auto next = std::make_shared<InstanceIdentity>(*GetInstanceIdentity());
    if (meta.IsComplete()) {
        next->mInstanceID = meta.mInstanceID.View();
        next->mOwnerAccountID = meta.mOwnerAccountID.View();
        next->mRegionID = meta.mRegionID.View();
    }
    UpdateHostId(meta, *next);
    Publish(std::move(next));
    return result;
}

void HostIdentityProvider::SaveInstanceIdentity() {
    std::lock_guard<std::mutex> lock(mUpdateMutex);
    if (mInstanceIdentityFile.empty()) {
        return; // nothing was loaded, so there is no file of ours to rewrite
    }
    auto current = GetInstanceIdentity();
    Json::Value doc(Json::objectValue);
    // Only the id in use is written, so a random id in the file is gone once a save follows the
    // switch to a cloud identity.
    switch (current->mHostIdType) {
        case KORU:
            doc[kInstanceIdKey] = current->mInstanceID.ToString();
            doc[kOwnerAccountIdKey] = current->mOwnerAccountID.ToString();
            doc[kRegionIdKey] = current->mRegionID.ToString();
            break;
        case LOCAL:
            if (!mRandomHostIdGenerated) {
                return;
            }
            doc[kRandomHostIdKey] = mRandomHostId;
            break;
        case KORU_ASSIST:
            if (mAssistMachineId.empty()) {
                return;
            }
            doc[kAssistMachineIdKey] = mAssistMachineId;
            break;
        case CUSTOM:
            doc[kCustomHostIdKey] = FLAGS_agent_host_id;
            break;
        default:
            return;
    }
    *mInstanceIdentityJson = doc;
    DumpInstanceIdentity();
}

void HostIdentityProvider::DumpInstanceIdentity() {
    // The helper writes a temporary file beside the target and renames it into place.
    std::string text = mInstanceIdentityJson->toStyledString();
    std::string errMsg;
    if (!AtomicWriteFile(mInstanceIdentityFile, text, errMsg)) {
        LOG_ERROR(sLogger, ("failed to write instanceIdentity to file", mInstanceIdentityFile)("error", errMsg));
        return;
    }
    LOG_INFO(sLogger, ("write instanceIdentity to file success, fileName", mInstanceIdentityFile)("instanceIdentity", text));
}

bool ParseKoruMeta(const std::string& text, KoruMeta& meta) {
    Json::Value doc;
    std::string errMsg;
    if (!ParseJsonString(text, doc, errMsg)) {
        LOG_WARNING(sLogger, ("parse koru meta fail, errMsg", errMsg)("meta", text));
        return false;
    }
    // Member lookups in jsoncpp are meant for objects, so a document such as [1] skips them and
    // adds nothing to meta.
    if (doc.isObject()) {
        if (doc.isMember(kInstanceIdKey) && doc[kInstanceIdKey].isString()) {
            meta.mInstanceID = doc[kInstanceIdKey].asString();
        }
        if (doc.isMember(kOwnerAccountIdKey) && doc[kOwnerAccountIdKey].isString()) {
            meta.mOwnerAccountID = doc[kOwnerAccountIdKey].asString();
        }
        if (doc.isMember(kRegionIdKey) && doc[kRegionIdKey].isString()) {
            meta.mRegionID = doc[kRegionIdKey].asString();
        }
    }
    // Fields that are missing or not strings keep what the caller passed in, so only a fresh meta
    // makes the answer describe this text alone.
    return meta.IsComplete();
}

bool FetchKoruMeta(KoruMeta& meta) {
    CURL* handle = nullptr;
    // Each failed try sleeps a second, so giving up blocks the calling thread for about five.
    for (int attempt = 0; attempt < 5 && handle == nullptr; ++attempt) {
        handle = curl_easy_init();
        if (handle == nullptr) {
            SleepOneSecond();
        }
    }
    if (handle == nullptr) {
        LOG_WARNING(sLogger,
                    ("curl handler cannot be initialized during user environment identification",
                     "koru meta may be mislabeled"));
        return false;
    }
    std::string token;
    CURLcode rc = Perform(handle, "/latest/api/token", "PUT", "X-corvex-koru-metadata-token-ttl-seconds:3600", token);
    if (rc != CURLE_OK) {
        LOG_INFO(sLogger, ("fetch koru token fail", curl_easy_strerror(rc)));
        curl_easy_cleanup(handle);
        return false;
    }
    if (token.size() > kMaxTokenSize || token.find_first_of("\r\n") != std::string::npos) {
        LOG_WARNING(sLogger, ("fetch koru token fail", "invalid token")("size", token.size()));
        curl_easy_cleanup(handle);
        return false;
    }
    // Drops the PUT method and the pointer to the header list Perform has already freed; an open
    // connection stays for reuse.
    curl_easy_reset(handle);
    std::string document;
    rc = Perform(handle, "/latest/dynamic/instance-identity/document", "GET", "X-corvex-koru-metadata-token: " + token,
                 document);
    if (rc != CURLE_OK) {
        LOG_INFO(sLogger, ("fetch koru meta fail", curl_easy_strerror(rc)));
        curl_easy_cleanup(handle);
        return false;
    }
    bool ok = ParseKoruMeta(document, meta);
    curl_easy_cleanup(handle);
    return ok;
}

bool FetchAndUpdateKoruMeta() {
    KoruMeta meta;
    if (!FetchKoruMeta(meta)) {
        return false;
    }
    // False also when the fetch worked but the instance id is the one already published.
    return HostIdentityProvider::GetInstance()->UpdateKoruMeta(meta);
}

} // namespace ferrow
