/*
 * Turns a configuration's single file path into a base directory, a file name pattern, depth
 * limits and exclude lists, and then decides which directories and files belong to that
 * configuration. Init must run first: it splits the path, sorts the exclude entries by how they
 * are matched, and has BuildWildcardPrefixes prepare the data that selects between plain and
 * wildcard matching. IsMatch is the central test; with container discovery it first translates a
 * host path to the configured side through the container records, which UpdateContainerInfo and
 * RemoveContainerInfo maintain. Matching reuses per-thread scratch strings, so nested calls must
 * not share one.
 */
#include "file_server/FileDiscoveryOptions.h"

#include <fnmatch.h>
#include <unistd.h>

#include <json/value.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "common/ParamExtractor.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

// Both a mismatch and an fnmatch error count as no match. With FNM_PATHNAME a '*' stops at '/';
// with flags 0 it runs across it, which is how "**" entries reach any depth.
bool Matches(const std::string& pattern, const char* text, int flags) {
    return fnmatch(pattern.c_str(), text, flags) == 0;
}

// Only '*' and '?' count as wildcards here. A path whose only pattern syntax is a bracket
// expression is handled as a plain path.
bool HasWildcard(const std::string& text) {
    return text.find_first_of("*?") != std::string::npos;
}

int32_t CountSeparators(const std::string& path) {
    return CountSeparatorsFrom(path, 0);
}

// Scratch strings for the NUL-terminated texts fnmatch needs; one set per thread, so
// that matching allocates nothing once they have grown.
std::string& FullPathBuffer() {
    thread_local std::string buffer;
    return buffer;
}
// Separate from FullPathBuffer because MatchWildcardPath works on its cut-off prefix in the same
// expression that calls IsPathInBlacklist, which fills the other buffer.
std::string& PrefixBuffer() {
    thread_local std::string buffer;
    return buffer;
}
// IsMatch passes this string by reference to MatchWildcardPath and IsPathInBlacklist, which write
// to the two other buffers. Using either of those here would overwrite the path while it is being
// matched.
std::string& ContainerPathBuffer() {
    thread_local std::string buffer;
    return buffer;
}

} // namespace

// Compares whole path components: "/var/log" is a prefix of "/var/log" and "/var/log/app" but not
// of "/var/logs". A prefix other than "/" must come without a trailing slash, since the character
// after it has to be the separator.
bool IsDirectoryPrefix(const std::string& prefix, const std::string& dirPath) {
    // Root already ends in its separator, so the general test would look for a second '/' at index
    // 1 and reject "/var".
    if (prefix.size() == 1 && prefix[0] == '/') {
        return !dirPath.empty() && dirPath[0] == '/';
    }
    return dirPath.size() >= prefix.size() && dirPath.compare(0, prefix.size(), prefix) == 0
        && (dirPath.size() == prefix.size() || dirPath[prefix.size()] == '/');
}

// Passing the length of a base directory as `from` gives the number of levels below it: for
// "/var/log" (8 characters) and "/var/log/a/b" the result is 2. A start past the end gives 0.
int32_t CountSeparatorsFrom(const std::string& path, size_t from) {
    int32_t count = 0;
    for (size_t i = from; i < path.size(); ++i) {
        count += path[i] == '/';
    }
    return count;
}

namespace {

constexpr ParamSpec kDiscoveryKeys[] = {
    Required("FilePaths",
             ParamKind::kStringList,
             "one path of the files to collect: a directory, \"/\", a file name pattern; \"/**/\" before the name "
             "also searches the sub-directories"),
    Optional("MaxDirSearchDepth",
             ParamKind::kInt,
             "0",
             "with \"/**/\": how many directory levels below the base are searched; negative: no limit"),
    Optional("PreservedDirDepth",
             ParamKind::kInt,
             "-1",
             "directories deeper than this below the base stop being watched while idle; negative: never"),
    Optional("ExcludeFilePaths", ParamKind::kStringList, "", "absolute path patterns of files not to collect"),
    Optional("ExcludeFiles", ParamKind::kStringList, "", "file name patterns not to collect"),
    Optional("ExcludeDirs", ParamKind::kStringList, "", "absolute path patterns of directories not to search"),
    Optional("AllowingCollectingFilesInRootDir",
             ParamKind::kBool,
             "false",
             "allow a base directory of \"/\" (agent-wide once set)"),
    Optional("AllowingIncludedByMultiConfigs",
             ParamKind::kBool,
             "false",
             "let a file matched by another configuration be collected by this one too"),
};

} // namespace

