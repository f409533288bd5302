/*
 * Answers agents' heartbeat and fetch requests from tables the tests fill, over a loopback HTTP
 * server. A request enters through the base's Handle, which records it, takes the path's next
 * scripted fault, has the derived Answer build the protobuf body and then bends the reply as the
 * fault says. Heartbeats are answered with the differences between what is assigned and what the
 * agent reports, fetches with the assigned details. Test threads and the server's handler share
 * all this state under mMutex. Derived constructors must end with Start, and derived destructors
 * must begin with Shutdown.
 */
#include "test/support/FakeConfigServer.h"

namespace ferrow::test {

namespace v1 = configserver::proto;
namespace v2 = configserver::proto::v2;

namespace {
// Put before the request's own id, so the two can't be equal: "7" comes back as "foreign-7".
const std::string kForeignPrefix = "foreign-";

// A message with no field set serializes to zero bytes, so an empty result is a possible usual
// answer.
std::string SerializedOrEmpty(const google::protobuf::Message& message) {
    std::string out;
    message.SerializeToString(&out);
    return out;
}
} // namespace

FakeConfigServerBase::FakeConfigServerBase(std::optional<TlsFiles> tls) : mTls(std::move(tls)) {
}

// Repeats the derived destructor's Shutdown. On its own it would come too late, as Answer is pure
// virtual once the derived part is gone.
FakeConfigServerBase::~FakeConfigServerBase() {
    Shutdown();
}

void FakeConfigServerBase::Shutdown() {
    // A handler waiting in a hang must be let go first, since it occupies the server's thread.
    ReleaseHangs();
    // Null if Start was never reached.
    if (mServer) {
        mServer->Stop();
    }
}

void FakeConfigServerBase::Start() {
    mServer = std::make_unique<LoopbackHttpServer>(mTls);
    // The handler ends in the virtual Answer, so the derived object's members must exist before
    // this runs.
    mServer->SetHandler([this](const RecordedRequest& request) { return Handle(request); });
}

std::string FakeConfigServerBase::Address(const std::string& host, bool https) const {
    return (https ? "https://" : "") + host + ":" + std::to_string(Port());
}

// Faults queue per path: with two added, the next two requests to that path take one each and the
// third is answered as usual. The path must equal the request's target exactly.
void FakeConfigServerBase::AddFault(const std::string& path, ConfigServerFault fault) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFaults[path].push_back(fault);
}

void FakeConfigServerBase::ReleaseHangs() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set under the mutex so that a handler between testing the flag and going to sleep can't
        // miss the wake-up. It is never cleared, so a hang is possible only before the first
        // release.
        mHangsReleased = true;
    }
    mChanged.notify_all();
}

bool FakeConfigServerBase::WaitForHang(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    // False on timeout. After ReleaseHangs a hang no longer gives up the mutex, so this can't
    // observe one.
    return mChanged.wait_for(lock, timeout, [this] { return mHanging > 0; });
}

std::vector<ConfigServerRequest> FakeConfigServerBase::Requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

size_t FakeConfigServerBase::RequestCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests.size();
}

size_t FakeConfigServerBase::RequestCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t count = 0;
    for (const auto& request : mRequests) {
        count += request.path == path ? 1 : 0;
    }
    return count;
}

// The count is the total since construction, not of new requests: with 2 recorded already, pass 3
// to wait for one more.
bool FakeConfigServerBase::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mRequests.size() >= count; });
}

