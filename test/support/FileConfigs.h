// File-collecting configurations for the file-server tests: a pipeline context with
// the labels alarms carry and discovery options built from JSON parameters. Register
// puts one into the file server's discovery registry; the destructor takes it out.
// Header-only: only tests that link `file_server` include it.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileServer.h"
#include "test/support/JsonText.h"

namespace ferrow::test {

class FileConfig {
public:
    // `params` is the input's JSON parameter text; Init must succeed.
    FileConfig(const std::string& name, const std::string& params, uint32_t createTime = 0) {
        mContext.SetConfigName(name);
        mContext.SetCreateTime(createTime);
        mContext.SetProjectName("project-" + name);
        mContext.SetLogstoreName("logstore-" + name);
        mContext.SetRegion("region-" + name);
        mInitOk = mOptions.Init(ParseJsonText(params), mContext, "input_file");
        EXPECT_TRUE(mInitOk) << params;
    }
    ~FileConfig() {
        if (mRegistered) {
            FileServer::GetInstance()->RemoveFileDiscoveryConfig(mContext.GetConfigName());
        }
    }
    FileConfig(const FileConfig&) = delete;
    FileConfig& operator=(const FileConfig&) = delete;

    FileConfig& Register() {
        FileServer::GetInstance()->AddFileDiscoveryConfig(mContext.GetConfigName(), &mOptions, &mContext);
        mRegistered = true;
        return *this;
    }

    FileDiscoveryOptions& Options() { return mOptions; }
    const CollectionPipelineContext& Context() const { return mContext; }
    const std::string& Name() const { return mContext.GetConfigName(); }
    FileDiscoveryConfig Config() { return {&mOptions, &mContext}; }

private:
    CollectionPipelineContext mContext;
    FileDiscoveryOptions mOptions;
    bool mInitOk = false;
    bool mRegistered = false;
};

// The parameters of a configuration with one file path and, when not null, a search
// depth and further members (a JSON object's inner text, such as "\"ExcludeDirs\":[]").
inline std::string FilePathParams(const std::string& path, const char* depth = nullptr, const std::string& more = "") {
    std::string text = "{\"FilePaths\":[\"" + path + "\"]";
    if (depth != nullptr) {
        text += ",\"MaxDirSearchDepth\":" + std::string(depth);
    }
    if (!more.empty()) {
        text += "," + more;
    }
    return text + "}";
}

} // namespace ferrow::test
