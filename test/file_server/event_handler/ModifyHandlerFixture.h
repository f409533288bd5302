// A modify handler of the configuration "c" over a temporary directory, with the
// configuration's options in the file server, a bounded process queue of its own that
// the test drains, the file-server clock faked and the readers' checkpoints in a map.
#pragma once

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileServer.h"
#include "file_server/FileServerClock.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/LogInput.h"
#include "file_server/event_handler/ModifyHandler.h"
#include "file_server/reader/FileReaderOptions.h"
#include "models/LogEvent.h"
#include "test/file_server/reader/ReaderFixture.h"
#include "test/support/HeldEvents.h"
#include "test/support/JsonText.h"
#include "test/support/ModifyHandlerProbe.h"
#include "test/support/QueueProbe.h"

DECLARE_int32(bounded_process_queue_capacity);

namespace ferrow::test {

class ModifyHandlerFixture : public ReaderFixture {
protected:
    static constexpr const char* kConfig = "c";

    void SetUp() override {
        ReaderFixture::SetUp();
        // A case that starts over begins with an empty directory.
        std::system(("rm -rf '" + mTemp.Path() + "'/*").c_str());
        // Room for a time slice of blocks, whichever test made the queue manager.
        FLAGS_bounded_process_queue_capacity = 100;
        QueueProbe::SetBoundedQueueParams(GetBoundedProcessQueueParams());
        mContext.SetProcessQueueKey(QueueKeyManager::GetInstance()->GetKey(kConfig));
        ASSERT_TRUE(ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(
            mContext.GetProcessQueueKey(), 0, mContext));
        ProcessQueueManager::GetInstance()->EnablePop(kConfig);
        // The events an earlier case left held would come back as due here.
        DropHeldEvents();
        // Options take one Init: a case that starts over makes new ones.
        mDiscoveryOptions = std::make_unique<FileDiscoveryOptions>();
        ASSERT_TRUE(Discovery().Init(
            ParseJsonText("{\"FilePaths\":[\"" + mTemp.Path() + "/*.log\"]}"), mContext, "input_file"));
        FileServer* server = FileServer::GetInstance();
        server->AddFileDiscoveryConfig(kConfig, &Discovery(), &mContext);
        server->AddFileReaderConfig(kConfig, &mReaderOptions, &mContext);
        server->AddMultilineConfig(kConfig, &mMultiline, &mContext);
        server->AddFileTagConfig(kConfig, &mTags, &mContext);
        mHandler = std::make_unique<ModifyHandler>(kConfig, FileDiscoveryConfig{&Discovery(), &mContext});
        TakeQueued();
    }
    void TearDown() override {
        mHandler.reset();
        TakeQueued();
        Empty();
        DropHeldEvents();
        FileServer* server = FileServer::GetInstance();
        server->RemoveFileDiscoveryConfig(kConfig);
        server->RemoveFileReaderConfig(kConfig);
        server->RemoveMultilineConfig(kConfig);
        server->RemoveFileTagConfig(kConfig);
        ProcessQueueManager::GetInstance()->DeleteQueue(mContext.GetProcessQueueKey());
        ReaderFixture::TearDown();
    }

    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(mTemp.File(name), std::ios::app | std::ios::binary) << text;
        return mTemp.File(name);
    }
    uint64_t Inode(const std::string& name) const { return GetFileDevInode(mTemp.File(name)).inode; }
    // An event of `type` for `name` as inotify reports it: no device or inode.
    Event Make(const std::string& name, int32_t type) const { return Event(mTemp.Path(), name, type, 1); }
    void Handle(const std::string& name, int32_t type = EVENT_MODIFY) { mHandler->Handle(Make(name, type)); }
    // Every event the handler put back into the event-handling thread's queue, in order.
    std::vector<std::unique_ptr<Event>> TakeQueued() {
        std::vector<std::unique_ptr<Event>> events;
        while (Event* event = LogInput::GetInstance()->PopEventQueue()) {
            events.emplace_back(event);
        }
        return events;
    }
    // The content of every log event pushed so far, one string a block.
    std::vector<std::string> Blocks() {
        std::vector<std::string> blocks;
        std::unique_ptr<ProcessQueueItem> item;
        std::string config;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, config)) {
            // An earlier case of the same process may have left a queue of its own.
            if (config != kConfig) {
                continue;
            }
            for (const auto& event : item->mEventGroup.GetEvents()) {
                blocks.emplace_back(event.Cast<LogEvent>().GetContent("content"));
            }
        }
        return blocks;
    }
    // The lines of every block pushed so far.
    std::vector<std::string> Drain() {
        std::vector<std::string> lines;
        for (const std::string& text : Blocks()) {
            for (size_t start = 0; start <= text.size();) {
                const size_t end = std::min(text.find('\n', start), text.size());
                lines.push_back(text.substr(start, end - start));
                start = end + 1;
            }
        }
        return lines;
    }
    // Fills the process queue with empty groups until it refuses.
    void FillQueue() {
        while (ProcessQueueManager::GetInstance()->IsValidToPush(mContext.GetProcessQueueKey())) {
            auto item = std::make_unique<ProcessQueueItem>(PipelineEventGroup(std::make_shared<SourceBuffer>()), 0);
            ASSERT_EQ(0, ProcessQueueManager::GetInstance()->PushQueue(mContext.GetProcessQueueKey(), std::move(item)));
        }
    }
    // Pops the queue's items without looking at them.
    void Empty() {
        std::unique_ptr<ProcessQueueItem> item;
        std::string config;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, config)) {
        }
    }

    FileDiscoveryOptions& Discovery() { return *mDiscoveryOptions; }
    std::unique_ptr<FileDiscoveryOptions> mDiscoveryOptions;
    std::unique_ptr<ModifyHandler> mHandler;
};

} // namespace ferrow::test