HttpReply FakeConfigServerBase::Handle(const RecordedRequest& request) {
    std::unique_lock<std::mutex> lock(mMutex);
    mRequests.push_back({request.target, request.body, request.headers, request.method});
    // The mutex stays held until the reply is built or a hang begins, so a waiter woken here also
    // finds what Answer recorded for this request.
    mChanged.notify_all();
    std::optional<ConfigServerFault> fault;
    auto faults = mFaults.find(request.target);
    if (faults != mFaults.end() && !faults->second.empty()) {
        fault = faults->second.front();
        // Taken off before the path is looked at, so a fault on an unknown path is used up by its
        // 404.
        faults->second.pop_front();
    }
    // The id lies inside the serialized body, so this fault has to be passed to Answer; the switch
    // below has nothing left to do for it.
    const bool foreign = fault && fault->kind == ConfigServerFault::Kind::kForeignRequestId;
    std::optional<std::string> body = Answer(request.target, request.body, foreign);
    if (!body) {
        return HttpReply(404);
    }
    HttpReply reply(200, {{"Content-Type", "application/x-protobuf"}}, *body);
    if (!fault) {
        return reply;
    }
    switch (fault->kind) {
        case ConfigServerFault::Kind::kStatus:
            reply.status = fault->status;
            break;
        case ConfigServerFault::Kind::kEmptyBody:
            reply.body.clear();
            break;
        case ConfigServerFault::Kind::kStatusEmptyBody:
            reply.status = fault->status;
            reply.body.clear();
            break;
        case ConfigServerFault::Kind::kGarbageBody:
            // Every byte has its continuation bit set, so the first field tag never ends and
            // parsing fails.
            reply.body = std::string(16, '\xff');
            break;
        case ConfigServerFault::Kind::kTruncatedBody:
            // pop_back on an empty string is undefined.
            if (!reply.body.empty()) {
                reply.body.pop_back();
            }
            break;
        case ConfigServerFault::Kind::kForeignRequestId:
            break;
        case ConfigServerFault::Kind::kDelay:
            reply.delay = fault->delay;
            break;
        case ConfigServerFault::Kind::kHang:
            // Holds the server's one thread: the providers send one request at a time.
            ++mHanging;
            // Wakes WaitForHang, whose caller gets the mutex once the wait below gives it up.
            mChanged.notify_all();
            // Waiting releases mMutex; otherwise ReleaseHangs could never set the flag, and the
            // getters would block as long as the hang lasts. The usual answer follows afterwards.
            mChanged.wait(lock, [this] { return mHangsReleased; });
            --mHanging;
            break;
    }
    return reply;
}

// Paths compare case-sensitively: "HeartBeat" here and "Heartbeat" in version 2 differ, so a
// heartbeat of the wrong version gets a 404.
const std::string FakeConfigServerV1::kHeartbeatPath = "/Agent/HeartBeat";
const std::string FakeConfigServerV1::kFetchPath = "/Agent/FetchPipelineConfig";

FakeConfigServerV1::FakeConfigServerV1(std::optional<TlsFiles> tls) : FakeConfigServerBase(std::move(tls)) {
    Start();
}

FakeConfigServerV1::~FakeConfigServerV1() {
    // Must precede the destruction of the tables that Answer reads.
    Shutdown();
}

// Replaces an earlier assignment of the name. Heartbeats compare versions only, so a new detail
// under the same version is not announced.
void FakeConfigServerV1::Assign(const std::string& name,
                                int64_t version,
                                const std::string& detail,
                                const std::string& context) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAssigned[name] = {version, detail, context};
}

void FakeConfigServerV1::Unassign(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAssigned.erase(name);
}

// Replaces results not yet sent. An empty vector still counts as scripted and gives an answer
// without results.
void FakeConfigServerV1::ScriptCheckResults(std::vector<v1::ConfigCheckResult> results) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScriptedResults = std::move(results);
}

void FakeConfigServerV1::ScriptDetails(std::vector<v1::ConfigDetail> details) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScriptedDetails = std::move(details);
}

std::vector<v1::HeartBeatRequest> FakeConfigServerV1::Heartbeats() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeartbeats;
}

std::vector<v1::FetchPipelineConfigRequest> FakeConfigServerV1::Fetches() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFetches;
}

