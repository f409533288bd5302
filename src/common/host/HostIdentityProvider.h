// The process-wide record of who the host is: its cloud instance identity, the host id
// the agent reports and where that id came from, persisted in "instance_identity" in
// the agent's data directory. Each update builds a new record from a copy of the
// current one and publishes it whole; a published record is never written again, so a
// reader holds a consistent record for as long as it keeps it.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

DECLARE_string(agent_host_id);
DECLARE_string(instance_metadata_endpoint);

namespace Json {
class Value;
}

namespace ferrow {

// At most 127 characters, always terminated.
class IdString {
public:
    IdString() = default;
    IdString& operator=(std::string_view s);
    std::string_view View() const { return std::string_view(mBuf, mLen); }
    std::string ToString() const { return std::string(mBuf, mLen); }
    bool empty() const { return mLen == 0; }
    size_t size() const { return mLen; }
    const char* data() const { return mBuf; }
    bool operator==(const IdString& other) const { return View() == other.View(); }

private:
    char mBuf[128] = {0};
    size_t mLen = 0;
};

enum HostIdType : int32_t {
    CUSTOM = 0,
    KORU = 1,
    KORU_ASSIST = 2,
    LOCAL = 3,
};
std::string HostIdTypeToString(HostIdType type);

struct KoruMeta {
    IdString mInstanceID;
    IdString mOwnerAccountID;
    IdString mRegionID;
    bool IsComplete() const { return !mInstanceID.empty() && !mOwnerAccountID.empty() && !mRegionID.empty(); }
};

struct InstanceIdentity {
    IdString mInstanceID;
    IdString mOwnerAccountID;
    IdString mRegionID;
    IdString mHostID;
    HostIdType mHostIdType = CUSTOM;
};

class HostIdentityProvider {
public:
    static HostIdentityProvider* GetInstance();

    // The current record; unchanged for as long as the caller holds it, however many
    // updates follow.
    std::shared_ptr<const InstanceIdentity> GetInstanceIdentity() const {
        std::lock_guard<std::mutex> lock(mCurrentMutex);
        return mCurrent;
    }

    // True when a changed, complete instance identity was published.
    bool UpdateKoruMeta(const KoruMeta& meta);
    // Reads "instance_identity" from the agent data directory and publishes the host id
    // chosen with it; true when the file held a usable identity.
    bool LoadInstanceIdentityFromFile();
    // Rewrites the identity file for the current host id type (after a load only).
    void SaveInstanceIdentity();

    // For tests: publishes `identity` as the current record.
    void SetInstanceIdentityForTest(const InstanceIdentity& identity) {
        Publish(std::make_shared<const InstanceIdentity>(identity));
    }

    HostIdentityProvider(const HostIdentityProvider&) = delete;
    HostIdentityProvider& operator=(const HostIdentityProvider&) = delete;

private:
    friend class HostIdentityProviderTest;
    HostIdentityProvider();
    ~HostIdentityProvider();

    void DumpInstanceIdentity();
    // Chooses the host id for `meta` and writes it into `next`, the record being built.
    void UpdateHostId(const KoruMeta& meta, InstanceIdentity& next);
    void LoadAssistMachineId();
    void GenerateRandomHostId();
    void Publish(std::shared_ptr<const InstanceIdentity> next);

    std::mutex mUpdateMutex; // serialises every update
    std::string mAssistMachineIdPath;
    bool mAssistMachineIdLoaded = false;
    std::string mAssistMachineId;
    // Guards only the pointer copy (libstdc++ 12's atomic shared pointer releases its
    // reader lock with relaxed order, which is not enough on Arm).
    mutable std::mutex mCurrentMutex;
    std::shared_ptr<const InstanceIdentity> mCurrent;
    std::unique_ptr<Json::Value> mInstanceIdentityJson;
    std::string mInstanceIdentityFile;
    bool mRandomHostIdGenerated = false;
    std::string mRandomHostId;
};

// Token, then identity document, from the instance metadata service.
bool FetchKoruMeta(KoruMeta& meta);
// True when `text` parsed and gave all three identity fields.
bool ParseKoruMeta(const std::string& text, KoruMeta& meta);
bool FetchAndUpdateKoruMeta();

} // namespace ferrow