const ParamTable FileDiscoveryOptions::sParams{kDiscoveryKeys, {}};

// Only a bad FilePaths makes this return false; a bad optional parameter is reported and
// initialization goes on. The exclude lists are appended to and not reset, so call it once per
// object.
bool FileDiscoveryOptions::Init(const Json::Value& config,
                                const CollectionPipelineContext& ctx,
                                const std::string& pluginType) {
    std::string errorMsg;

    if (!GetMandatoryListParam(config, "FilePaths", mFilePaths, errorMsg)) {
        return AbortOnParamError(ctx, pluginType, errorMsg);
    }
    if (mFilePaths.size() != 1) {
        return AbortOnParamError(ctx, pluginType, "list param FilePaths has more than 1 element");
    }

    std::filesystem::path path(mFilePaths[0]);
    if (!path.has_root_directory()) {
        std::error_code ec;
        const std::filesystem::path cwd = std::filesystem::current_path(ec);
        // If the working directory can't be read, the path becomes empty and is rejected by the
        // base and pattern check below.
        path = ec ? std::filesystem::path() : cwd / path;
    }
    path = path.lexically_normal();
    // Normalizing keeps a trailing slash, so "/var/log/" has no file name; the base is then left
    // empty to have the path rejected instead of collecting from its parent.
    mBasePath = path.has_filename() ? path.parent_path().string() : std::string();
    mFilePattern = path.filename().string();
    if (mBasePath.empty() || mFilePattern.empty()) {
        return AbortOnParamError(ctx, pluginType, "string param FilePaths[0] is invalid");
    }

    if (mBasePath.size() > 2 && mBasePath.compare(mBasePath.size() - 3, 3, "/**") == 0) {
        mBasePath.resize(mBasePath.size() - 3);
        if (mBasePath.empty()) {
            mBasePath = "/";
        }
        if (!GetOptionalIntParam(config, "MaxDirSearchDepth", mMaxDirSearchDepth, errorMsg)) {
            DefaultParamWithWarning(ctx, pluginType, errorMsg, mMaxDirSearchDepth);
        }
    }
    BuildWildcardPrefixes();

    if (!GetOptionalIntParam(config, "PreservedDirDepth", mPreservedDirDepth, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, mPreservedDirDepth);
    }

    if (!GetOptionalListParam(config, "ExcludeFilePaths", mExcludeFilePaths, errorMsg)) {
        IgnoreParamWithWarning(ctx, pluginType, errorMsg);
        // Drops anything the failed read may have stored, so that no partial list is applied.
        mExcludeFilePaths.clear();
    }
    for (size_t i = 0; i < mExcludeFilePaths.size(); ++i) {
        const std::string& entry = mExcludeFilePaths[i];
        // Entries with "**" are kept apart because they are matched without FNM_PATHNAME, while in
        // the others a '*' stays within one directory level.
        if (entry.empty() || entry[0] != '/') {
            IgnoreParamWithWarning(
                ctx, pluginType, "string param ExcludeFilePaths[" + std::to_string(i) + "] is not absolute");
        } else if (entry.find("**") != std::string::npos) {
            mRecursiveFilePathBlacklist.push_back(entry);
        } else {
            mFilePathBlacklist.push_back(entry);
        }
    }

    if (!GetOptionalListParam(config, "ExcludeFiles", mExcludeFiles, errorMsg)) {
        IgnoreParamWithWarning(ctx, pluginType, errorMsg);
        mExcludeFiles.clear();
    }
    for (size_t i = 0; i < mExcludeFiles.size(); ++i) {
        const std::string& entry = mExcludeFiles[i];
        // These patterns are compared with the bare file name, which holds no '/', so an entry
        // with a separator could not match.
        if (entry.find('/') != std::string::npos) {
            IgnoreParamWithWarning(
                ctx, pluginType, "string param ExcludeFiles[" + std::to_string(i) + "] contains path separator");
        } else {
            mFileNameBlacklist.push_back(entry);
        }
    }

    if (!GetOptionalListParam(config, "ExcludeDirs", mExcludeDirs, errorMsg)) {
        IgnoreParamWithWarning(ctx, pluginType, errorMsg);
        mExcludeDirs.clear();
    }
    for (size_t i = 0; i < mExcludeDirs.size(); ++i) {
        const std::string& entry = mExcludeDirs[i];
        // The order of the tests matters: "**" also satisfies HasWildcard, so it has to be tested
        // first. Entries without a wildcard go to the plain list, which excludes a whole sub-tree
        // by prefix.
        if (entry.empty() || entry[0] != '/') {
            IgnoreParamWithWarning(
                ctx, pluginType, "string param ExcludeDirs[" + std::to_string(i) + "] is not absolute");
        } else if (entry.find("**") != std::string::npos) {
            mRecursiveDirBlacklist.push_back(entry);
        } else if (HasWildcard(entry)) {
            mWildcardDirBlacklist.push_back(entry);
        } else {
            mDirBlacklist.push_back(entry);
        }
    }

    // Computed from the accepted entries, so a configuration whose entries were all ignored skips
    // the exclude checks. Code that adds to one of these lists later must update the flag, or the
    // new entry is not consulted.
    mBlacklistEnabled = !mDirBlacklist.empty() || !mWildcardDirBlacklist.empty() || !mRecursiveDirBlacklist.empty()
        || !mFilePathBlacklist.empty() || !mRecursiveFilePathBlacklist.empty() || !mFileNameBlacklist.empty();

    if (!GetOptionalBoolParam(
            config, "AllowingCollectingFilesInRootDir", mAllowingCollectingFilesInRootDir, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, mAllowingCollectingFilesInRootDir);
    } else if (mAllowingCollectingFilesInRootDir) {
        // The flag is only raised here: a configuration that says false does not take back what
        // another one allowed.
        FLAGS_enable_root_path_collection = true;
    }

    if (!GetOptionalBoolParam(config, "AllowingIncludedByMultiConfigs", mAllowingIncludedByMultiConfigs, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, mAllowingIncludedByMultiConfigs);
    }
    return true;
}

