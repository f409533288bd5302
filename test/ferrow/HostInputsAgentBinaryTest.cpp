// The built agent with the two host inputs, each a singleton in a pipeline of its own
// (a singleton input shares its pipeline with no other input) into a file flusher:
// entity and relation records of the host's processes and its CPU counters reach the
// files collection after collection, and a younger pipeline naming the same singleton
// is never built.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "test/support/AgentRun.h"
#include "test/support/JsonText.h"
#include "test/support/TempDir.h"

namespace ferrow {
namespace {

using test::AgentRun;
using test::ReadAll;
using test::WaitUntil;

std::vector<Json::Value> JsonLines(const std::string& path) {
    return test::CompleteJsonLines(ReadAll(path));
}

// How many collections wrote the lines holding `key`. Each event has a time of its own,
// so one collection may span two seconds; collections come 5 s apart.
size_t Collections(const std::vector<Json::Value>& lines, const char* key) {
    std::set<int64_t> times;
    for (const Json::Value& line : lines) {
        if (line.isMember(key)) {
            times.insert(line["__time__"].asInt64());
        }
    }
    size_t collections = 0;
    int64_t first = 0;
    for (int64_t time : times) {
        if (collections == 0 || time - first > 2) {
            ++collections;
            first = time;
        }
    }
    return collections;
}

class HostInputsAgentTest : public ::testing::Test {
protected:
    void WritePipeline(const std::string& name, const std::string& input) {
        mAgent.Dir().Write("conf/continuous_pipeline_config/local/" + name + ".json",
                           R"({"inputs": [)" + input + R"(], "flushers": [{"Type": "flusher_file", "FilePath": ")"
                               + Out(name) + R"("}]})");
    }
    std::string Out(const std::string& name) const { return mAgent.Dir().File("out-" + name + ".json"); }
    // Waits until the agent's log holds `text`; shows the log when it never does.
    ::testing::AssertionResult LogShows(const std::string& text) const {
        if (WaitUntil([&] { return mAgent.Log().find(text) != std::string::npos; }, AgentRun::kTimeout)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << mAgent.Log();
    }

    AgentRun mAgent;
};

// About 11 s: collections come every 5 s, the inputs' shortest interval, and the first
// of a chain writes nothing (the processes' CPU needs two samples), so two collections
// with data take 10 s. The younger pipeline is changed before them: the later one also
// shows that the first pipeline keeps collecting.
TEST_F(HostInputsAgentTest, ProcessEntitiesAndCPUCountersReachTheirFiles) {
    WritePipeline("a_meta", R"({"Type": "input_host_meta", "Interval": 5})");
    WritePipeline("b_monitor", R"({"Type": "input_host_monitor", "Interval": 5})");
    WritePipeline("c_meta", R"({"Type": "input_host_meta", "Interval": 5})");
    ASSERT_TRUE(mAgent.Start({"--config_scan_interval=1"}));

    SCOPED_TRACE("the second pipeline naming the singleton is never built, not even once changed");
    const std::string built = "pipeline building for new config succeeded:begin to start pipeline\tconfig:";
    // The first scan chose a_meta; the change of c_meta comes after it, with a size of
    // its own, so that the next scan sees a modification whatever the clock's resolution.
    ASSERT_TRUE(LogShows("new config with singleton input found and passed topology check:prepare to build "
                         "pipeline\tconfig:a_meta"));
    WritePipeline("c_meta", R"({"Type": "input_host_meta", "Interval": 10})");
    ASSERT_TRUE(LogShows("existing invalid config modified and passed topology check:prepare to build "
                         "pipeline\tconfig:c_meta"));
    const size_t collected = Collections(JsonLines(Out("a_meta")), "__entity_type__");

    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<Json::Value> meta = JsonLines(Out("a_meta"));
            const size_t entities = Collections(meta, "__entity_type__");
            return entities >= 2 && entities > collected && Collections(meta, "__relation_type__") >= 2
                && Collections(JsonLines(Out("b_monitor")), "__name__") >= 2;
        },
        AgentRun::kTimeout))
        << "the first keeps collecting\n"
        << mAgent.Log();

    const std::vector<Json::Value> meta = JsonLines(Out("a_meta"));
    ASSERT_FALSE(meta.empty());
    const std::string metaText = test::ReadAll(Out("a_meta"));
    for (size_t i = 0; i < meta.size(); ++i) {
        const bool entity = i % 2 == 0;
        SCOPED_TRACE(metaText);
        if (entity) {
            EXPECT_EQ("vunt.koru.process", meta[i]["__entity_type__"].asString());
            EXPECT_EQ(32U, meta[i]["__entity_id__"].asString().size());
            EXPECT_FALSE(meta[i]["pid"].asString().empty());
        } else {
            EXPECT_EQ("update", meta[i]["__relation_type__"].asString());
            EXPECT_EQ(meta[i - 1]["__entity_id__"], meta[i]["__src_entity_id__"]);
        }
        EXPECT_EQ("10", meta[i]["__keep_alive_seconds__"].asString());
    }
    for (const Json::Value& line : JsonLines(Out("b_monitor"))) {
        EXPECT_NE(std::string::npos, line["__name__"].asString().find("node_cpu_"));
    }

    EXPECT_TRUE(test::ReadAll(Out("c_meta")).empty());
    EXPECT_EQ(std::string::npos, mAgent.Log().find(built + "c_meta")) << mAgent.Log();
    EXPECT_NE(std::string::npos, mAgent.Log().find(built + "a_meta"));
    EXPECT_EQ(0, mAgent.Stop(SIGTERM)) << mAgent.Log();
}

} // namespace
} // namespace ferrow
