// The attachment areas of the custom device deployment: the directories in which the
// crash-record and extra-data processors leave the archives that the HTTP flusher
// sends with an event and deletes once the server took them. The flusher attaches,
// reads and deletes only files inside an area, so an event's content cannot make the
// agent send or delete any other file. Process-wide; safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace ferrow {

class JexAttachments {
public:
    static JexAttachments* GetInstance();

    // Adds the existing directory `dir` (kept in canonical form) as an area; false when
    // it is not a directory. Registering one twice keeps one.
    bool RegisterArea(const std::string& dir);
    void UnregisterArea(const std::string& dir);

    // True, with `canonical` the resolved path, when `path` names a regular file inside
    // an area, the final component not being a symbolic link and the path holding no
    // control character; false with the reason otherwise.
    bool Check(const std::string& path, std::string& canonical, std::string& reason) const;
    // Deletes the file at the canonical path `canonical` if it is still a regular file
    // inside an area, then every directory above it that became empty, up to (not
    // including) its area. A file already gone is no failure; false with the reason
    // when the file stays.
    bool Remove(const std::string& canonical, std::string& reason) const;

private:
    // The area holding `canonical`, or empty.
    std::string AreaOf(const std::string& canonical) const;

    mutable std::mutex mMutex;
    std::vector<std::string> mAreas;
};

} // namespace ferrow
