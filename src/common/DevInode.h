// The identity of a file: device and inode. It survives renames and rotation and
// changes when a new file takes the old name, so readers, checkpoints and the event
// dispatcher key files by it rather than by path.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ferrow {

struct DevInode {
    uint64_t dev = 0;
    uint64_t inode = 0;

    DevInode() = default;
    DevInode(uint64_t d, uint64_t i) : dev(d), inode(i) {}

    // The default (0, 0) stands for "no file".
    bool IsValid() const { return dev != 0 || inode != 0; }
    bool operator==(const DevInode& rhs) const = default;
    // Device first, then inode, both unsigned: the order of the maps keyed by identity.
    auto operator<=>(const DevInode& rhs) const = default;
};

// The one hash of every map keyed by DevInode: inode XOR dev with its halves swapped.
struct DevInodeHash {
    size_t operator()(const DevInode& key) const noexcept {
        return static_cast<size_t>(key.inode ^ ((key.dev << 32) | (key.dev >> 32)));
    }
};

// stat() of the path (symbolic links followed); invalid DevInode and an INFO line on failure.
DevInode GetFileDevInode(const std::string& path);
// The inode alone; 0 and a WARNING line on failure.
uint64_t GetFileInode(const std::string& path);

} // namespace ferrow

template <>
struct std::hash<ferrow::DevInode> : ferrow::DevInodeHash {};