void FileDiscoveryOptions::BuildWildcardPrefixes() {
    mWildcardPrefixes.clear();
    mWildcardLevelNames.clear();
    mBaseSeparatorCount = 0;

    const size_t firstWildcard = mBasePath.find_first_of("*?");
    if (mBasePath.empty() || firstWildcard == std::string::npos || firstWildcard == 0) {
        return;
    }
    const size_t lastSlash = mBasePath.rfind('/', firstWildcard);
    if (lastSlash == std::string::npos) {
        return;
    }
    mWildcardPrefixes.push_back(lastSlash == 0 ? std::string("/") : mBasePath.substr(0, lastSlash));

    auto levelName = [](std::string component) { return HasWildcard(component) ? std::string() : component; };
    size_t componentStart = lastSlash + 1;
    for (size_t pos = mBasePath.find('/', componentStart); pos != std::string::npos;
         pos = mBasePath.find('/', componentStart)) {
        mWildcardPrefixes.push_back(mBasePath.substr(0, pos));
        mWildcardLevelNames.push_back(levelName(mBasePath.substr(componentStart, pos - componentStart)));
        componentStart = pos + 1;
    }
    mWildcardPrefixes.push_back(mBasePath);
    mWildcardLevelNames.push_back(levelName(mBasePath.substr(mBasePath.rfind('/') + 1)));
    mBaseSeparatorCount = static_cast<uint16_t>(CountSeparators(mBasePath));
}

// Flags 0 leave out FNM_PERIOD, so "*.log" also matches the hidden file ".x.log". Excluded names
// are checked here and not in IsPathInBlacklist.
bool FileDiscoveryOptions::IsFileNameMatch(const std::string& fileName) const {
    if (!Matches(mFilePattern, fileName.c_str(), 0)) {
        return false;
    }
    if (mBlacklistEnabled) {
        for (const std::string& pattern : mFileNameBlacklist) {
            if (Matches(pattern, fileName.c_str(), 0)) {
                return false;
            }
        }
    }
    return true;
}

// With base "/var/log" and a limit of 1, "/var/log/a" passes and "/var/log/a/b" does not. A
// negative limit leaves only the prefix test.
bool FileDiscoveryOptions::IsWithinMaxDepth(const std::string& dirPath, const std::string& base) const {
    return IsDirectoryPrefix(base, dirPath)
        && (mMaxDirSearchDepth < 0 || CountSeparatorsFrom(dirPath, base.size()) <= mMaxDirSearchDepth);
}

