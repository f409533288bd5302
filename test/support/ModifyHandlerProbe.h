// Reads and seeds a modify handler's reader queues and rotator pool, for the tests and
// benchmarks that must set up or look at reader placement without real events.
// Header-only: only targets that link `file_server` include it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "file_server/event_handler/ModifyHandler.h"
#include "file_server/reader/LogBuffer.h"
#include "file_server/reader/LogFileReader.h"

namespace ferrow::test {

class ModifyHandlerProbe {
public:
    explicit ModifyHandlerProbe(ModifyHandler& handler) : mHandler(handler) {}

    // Inodes of the queue of `name`, front first; empty when there is no queue.
    std::vector<uint64_t> Queue(const std::string& name) const {
        std::vector<uint64_t> inodes;
        auto found = mHandler.mNameReaderMap.find(name);
        if (found != mHandler.mNameReaderMap.end()) {
            for (const auto& reader : found->second) {
                inodes.push_back(reader->GetDevInode().inode);
            }
        }
        return inodes;
    }
    LogFileReaderPtr Reader(uint64_t inode) const {
        for (const auto& [devInode, reader] : mHandler.mDevInodeReaderMap) {
            if (devInode.inode == inode) {
                return ModifyHandler::SharedOf(*reader);
            }
        }
        return nullptr;
    }
    bool Holds(const DevInode& devInode) const { return mHandler.mDevInodeReaderMap.count(devInode) != 0; }
    bool InPool(uint64_t inode) const {
        for (const auto& entry : mHandler.mRotatorReaderMap) {
            if (entry.first.inode == inode) {
                return true;
            }
        }
        return false;
    }
    size_t QueueCount() const { return mHandler.mNameReaderMap.size(); }
    size_t ReaderCount() const { return mHandler.mDevInodeReaderMap.size(); }
    size_t PoolSize() const { return mHandler.mRotatorReaderMap.size(); }
    // Places a reader at the back of the queue of its file name, as a new file's reader.
    void Append(const LogFileReaderPtr& reader) {
        LogFileReaderQueue& queue = mHandler.mNameReaderMap[std::string(reader->GetHostLogPathFile())];
        queue.push_back(reader);
        reader->SetReaderArray(&queue);
        mHandler.mDevInodeReaderMap[reader->GetDevInode()] = reader.get();
    }
    void Pool(const LogFileReaderPtr& reader) { mHandler.mRotatorReaderMap[reader->GetDevInode()] = reader; }
    // Reads a block as the handler does and gives it up as an abandoned push does;
    // returns the block's text.
    static std::string ReadAndAbandon(LogFileReader& reader) {
        LogFileReader::SavedPosition start = ModifyHandler::SaveBlockStart(reader, false);
        LogBuffer buffer;
        reader.ReadLog(buffer, nullptr);
        reader.RestorePosition(std::move(start));
        return std::string(buffer.text.data(), buffer.text.size());
    }

private:
    ModifyHandler& mHandler;
};

} // namespace ferrow::test
