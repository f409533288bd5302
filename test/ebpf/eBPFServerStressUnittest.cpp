// The driver's threads feed every type while the configuration thread enables,
// suspends, replaces and disables the types and restarts the server: nothing may be
// lost unaccounted, and the sanitizers must stay silent.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ebpf/eBPFServer.h"
#include "ebpf/handler/ObserveHandler.h"
#include "ebpf/handler/SecurityHandler.h"
#include "test/support/ebpf_driver/eBPFServerTestSupport.h"
#include "test/prometheus/ScrapeTestQueue.h"
#include "test/support/ChildProcess.h"
#include "test/support/LongCase.h"
#include "test/support/LogCapture.h"

namespace ferrow::ebpf {

using holvet::PluginType;
using servertest::TestPipeline;

namespace {

constexpr PluginType kTypes[] = {
    PluginType::NETWORK_OBSERVE, PluginType::PROCESS_SECURITY, PluginType::FILE_SECURITY, PluginType::NETWORK_SECURITY};
// 4 types × 250 batches/s × 50 events: about 50 000 events a second.
constexpr int kBatchesPerSecond = 250;
constexpr int kBatchSize = 50;
// The plain build's 1000 rounds take about 4 s alone and over 10 s beside other work:
// every tenth round waits for the driver's next delivery. A sanitizer makes a round 20
// to 40 times dearer: there a third of the rounds, with as many restarts as the plain
// build's first third.
constexpr int kRounds = test::kSanitizedBuild ? 300 : 1000;
constexpr int kRestartEvery = 100;
constexpr int kWaitEvery = 10;

std::string Name(PluginType type) {
    return "stress-" + std::to_string(static_cast<int>(type));
}

std::string GenerateLine(PluginType type) {
    return R"({"kind":"generate","type":)" + std::to_string(static_cast<int>(type)) + R"(,"rate":)"
        + std::to_string(kBatchesPerSecond) + R"(,"batch_size":)" + std::to_string(kBatchSize) + R"(,"tags":3})";
}

// The events of the push failures logged for input index `type`.
uint64_t LoggedFailures(const std::vector<std::string>& lines, PluginType type) {
    const std::string index = "\tpluginIdx:" + std::to_string(static_cast<int>(type)) + "\t";
    uint64_t events = 0;
    for (const std::string& line : lines) {
        if (line.find(index) == std::string::npos) {
            continue;
        }
        if (line.find("[Event] push queue failed!") != std::string::npos) {
            events += kBatchSize;
        } else if (auto at = line.find("Push queue failed!:"); at != std::string::npos) {
            events += std::stoull(line.substr(at + sizeof("Push queue failed!:") - 1));
        }
    }
    return events;
}

} // namespace

class eBPFServerStressUnittest : public servertest::eBPFServerFixture {
protected:
    // Keeps every handler the server used, to read their unbound drops at the end.
    void KeepHandlers() {
        mHandlers[0].push_back(Server()->GetEventHandlerForTest());
        for (PluginType type : {PluginType::PROCESS_SECURITY, PluginType::FILE_SECURITY, PluginType::NETWORK_SECURITY}) {
            mHandlers[static_cast<int>(type)].push_back(Server()->GetSecurityHandlerForTest(type));
        }
    }

    uint64_t DeliveredBatches() {
        uint64_t total = 0;
        for (PluginType type : kTypes) {
            total += Driver().Delivered(type);
        }
        return total;
    }

    std::array<std::vector<std::shared_ptr<AbstractHandler>>, holvet::kPluginTypeSlots> mHandlers;
};

TEST_F(eBPFServerStressUnittest, FeedWhileReconfiguring) {
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    test::LogCapture log(3);

    std::map<PluginType, uint64_t> deliveredBefore;
    for (PluginType type : kTypes) {
        deliveredBefore[type] = Driver().Delivered(type);
    }
    KeepHandlers();
    for (int round = 1; round <= kRounds; ++round) {
        {
            std::vector<std::unique_ptr<TestPipeline>> pipelines;
            for (PluginType type : kTypes) {
                pipelines.push_back(std::make_unique<TestPipeline>(Name(type), "", queue.Key()));
                ASSERT_TRUE(pipelines.back()->Enable(type, static_cast<uint32_t>(type)));
                ASSERT_TRUE(Driver().Feed(GenerateLine(type)));
            }
            // Now and then the round waits for the driver to have delivered something.
            if (round % kWaitEvery == 1) {
                const uint64_t before = DeliveredBatches();
                ASSERT_TRUE(test::WaitUntil([&] { return DeliveredBatches() > before; }, std::chrono::seconds(30)));
            }
            for (auto& pipeline : pipelines) {
                ASSERT_TRUE(pipeline->Suspend(kTypes[&pipeline - pipelines.data()]));
            }
        }
        // The replacement of each pipeline, under the same name, takes its type back.
        std::vector<std::unique_ptr<TestPipeline>> replacements;
        for (PluginType type : kTypes) {
            replacements.push_back(std::make_unique<TestPipeline>(Name(type), "", queue.Key()));
            ASSERT_TRUE(replacements.back()->Enable(type, static_cast<uint32_t>(type)));
        }
        for (size_t i = 0; i < replacements.size(); ++i) {
            ASSERT_TRUE(replacements[i]->Disable(kTypes[i]));
        }
        if (round % kRestartEvery == 0) {
            Server()->Stop();
            Server()->Init();
            KeepHandlers();
        }
    }
    Server()->Stop();

    const auto items = queue.TakeAll();
    const auto lines = log.Lines();
    for (PluginType type : kTypes) {
        SCOPED_TRACE(static_cast<int>(type));
        uint64_t queued = 0;
        for (const auto& item : items) {
            if (item->mInputIndex == static_cast<size_t>(type)) {
                queued += item->mEventGroup.GetEvents().size();
            }
        }
        uint64_t unbound = 0;
        for (const auto& handler : mHandlers[static_cast<int>(type)]) {
            unbound += handler->GetUnboundDroppedCount();
        }
        const uint64_t delivered = (Driver().Delivered(type) - deliveredBefore[type]) * kBatchSize;
        EXPECT_GT(delivered, 0U);
        EXPECT_EQ(delivered, queued + LoggedFailures(lines, type) + unbound);
    }
}

} // namespace ferrow::ebpf