// An empty file name asks about the directory alone and skips the name and file path checks. The
// name is tested first, before any path is searched or built.
bool FileDiscoveryOptions::IsMatch(const std::string& dirPath, const std::string& fileName) const {
    if (!fileName.empty() && !IsFileNameMatch(fileName)) {
        return false;
    }
    if (!mEnableContainerDiscovery) {
        if (!mWildcardPrefixes.empty()) {
            return MatchWildcardPath(dirPath, fileName);
        }
        return IsWithinMaxDepth(dirPath, mBasePath) && !IsPathInBlacklist(dirPath, fileName);
    }

    if (!mWildcardPrefixes.empty()) {
        const ContainerInfo* container = GetContainerPathByLogPath(dirPath);
        if (container == nullptr) {
            return false;
        }
        std::string& path = ContainerPathBuffer();
        const std::string& firstPrefix = mWildcardPrefixes[0];
        // Replaces the container's directory with the fixed part of the base: with prefix "/a" and
        // container directory "/host/c1/a", "/host/c1/a/bx" becomes "/a/bx". A prefix of "/" adds
        // nothing, because the remainder brings its own slash.
        path.assign(firstPrefix == "/" ? std::string_view() : std::string_view(firstPrefix));
        path.append(dirPath, container->mContainerBaseDir.size());
        return MatchWildcardPath(path, fileName);
    }
    if (!mContainerList) {
        return false;
    }
    // An exclusion under one container does not end the search; a later record that also covers
    // the directory may still accept it.
    for (const ContainerInfo& container : *mContainerList) {
        if (container.mContainerBaseDir.empty() || !IsWithinMaxDepth(dirPath, container.mContainerBaseDir)) {
            continue;
        }
        if (!mBlacklistEnabled) {
            return true;
        }
        // Exclude entries are written against the configured path, so "/host/c1/var/log/app" is
        // checked as "/var/log/app" when the base is "/var/log".
        std::string& configuredSide = ContainerPathBuffer();
        configuredSide.assign(mBasePath);
        configuredSide.append(dirPath, container.mContainerBaseDir.size());
        if (!IsPathInBlacklist(configuredSide, fileName)) {
            return true;
        }
    }
    return false;
}

bool FileDiscoveryOptions::MatchWildcardPath(const std::string& path, const std::string& fileName) const {
    const size_t limit = static_cast<size_t>(mBaseSeparatorCount) + 1;
    size_t found = 0;
    size_t boundary = std::string::npos; // position of the (S+1)-th '/'
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' && ++found == limit) {
            boundary = i;
            break;
        }
    }
    if (found < mBaseSeparatorCount) {
        return false;
    }
    // The path is exactly as deep as the base, so it is compared whole and no depth limit applies.
    if (found == mBaseSeparatorCount) {
        return Matches(mBasePath, path.c_str(), FNM_PATHNAME) && !IsPathInBlacklist(path, fileName);
    }
    std::string& prefix = PrefixBuffer();
    prefix.assign(path, 0, boundary);
    // The exclude check takes the full path, since an entry may name a directory below the base.
    if (!Matches(mBasePath, prefix.c_str(), FNM_PATHNAME) || IsPathInBlacklist(path, fileName)) {
        return false;
    }
    if (mMaxDirSearchDepth < 0) {
        return true;
    }
    if (mMaxDirSearchDepth == 0) {
        return false;
    }
    // Counting starts after the boundary slash, so that slash is added back as the first level.
    return CountSeparatorsFrom(path, boundary + 1) + 1 <= mMaxDirSearchDepth;
}

bool FileDiscoveryOptions::IsPathInBlacklist(const std::string& dirPath, const std::string& fileName) const {
    if (!mBlacklistEnabled) {
        return false;
    }
    if (IsDirectoryInBlacklist(dirPath)) {
        return true;
    }
    if (fileName.empty() || (mFilePathBlacklist.empty() && mRecursiveFilePathBlacklist.empty())) {
        return false;
    }
    // Built only when file path patterns exist. The slash is added conditionally so that a file in
    // "/" does not get a double one, which the patterns would not match.
    std::string& fullPath = FullPathBuffer();
    fullPath.assign(dirPath);
    if (!dirPath.empty() && dirPath.back() != '/') {
        fullPath.push_back('/');
    }
    fullPath.append(fileName);
    for (const std::string& pattern : mFilePathBlacklist) {
        if (Matches(pattern, fullPath.c_str(), FNM_PATHNAME)) {
            return true;
        }
    }
    for (const std::string& pattern : mRecursiveFilePathBlacklist) {
        if (Matches(pattern, fullPath.c_str(), 0)) {
            return true;
        }
    }
    return false;
}

