// Which files belong to one file-collecting configuration: one configured path (a base
// directory and a file-name pattern), depth limits, blacklists and, in container mode,
// the containers whose files it follows. Built once by Init from the input's
// parameters, then only read (the container list apart) by the config manager, the
// event dispatcher, the pollers, the event handlers and the readers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file_server/ContainerInfo.h"

namespace Json {
class Value;
}

namespace ferrow {

class CollectionPipelineContext;
struct ParamTable;
class FileDiscoveryOptions;

// A registered file-collecting configuration: its options and its pipeline's context.
using FileDiscoveryConfig = std::pair<FileDiscoveryOptions*, const CollectionPipelineContext*>;

// Fills in a container's base directory; false rejects the record. Installed by the
// owning input.
using ContainerBaseDirResolver = bool (*)(ContainerInfo&, const CollectionPipelineContext*,
                                          const FileDiscoveryOptions*);

class FileDiscoveryOptions {
public:
    // The keys Init reads.
    static const ParamTable sParams;

    // False only when "FilePaths" is unusable; every other problem is reported on the
    // context and the default stays.
    bool Init(const Json::Value& config, const CollectionPipelineContext& ctx, const std::string& pluginType);

    // Does file `fileName` in `dirPath` belong here; with an empty name, does the
    // directory.
    bool IsMatch(const std::string& dirPath, const std::string& fileName) const;
    bool IsDirectoryInBlacklist(const std::string& dirPath) const;
    // The directory blacklists, then the two file-path blacklists.
    bool IsPathInBlacklist(const std::string& dirPath, const std::string& fileName) const;
    // The directory test of a wildcard base path.
    bool MatchWildcardPath(const std::string& path, const std::string& fileName) const;
    // May this directory be watched for this configuration.
    bool IsDirWithinSearchDepth(const std::string& dirPath) const;
    // Does the directory lie deeper than the preserved depth (its watch may time out).
    bool ExceedsPreservedDepth(const std::string& dirPath) const;

    // Strict weak orders over registered configurations: deeper base paths first; the
    // second then older pipelines first.
    static bool CompareByDepth(const FileDiscoveryConfig& a, const FileDiscoveryConfig& b);
    static bool CompareByDepthThenAge(const FileDiscoveryConfig& a, const FileDiscoveryConfig& b);

    // Container list commands (the parameter objects of the container path commands).
    bool UpdateContainerInfo(const Json::Value& params, const CollectionPipelineContext* ctx);
    bool RemoveContainerInfo(const Json::Value& params);
    // True when applying the update would leave the list as it is.
    bool IsContainerInfoUnchanged(const Json::Value& params, const CollectionPipelineContext* ctx);
    // The last record of the list whose base directory holds `dirPath`; null when none.
    ContainerInfo* GetContainerPathByLogPath(const std::string& dirPath) const;

    const std::vector<std::string>& GetFilePaths() const { return mFilePaths; }
    int32_t GetMaxDirSearchDepth() const { return mMaxDirSearchDepth; }
    int32_t GetPreservedDirDepth() const { return mPreservedDirDepth; }
    const std::string& GetBasePath() const { return mBasePath; }
    const std::string& GetFilePattern() const { return mFilePattern; }
    const std::vector<std::string>& GetWildcardPrefixes() const { return mWildcardPrefixes; }
    const std::vector<std::string>& GetWildcardLevelNames() const { return mWildcardLevelNames; }
    uint16_t GetBaseSeparatorCount() const { return mBaseSeparatorCount; }
    bool IsBlacklistEnabled() const { return mBlacklistEnabled; }
    bool IsAllowingCollectingFilesInRootDir() const { return mAllowingCollectingFilesInRootDir; }
    bool IsAllowingIncludedByMultiConfigs() const { return mAllowingIncludedByMultiConfigs; }
    bool IsContainerDiscoveryEnabled() const { return mEnableContainerDiscovery; }
    bool IsTailingAllMatchedFiles() const { return mTailingAllMatchedFiles; }
    const std::shared_ptr<std::vector<ContainerInfo>>& GetContainerInfo() const { return mContainerList; }

    // Set by the owning input.
    void SetEnableContainerDiscoveryFlag(bool flag) { mEnableContainerDiscovery = flag; }
    void SetContainerBaseDirResolver(ContainerBaseDirResolver resolver) { mContainerBaseDirResolver = resolver; }
    void SetContainerInfo(std::shared_ptr<std::vector<ContainerInfo>> list) { mContainerList = std::move(list); }
    void SetTailingAllMatchedFiles(bool flag) { mTailingAllMatchedFiles = flag; }

    // The parsed blacklists, for the option tables of the tests and the pollers.
    const std::vector<std::string>& GetDirBlacklist() const { return mDirBlacklist; }
    const std::vector<std::string>& GetWildcardDirBlacklist() const { return mWildcardDirBlacklist; }
    const std::vector<std::string>& GetRecursiveDirBlacklist() const { return mRecursiveDirBlacklist; }
    const std::vector<std::string>& GetFilePathBlacklist() const { return mFilePathBlacklist; }
    const std::vector<std::string>& GetRecursiveFilePathBlacklist() const { return mRecursiveFilePathBlacklist; }
    const std::vector<std::string>& GetFileNameBlacklist() const { return mFileNameBlacklist; }

private:
    void BuildWildcardPrefixes();
    bool IsFileNameMatch(const std::string& fileName) const;
    bool IsWithinMaxDepth(const std::string& dirPath, const std::string& base) const;
    bool ResolveBaseDir(ContainerInfo& info, const CollectionPipelineContext* ctx) const;

    std::vector<std::string> mFilePaths;
    int32_t mMaxDirSearchDepth = 0;
    int32_t mPreservedDirDepth = -1;
    std::vector<std::string> mExcludeFilePaths;
    std::vector<std::string> mExcludeFiles;
    std::vector<std::string> mExcludeDirs;
    bool mAllowingCollectingFilesInRootDir = false;
    bool mAllowingIncludedByMultiConfigs = false;

    std::string mBasePath;
    std::string mFilePattern;
    std::vector<std::string> mWildcardLevelNames;
    std::vector<std::string> mWildcardPrefixes;
    uint16_t mBaseSeparatorCount = 0;

    bool mBlacklistEnabled = false;
    std::vector<std::string> mDirBlacklist;
    std::vector<std::string> mWildcardDirBlacklist;
    std::vector<std::string> mRecursiveDirBlacklist;
    std::vector<std::string> mFilePathBlacklist;
    std::vector<std::string> mRecursiveFilePathBlacklist;
    std::vector<std::string> mFileNameBlacklist;

    bool mEnableContainerDiscovery = false;
    std::shared_ptr<std::vector<ContainerInfo>> mContainerList;
    ContainerBaseDirResolver mContainerBaseDirResolver = nullptr;
    bool mTailingAllMatchedFiles = false;
};

// P is a directory prefix of D when D begins with P and either equals it or continues
// with '/' right after it; "/" is a directory prefix of every absolute path.
bool IsDirectoryPrefix(const std::string& prefix, const std::string& dirPath);
// The '/' characters of `path` at positions at or after `from`: the depth of a
// directory below a base directory of length `from`.
int32_t CountSeparatorsFrom(const std::string& path, size_t from);

} // namespace ferrow