// Runs with mMutex held by Handle, so it must not call the public methods, which lock that mutex
// again.
std::optional<std::string> FakeConfigServerV1::Answer(const std::string& path, const std::string& body, bool foreign) {
    if (path == kHeartbeatPath) {
        v1::HeartBeatRequest request;
        request.ParseFromString(body);
        mHeartbeats.push_back(request);
        v1::HeartBeatResponse response;
        response.set_request_id(foreign ? kForeignPrefix + request.request_id() : request.request_id());
        if (mScriptedResults) {
            for (const auto& result : *mScriptedResults) {
                *response.add_pipeline_check_results() = result;
            }
            // Good for one answer; the next heartbeat is computed again.
            mScriptedResults.reset();
            return SerializedOrEmpty(response);
        }
        // With a at 2 and b at 1 assigned, and a at 1 and c at 5 reported, the answer is a
        // MODIFIED 1 to 2, b NEW 0 to 1 and c DELETED from 5.
        std::map<std::string, int64_t> held;
        for (const auto& info : request.pipeline_configs()) {
            held[info.name()] = info.version();
        }
        for (const auto& [name, assignment] : mAssigned) {
            auto it = held.find(name);
            // Any difference counts, so an assigned version lower than the held one is also
            // MODIFIED.
            if (it != held.end() && it->second == assignment.version) {
                continue;
            }
            v1::ConfigCheckResult* result = response.add_pipeline_check_results();
            result->set_type(v1::PIPELINE_CONFIG);
            result->set_name(name);
            result->set_old_version(it == held.end() ? 0 : it->second);
            result->set_new_version(assignment.version);
            result->set_context(assignment.context);
            result->set_check_status(it == held.end() ? v1::NEW : v1::MODIFIED);
        }
        for (const auto& [name, version] : held) {
            if (mAssigned.count(name) == 0) {
                v1::ConfigCheckResult* result = response.add_pipeline_check_results();
                result->set_type(v1::PIPELINE_CONFIG);
                result->set_name(name);
                result->set_old_version(version);
                result->set_check_status(v1::DELETED);
            }
        }
        return SerializedOrEmpty(response);
    }
    if (path == kFetchPath) {
        v1::FetchPipelineConfigRequest request;
        request.ParseFromString(body);
        mFetches.push_back(request);
        v1::FetchPipelineConfigResponse response;
        response.set_request_id(foreign ? kForeignPrefix + request.request_id() : request.request_id());
        if (mScriptedDetails) {
            for (const auto& detail : *mScriptedDetails) {
                *response.add_config_details() = detail;
            }
            mScriptedDetails.reset();
            return SerializedOrEmpty(response);
        }
        for (const auto& wanted : request.req_configs()) {
            auto it = mAssigned.find(wanted.name());
            // A name withdrawn since the heartbeat is left out, not answered with an error.
            if (it == mAssigned.end()) {
                continue;
            }
            v1::ConfigDetail* detail = response.add_config_details();
            detail->set_type(v1::PIPELINE_CONFIG);
            detail->set_name(wanted.name());
            // The version assigned now, which may be newer than the one the heartbeat announced.
            detail->set_version(it->second.version);
            detail->set_context(it->second.context);
            detail->set_detail(it->second.detail);
        }
        return SerializedOrEmpty(response);
    }
    // Handle turns this into a 404.
    return std::nullopt;
}

const std::string FakeConfigServerV2::kHeartbeatPath = "/Agent/Heartbeat";
const std::string FakeConfigServerV2::kFetchPipelinePath = "/Agent/FetchPipelineConfig";
const std::string FakeConfigServerV2::kFetchInstancePath = "/Agent/FetchInstanceConfig";

FakeConfigServerV2::FakeConfigServerV2(std::optional<TlsFiles> tls) : FakeConfigServerBase(std::move(tls)) {
    Start();
}

FakeConfigServerV2::~FakeConfigServerV2() {
    Shutdown();
}

// Pipelines and instances have separate tables, so one name can be assigned in both.
void FakeConfigServerV2::Assign(Kind kind, const std::string& name, int64_t version, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mMutex);
    TableOf(kind).assigned[name] = {version, detail};
}

// Statuses and fetches recorded for the name stay; the next heartbeat still listing it is told of
// the withdrawal.
void FakeConfigServerV2::Unassign(Kind kind, const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    TableOf(kind).assigned.erase(name);
}

// Applies from the next heartbeat, which both carries the flags and leaves out the details of the
// kinds they name.
void FakeConfigServerV2::SetFetchFlags(uint64_t flags) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFetchFlags = flags;
}