bool FileDiscoveryOptions::IsDirectoryInBlacklist(const std::string& dirPath) const {
    if (!mBlacklistEnabled) {
        return false;
    }
    for (const std::string& dir : mDirBlacklist) {
        if (IsDirectoryPrefix(dir, dirPath)) {
            return true;
        }
    }
    for (const std::string& pattern : mWildcardDirBlacklist) {
        if (Matches(pattern, dirPath.c_str(), FNM_PATHNAME)) {
            return true;
        }
    }
    for (const std::string& pattern : mRecursiveDirBlacklist) {
        if (Matches(pattern, dirPath.c_str(), 0)) {
            return true;
        }
    }
    return false;
}

// Expects a directory at or below the base and logs an error for others, except with a negative
// limit, which accepts every path unchecked. Outside container discovery the exclude lists are not
// consulted.
bool FileDiscoveryOptions::IsDirWithinSearchDepth(const std::string& dirPath) const {
    if (mMaxDirSearchDepth < 0) {
        return true;
    }
    if (mEnableContainerDiscovery) {
        return IsMatch(dirPath, std::string());
    }
    const std::string& root = mWildcardPrefixes.empty() ? mBasePath : mWildcardPrefixes[0];
    if (dirPath.compare(0, root.size(), root) != 0
        || (root.size() > 1 && dirPath.size() > root.size() && dirPath[root.size()] != '/')) {
        LOG_ERROR(sLogger, ("path is not child of basePath, path", dirPath)("basePath", root));
        return false;
    }
    if (mWildcardPrefixes.empty()) {
        return CountSeparatorsFrom(dirPath, mBasePath.size()) <= mMaxDirSearchDepth;
    }
    const int32_t levels = CountSeparators(dirPath) - mBaseSeparatorCount;
    if (levels < 0) {
        LOG_ERROR(sLogger, ("invalid sub dir", dirPath)("basePath", mBasePath));
        return false;
    }
    if (levels > mMaxDirSearchDepth) {
        return false;
    }
    std::string pattern = mBasePath;
    if (pattern.back() != '*') {
        pattern.push_back('*');
    }
    if (Matches(pattern, dirPath.c_str(), 0)) {
        return true;
    }
    LOG_ERROR(sLogger, ("invalid sub dir", dirPath)("basePath", mBasePath));
    return false;
}

// A preserved depth of 1 under "/var/log" keeps "/var/log/a" (1 level) and reports "/var/log/a/b"
// (2 levels).
bool FileDiscoveryOptions::ExceedsPreservedDepth(const std::string& dirPath) const {
    return mPreservedDirDepth >= 0 && CountSeparatorsFrom(dirPath, mBasePath.size()) > mPreservedDirDepth;
}

// Sorts configurations with the deepest base first; equal depths compare as equivalent, as a sort
// predicate requires.
bool FileDiscoveryOptions::CompareByDepth(const FileDiscoveryConfig& a, const FileDiscoveryConfig& b) {
    return CountSeparators(a.first->mBasePath) > CountSeparators(b.first->mBasePath);
}

bool FileDiscoveryOptions::CompareByDepthThenAge(const FileDiscoveryConfig& a, const FileDiscoveryConfig& b) {
    const int32_t depthA = CountSeparators(a.first->mBasePath);
    const int32_t depthB = CountSeparators(b.first->mBasePath);
    if (depthA != depthB) {
        return depthA > depthB;
    }
    // At equal depth the configuration created earlier comes first.
    return a.second->GetCreateTime() < b.second->GetCreateTime();
}

// Without a resolver every record is accepted as parsed. The resolver receives the record by
// reference and may change it, so resolve before storing or comparing.
bool FileDiscoveryOptions::ResolveBaseDir(ContainerInfo& info, const CollectionPipelineContext* ctx) const {
    return mContainerBaseDirResolver == nullptr || mContainerBaseDirResolver(info, ctx, this);
}

