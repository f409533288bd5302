// What the watcher tests share: configuration files written into a temporary
// directory with a last write time that moves on at every write (so a rewrite is
// always seen as a change, however coarse the file system's clock), the recording
// plug-ins and a test task registered under the types the documents name, and the
// loads a watcher makes counted.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "config/ConfigDiff.h"
#include "config/ConfigFeedbackReceiver.h"
#include "config/ConfigUtil.h"
#include "config/watcher/ConfigWatcher.h"
#include "task_pipeline/TaskPipelineManager.h"
#include "task_pipeline/TaskRegistry.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/NoopTask.h"
#include "test/support/RecordingPlugins.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

// Records every status the managers report, as "name STATUS".
class StatusRecorder : public ConfigFeedbackable {
public:
    void FeedbackContinuousPipelineConfigStatus(const std::string& name, ConfigFeedbackStatus status) override {
        mSeen.push_back(name + " " + std::string(ToStringView(status)));
    }
    void FeedbackInstanceConfigStatus(const std::string& name, ConfigFeedbackStatus status) override {
        mSeen.push_back(name + " " + std::string(ToStringView(status)));
    }
    void FeedbackOnetimePipelineConfigStatus(const std::string&, const std::string&, ConfigFeedbackStatus) override {}

    std::vector<std::string> mSeen;
};

// Documents of each kind the tests write.
inline const std::string kPipeline = R"({"inputs": [{"Type": "input_w"}], "flushers": [{"Type": "flusher_w"}]})";
inline const std::string kPipeline2
    = R"({"inputs": [{"Type": "input_w"}], "flushers": [{"Type": "flusher_w", "Target": "two"}]})";
inline const std::string kBadPipeline = R"({"inputs": [{"Type": "input_w"}]})";
inline const std::string kBadPipeline2 = R"({"inputs": [{"Type": "input_w"}], "flushers": []})";
inline const std::string kDisabledPipeline = R"({"enable": false, "inputs": [{"Type": "input_w"}]})";
inline const std::string kTask = R"({"task": {"Type": "task_idle"}})";
inline const std::string kTask2 = R"({"task": {"Type": "task_idle", "Round": 2}})";
inline const std::string kBadTask = R"({"task": {"Type": "task_none"}})";
inline const std::string kBadTask2 = R"({"task": {"Type": "task_none", "Round": 2}})";
inline const std::string kDisabledTask = R"({"enable": false, "task": {"Type": "task_idle"}})";

// A pipeline with the singleton input, created at `createTime`.
inline std::string SingletonPipeline(int createTime, const std::string& target = "one") {
    return R"({"createTime": )" + std::to_string(createTime)
        + R"(, "inputs": [{"Type": "input_single"}], "flushers": [{"Type": "flusher_w", "Target": ")" + target
        + R"("}]})";
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pipeline build adds the tag processor of its own.
        RegisterRecordingPlugins({"input_w"}, {"processor_tag_native"}, {"flusher_w"});
        PluginRegistry::GetInstance()->RegisterInputCreator(
            std::make_unique<RecordingCreator<InputInstance, RecordingInput>>("input_single"), true);
        TaskRegistry::GetInstance()->RegisterCreator("task_idle", [] { return std::make_unique<NoopTask>("task_idle"); });
        TakeAlarms();
    }
    void TearDown() override {
        PipelineConfigDiff pipelines;
        pipelines.mRemoved = CollectionPipelineManager::GetInstance()->GetAllConfigNames();
        CollectionPipelineManager::GetInstance()->UpdatePipelines(pipelines);
        TaskConfigDiff tasks;
        tasks.mRemoved = TaskPipelineManager::GetInstance()->GetAllPipelineNames();
        TaskPipelineManager::GetInstance()->UpdatePipelines(tasks);
        TakeAlarms();
    }

    // Writes the file and moves its last write time past every earlier write.
    std::string Write(const std::string& file, const std::string& content) {
        const std::string path = mDir.Write(file, content);
        Touch(path);
        return path;
    }
    void Touch(const std::string& path) {
        static auto sNext = std::filesystem::file_time_type::clock::now();
        sNext += std::chrono::seconds(1);
        std::filesystem::last_write_time(path, sNext);
    }
    // Counts every load of the watcher, then loads as the watcher does.
    void CountLoads(ConfigWatcher& watcher) {
        watcher.SetDetailLoader([this](const std::filesystem::path& path, Json::Value& detail) {
            ++mLoads;
            return LoadConfigDetailFromFile(path, detail);
        });
    }

    TempDir mDir;
    int mLoads = 0;
};

// The names of a list of configurations, in list order.
template <typename Config>
std::vector<std::string> Names(const std::vector<Config>& configs) {
    std::vector<std::string> names;
    for (const Config& config : configs) {
        names.push_back(config.mName);
    }
    return names;
}

using Strings = std::vector<std::string>;

// Every file descriptor of the process taken while it lives: an open, a directory
// listing included, fails with EMFILE. The copies are of one descriptor, so no path
// of the machine (a device, a mount) decides whether they can be taken.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        getrlimit(RLIMIT_NOFILE, &mSaved);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers' runtime opens a pipe to check that memory can be read (the
        // vptr check of every logged stream): without a descriptor it reports a fault
        // that is none.
        mSanitized = true;
        return;
#endif
        rlimit low = mSaved;
        low.rlim_cur = std::min<rlim_t>(mSaved.rlim_cur, 1024);
        setrlimit(RLIMIT_NOFILE, &low);
        int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (; fd >= 0; fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
            mFds.push_back(fd);
        }
        mErrno = errno;
        const int probe = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (probe >= 0) {
            ::close(probe);
            mErrno = 0;
        }
    }
    ~DescriptorsUsedUp() {
        for (int fd : mFds) {
            ::close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &mSaved);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    // Empty when an open fails with EMFILE now, else what went otherwise.
    std::string Failure() const {
        if (mSanitized) {
            return "descriptors not used up under a sanitizer, whose runtime needs some";
        }
        return mErrno == EMFILE ? std::string() : "descriptors not used up: " + std::string(std::strerror(mErrno));
    }

private:
    rlimit mSaved{};
    std::vector<int> mFds;
    int mErrno = 0;
    bool mSanitized = false;
};

// Some line, without its location, is exactly `line`.
inline bool HasLine(const LogCapture& log, const std::string& line) {
    for (const std::string& seen : log.LinesWithoutLocation()) {
        if (seen == line) {
            return true;
        }
    }
    return false;
}

} // namespace ferrow::test
