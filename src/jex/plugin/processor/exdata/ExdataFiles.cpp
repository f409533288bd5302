/*
 * Gathers the ends of configured files when an event's text contains a trigger key. Init checks
 * and copies one group's settings, and Collect works from those without changing them. The files
 * share one byte budget in list order: an early file takes what it needs and later ones get the
 * rest. The pieces are then joined in reverse, which puts the first file's tail last.
 */
#include "jex/plugin/processor/exdata/ExdataFiles.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "jex/plugin/processor/JexArchive.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

constexpr char kAnyKey[] = "*";

// The texts of an array of scalars; false when the value is no array or holds an
// object or array.
bool ReadTexts(const Json::Value& value, std::vector<std::string>& out) {
    if (!value.isArray()) {
        return false;
    }
    for (const Json::Value& element : value) {
        // Numbers, booleans and null convert as well, so 12 is taken as "12"; an object or array
        // is refused.
        if (!element.isConvertibleTo(Json::stringValue)) {
            return false;
        }
        out.push_back(element.asString());
    }
    return true;
}

// The last `count` bytes before `end` of the open file; fewer when it got shorter.
bool ReadTail(int fd, off_t end, size_t count, std::string& out) {
    out.resize(count);
    size_t done = 0;
    while (done < count) {
        // The offset moves with what was read: with an end of 1000 and a count of 300 the first
        // read starts at 700, and after 100 bytes the next starts at 800.
        const ssize_t n = ::pread(fd, out.data() + done, count - done, end - static_cast<off_t>(count - done));
        // A read interrupted by a signal is repeated and not taken for the end of the file.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that the file is now shorter than when its size was taken. After this or an
        // error, the bytes read so far are still used.
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return done > 0;
}

} // namespace

bool ExdataFiles::Init(const Json::Value& config) {
    if (!config.isObject()) {
        LOG_WARNING(sLogger, ("config error", "group is not an object"));
        return false;
    }
    if (!config.isMember("name")) {
        LOG_WARNING(sLogger, ("config error", "name not found"));
        return false;
    }
    if (!config.isMember("filelist") || !config["filelist"].isArray()) {
        LOG_WARNING(sLogger, ("config error", "filelist not found"));
        return false;
    }
    if (!config.isMember("key") || !config["key"].isArray()) {
        LOG_WARNING(sLogger, ("config error", "key not found"));
        return false;
    }
    if (!config["name"].isConvertibleTo(Json::stringValue)) {
        LOG_WARNING(sLogger, ("config error", "name is not a string"));
        return false;
    }
    mName = config["name"].asString();
    LOG_INFO(sLogger, ("name", mName));
    // Texts read before a wrong element stay in the member, so an object whose Init returned false
    // must be dropped.
    if (!ReadTexts(config["filelist"], mFiles)) {
        LOG_WARNING(sLogger, ("config error", "filelist holds a value that is not a string"));
        return false;
    }
    for (const std::string& file : mFiles) {
        LOG_INFO(sLogger, ("file", file));
    }
    if (!ReadTexts(config["key"], mKeys)) {
        LOG_WARNING(sLogger, ("config error", "key holds a value that is not a string"));
        return false;
    }
    for (const std::string& key : mKeys) {
        LOG_INFO(sLogger, ("key", key));
    }
    if (config.isMember("size")) {
        const Json::Value& size = config["size"];
        if (!size.isConvertibleTo(Json::uintValue)) {
            LOG_WARNING(sLogger, ("config error", "size is not an unsigned integer"));
            return false;
        }
        // A larger setting is lowered without failing: 20000 becomes 10240.
        mSizeKb = std::min(size.asUInt(), kMaxSizeKb);
    }
    LOG_INFO(sLogger, ("size/kb", mSizeKb));
    return true;
}

bool ExdataFiles::Matches(StringView content) const {
    return std::any_of(mKeys.begin(), mKeys.end(), [content](const std::string& key) {
        return key == kAnyKey || content.find(key) != StringView::npos;
    });
}

bool ExdataFiles::Collect(StringView content, std::string& output) const {
    if (!Matches(content)) {
        return false;
    }
    // The default of 128 gives 131072 bytes. A size of 0 ends the loop below at once, and the
    // result is false.
    const size_t limit = static_cast<size_t>(mSizeKb) * 1024;
    // Each later file's tail goes in front of what the earlier ones gave.
    std::vector<std::string> tails;
    size_t collected = 0;
    for (const std::string& file : mFiles) {
        if (collected >= limit) {
            break;
        }
        uint64_t size = 0;
        const int fd = JexArchive::OpenRegularFile(file, size);
        if (fd < 0) {
            continue;
        }
        std::string tail;
        if (size > 0) {
            // With a limit of 131072 and 100000 bytes collected, the next file gives at most
            // 31072.
            const size_t count = std::min(static_cast<size_t>(size), limit - collected);
            if (ReadTail(fd, static_cast<off_t>(size), count, tail)) {
                // Counts the bytes really read, so a file that shrank leaves its unused share to
                // the next one.
                collected += tail.size();
                tails.push_back(std::move(tail));
            }
        }
        ::close(fd);
    }
    output.reserve(collected);
    for (auto it = tails.rbegin(); it != tails.rend(); ++it) {
        output += *it;
    }
    return !output.empty();
}

} // namespace ferrow