std::map<std::string, FakeConfigServerV2::Status> FakeConfigServerV2::Statuses(Kind kind) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return TableOf(kind).statuses;
}

std::vector<v2::HeartbeatRequest> FakeConfigServerV2::Heartbeats() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeartbeats;
}

std::vector<v2::FetchConfigRequest> FakeConfigServerV2::Fetches(Kind kind) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return TableOf(kind).fetches;
}

// Records what one heartbeat reports for a kind, then adds an update per difference. With a at 2
// assigned and a at 1 and c at 5 reported, it adds a at 2 and c at -1.
void FakeConfigServerV2::Updates(Table& table,
                                 const google::protobuf::RepeatedPtrField<v2::ConfigInfo>& reported,
                                 bool inline_,
                                 google::protobuf::RepeatedPtrField<v2::ConfigDetail>& updates) {
    std::map<std::string, int64_t> held;
    for (const auto& info : reported) {
        // Overwrites per name and removes nothing, so a name no longer reported keeps its last
        // status.
        table.statuses[info.name()] = {info.version(), info.status(), info.message()};
        // A name reported at -1 counts as not held: it is sent again if assigned, and gets no
        // second withdrawal if not.
        if (info.version() != -1) {
            held[info.name()] = info.version();
        }
    }
    for (const auto& [name, assignment] : table.assigned) {
        auto it = held.find(name);
        if (it != held.end() && it->second == assignment.version) {
            continue;
        }
        v2::ConfigDetail* update = updates.Add();
        update->set_name(name);
        update->set_version(assignment.version);
        // Without the detail, the agent has to fetch it by name.
        if (inline_) {
            update->set_detail(assignment.detail);
        }
    }
    for (const auto& [name, version] : held) {
        if (table.assigned.count(name) == 0) {
            v2::ConfigDetail* update = updates.Add();
            update->set_name(name);
            update->set_version(-1);
        }
    }
}

std::optional<std::string> FakeConfigServerV2::Answer(const std::string& path, const std::string& body, bool foreign) {
    if (path == kHeartbeatPath) {
        v2::HeartbeatRequest request;
        request.ParseFromString(body);
        mHeartbeats.push_back(request);
        v2::HeartbeatResponse response;
        response.set_request_id(foreign ? kForeignPrefix + request.request_id() : request.request_id());
        response.set_flags(mFetchFlags);
        // A set flag turns inlining off for its kind alone: with 2, pipelines come as name and
        // version while instances keep their details.
        Updates(mPipelines, request.continuous_pipeline_configs(), (mFetchFlags & v2::FetchContinuousPipelineConfigDetail) == 0,
                *response.mutable_continuous_pipeline_config_updates());
        Updates(mInstances, request.instance_configs(), (mFetchFlags & v2::FetchInstanceConfigDetail) == 0,
                *response.mutable_instance_config_updates());
        return SerializedOrEmpty(response);
    }
    if (path == kFetchPipelinePath || path == kFetchInstancePath) {
        const bool pipelines = path == kFetchPipelinePath;
        // Table, request list and response list must all follow the same kind, or names would be
        // looked up among the other kind's assignments.
        Table& table = pipelines ? mPipelines : mInstances;
        v2::FetchConfigRequest request;
        request.ParseFromString(body);
        table.fetches.push_back(request);
        v2::FetchConfigResponse response;
        response.set_request_id(foreign ? kForeignPrefix + request.request_id() : request.request_id());
        const auto& wanted = pipelines ? request.continuous_pipeline_configs() : request.instance_configs();
        auto* out = pipelines ? response.mutable_continuous_pipeline_config_updates()
                              : response.mutable_instance_config_updates();
        for (const auto& info : wanted) {
            auto it = table.assigned.find(info.name());
            if (it == table.assigned.end()) {
                continue;
            }
            v2::ConfigDetail* detail = out->Add();
            detail->set_name(info.name());
            detail->set_version(it->second.version);
            // Sent whatever the fetch flags say, as this is the answer that supplies the details
            // left out of heartbeats.
            detail->set_detail(it->second.detail);
        }
        return SerializedOrEmpty(response);
    }
    return std::nullopt;
}

} // namespace ferrow::test
