// One file group of "processor_exdata": its name (the archive entry's name), its
// trigger keys, the files whose tails it collects and the limit of what it collects.
// A plain value, read-only after Init.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/StringView.h"

namespace ferrow {

class ExdataFiles {
public:
    static constexpr uint32_t kDefaultSizeKb = 128;
    static constexpr uint32_t kMaxSizeKb = 10240;

    // Reads one object of "Files"; false, with a warning, when "name", "filelist" or
    // "key" is missing or a value has the wrong type.
    bool Init(const Json::Value& config);

    // When a trigger key matches `content` ("*" always; any other key as a substring),
    // the tails of the listed files, the first file's last, up to the limit: `output`
    // (empty at the call) holds them and the result is true when it holds a byte. Only
    // regular files (after following links) are opened, without blocking; missing,
    // unreadable and empty ones are skipped.
    bool Collect(StringView content, std::string& output) const;

    const std::string& GetName() const { return mName; }
    const std::vector<std::string>& GetFiles() const { return mFiles; }
    const std::vector<std::string>& GetKeys() const { return mKeys; }
    uint32_t GetSizeKb() const { return mSizeKb; }

private:
    bool Matches(StringView content) const;

    std::string mName;
    std::vector<std::string> mKeys;
    std::vector<std::string> mFiles;
    uint32_t mSizeKb = kDefaultSizeKb;
};

} // namespace ferrow