// "AllCmd" replaces the whole list; other parameters add or replace one container by ID. False
// does not always mean that nothing changed: if the resolver rejects some records of "AllCmd", the
// accepted ones are stored all the same.
bool FileDiscoveryOptions::UpdateContainerInfo(const Json::Value& params, const CollectionPipelineContext* ctx) {
    if (!mContainerList) {
        return false;
    }
    std::string error;
    if (params.isObject() && params.isMember("AllCmd")) {
        std::vector<ContainerInfo> parsed;
        if (!ContainerInfo::ParseAllFromJson(params["AllCmd"], parsed, error)) {
            LOG_ERROR(sLogger,
                      ("invalid all docker container params", "skip this path")("params", params.toStyledString())(
                          "errorMsg", error));
            return false;
        }
        // Cleared only after parsing succeeded, so malformed parameters leave the current list in
        // place.
        mContainerList->clear();
        bool allAccepted = true;
        for (ContainerInfo& info : parsed) {
            if (ResolveBaseDir(info, ctx)) {
                mContainerList->push_back(std::move(info));
            } else {
                allAccepted = false;
            }
        }
        return allAccepted;
    }

    ContainerInfo info;
    if (!ContainerInfo::ParseFromJson(params, info, error)) {
        LOG_ERROR(sLogger, ("invalid container info update param", error)("action", "ignore current cmd"));
        return false;
    }
    if (!ResolveBaseDir(info, ctx)) {
        return false;
    }
    for (ContainerInfo& existing : *mContainerList) {
        if (existing.mID == info.mID) {
            // Replacing in place keeps the record's position, which matters because
            // GetContainerPathByLogPath prefers later records.
            existing = std::move(info);
            return true;
        }
    }
    mContainerList->push_back(std::move(info));
    return true;
}

// Removing an ID that is not in the list still returns true; only a missing list or unreadable
// parameters give false.
bool FileDiscoveryOptions::RemoveContainerInfo(const Json::Value& params) {
    if (!mContainerList) {
        return false;
    }
    ContainerInfo info;
    std::string error;
    if (!ContainerInfo::ParseFromJson(params, info, error)) {
        LOG_ERROR(sLogger, ("invalid container info update param", error)("action", "ignore current cmd"));
        return false;
    }
    for (auto it = mContainerList->begin(); it != mContainerList->end(); ++it) {
        if (it->mID == info.mID) {
            mContainerList->erase(it);
            break;
        }
    }
    return true;
}

// True means there is nothing to apply, which includes parameters that can't be parsed and a
// record the resolver rejects. A missing list is compared as an empty one.
bool FileDiscoveryOptions::IsContainerInfoUnchanged(const Json::Value& params, const CollectionPipelineContext* ctx) {
    if (!mEnableContainerDiscovery) {
        return true;
    }
    static const std::vector<ContainerInfo> sNoContainers;
    const std::vector<ContainerInfo>& current = mContainerList ? *mContainerList : sNoContainers;
    std::string error;
    if (params.isObject() && params.isMember("AllCmd")) {
        std::vector<ContainerInfo> parsed;
        if (!ContainerInfo::ParseAllFromJson(params["AllCmd"], parsed, error)) {
            LOG_ERROR(sLogger, ("invalid container info update param", error)("action", "ignore current cmd"));
            return true;
        }
        // With equal sizes and IDs that do not repeat, finding each current record among the
        // parsed ones is enough to show that none was added.
        if (parsed.size() != current.size()) {
            return false;
        }
        for (const ContainerInfo& existing : current) {
            auto it = std::find_if(
                parsed.begin(), parsed.end(), [&](const ContainerInfo& p) { return p.mID == existing.mID; });
            if (it == parsed.end()) {
                return false;
            }
            // Stored records went through the resolver, so the parsed one must too before the two
            // are compared.
            if (!ResolveBaseDir(*it, ctx)) {
                return true;
            }
            if (!(existing == *it)) {
                return false;
            }
        }
        return true;
    }

    ContainerInfo info;
    if (!ContainerInfo::ParseFromJson(params, info, error)) {
        LOG_ERROR(sLogger, ("invalid container info update param", error)("action", "ignore current cmd"));
        return true;
    }
    if (!ResolveBaseDir(info, ctx)) {
        return true;
    }
    return std::any_of(current.begin(), current.end(), [&](const ContainerInfo& c) { return c == info; });
}

// Searches from the back, so when several container directories cover the path, the last record in
// the list wins, not the longest match. The pointer refers into the list and must not be kept
// across an update or removal.
ContainerInfo* FileDiscoveryOptions::GetContainerPathByLogPath(const std::string& dirPath) const {
    if (!mContainerList) {
        return nullptr;
    }
    for (auto it = mContainerList->rbegin(); it != mContainerList->rend(); ++it) {
        // A record the resolver left without a directory holds no path.
        if (!it->mContainerBaseDir.empty() && IsDirectoryPrefix(it->mContainerBaseDir, dirPath)) {
            return &*it;
        }
    }
    return nullptr;
}

} // namespace ferrow
