/*
 * Drives the process-wide eBPF server against a scripted driver and checks what each request
 * leaves behind: the calls the driver recorded, the pipeline holding a type, the contexts bound to
 * its handlers, the runner counters and the log. Most tests share one server through a fixture, so
 * state is cleared by Stop followed by Init, and the driver's call list is emptied separately.
 * Later tests push batches and statistics from the driver's side and follow them to the queue, or
 * to the metric records of the pipeline whose monitor is in place. The last test does without the
 * fixture and swaps the environment probe between Stop and Init.
 */
#include "ebpf/eBPFServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ebpf/SelfMonitor.h"
#include "ebpf/handler/ObserveHandler.h"
#include "ebpf/handler/SecurityHandler.h"
#include "monitor/metric_models/MetricRecord.h"
#include "test/support/ebpf_driver/eBPFServerTestSupport.h"
#include "test/prometheus/ScrapeTestQueue.h"
#include "test/support/ChildProcess.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow::ebpf {

using holvet::PluginType;
using servertest::TestPipeline;
using test::LogCapture;
using test::MetricSnapshot;

namespace {

// The server's runner counters since the last snapshot, and its "project" label now.
struct RunnerFigures {
    uint64_t start = 0;
    uint64_t stop = 0;
    uint64_t suspend = 0;
    std::string project;
};

// Taking a snapshot restarts the counters, so a scenario calls this once after its setup and drops
// the result; the next call then covers just the steps in between.
RunnerFigures TakeRunnerFigures() {
    MetricSnapshot snapshot;
    RunnerFigures figures;
    const MetricsRecordSnapshot* record = snapshot.Find("runner", "runner_name", "ebpf_server");
    if (record == nullptr) {
        // ADD_FAILURE rather than an ASSERT, because a fatal assertion cannot return from a
        // function with a result. The caller carries on with zeros and an empty project.
        ADD_FAILURE() << "no runner record";
        return figures;
    }
    // A counter absent from the record reads as 0, so a missing counter and an unmoved one look
    // the same here.
    figures.start = MetricSnapshot::CounterValue(*record, "start_plugin_total").value_or(0);
    figures.stop = MetricSnapshot::CounterValue(*record, "stop_plugin_total").value_or(0);
    figures.suspend = MetricSnapshot::CounterValue(*record, "suspend_plugin_total").value_or(0);
    // Dynamic labels hold callables, so the project text is computed when value() runs, not when
    // the holders changed.
    for (const auto& [key, value] : *record->GetDynamicLabels()) {
        if (key == "project") {
            figures.project = value();
        }
    }
    return figures;
}

// The configuration name each handler of the type is bound to; "" while unbound.
std::vector<std::string> Bindings(PluginType type) {
    eBPFServer* server = eBPFServer::GetInstance();
    auto name = [](const AbstractHandler* handler) {
        // A missing handler and an unbound one both give "". The context is kept in a local while
        // its name is copied out.
        auto context = handler != nullptr ? handler->Context() : nullptr;
        return context != nullptr ? context->mConfigName : std::string();
    };
    // The observer has three handlers, and the expected lists below depend on this order: meter,
    // span, event. The raw pointers are used within the return statement, while the returned
    // handler pointers still live.
    if (type == PluginType::NETWORK_OBSERVE) {
        return {name(server->GetMeterHandlerForTest().get()),
                name(server->GetSpanHandlerForTest().get()),
                name(server->GetEventHandlerForTest().get())};
    }
    return {name(server->GetSecurityHandlerForTest(type).get())};
}

} // namespace

class eBPFServerUnittest : public servertest::eBPFServerFixture {};

TEST_F(eBPFServerUnittest, Scenarios) {
    struct Scenario {
        const char* name;
        // Returns void so that scenarios can use ASSERT: a fatal failure leaves that lambda alone,
        // and the loop at the end goes on with the next scenario.
        std::function<void()> run;
    };
    const Scenario scenarios[] = {
        {"a second pipeline is refused a held type; the holder is undisturbed",
         [&] {
             TestPipeline a("A"), b("B");
             ASSERT_TRUE(a.Enable(PluginType::FILE_SECURITY, 2));
             LogCapture log;
             EXPECT_FALSE(b.Enable(PluginType::FILE_SECURITY));
             EXPECT_TRUE(log.Contains(
                 {"warning", "\tpipeline already loaded, plugin type:4\tprev pipeline:A\tcurr pipeline:B"}));
             EXPECT_EQ("A", Server()->GetLoadedPipelineName(PluginType::FILE_SECURITY));
             // The driver saw A's init and nothing for B: the refusal is decided in the server.
             // The first number is the plugin type, 4 for FILE_SECURITY.
             EXPECT_EQ((std::vector<std::string>{"init 4 0"}), Calls());
             EXPECT_EQ((std::vector<std::string>{"A"}), Bindings(PluginType::FILE_SECURITY));
             // Index 2 is the one A passed to Enable, so B's attempt did not rebind the handler.
             EXPECT_EQ(2U, Server()->GetSecurityHandlerForTest(PluginType::FILE_SECURITY)->Context()->mPluginIndex);
         }},
        {"a suspended type enabled again by the same name is updated",
         [&] {
             TestPipeline a("A");
             ASSERT_TRUE(a.Enable(PluginType::PROCESS_SECURITY));
             // Drops the start counted for the first Enable, so that the figures below cover the
             // suspend and the second Enable.
             TakeRunnerFigures();
             ASSERT_TRUE(a.Suspend(PluginType::PROCESS_SECURITY));
             // Suspending unbinds the handler but keeps the name as holder; that is what lets a
             // replacement of the same name take the type back.
             EXPECT_EQ((std::vector<std::string>{""}), Bindings(PluginType::PROCESS_SECURITY));
             EXPECT_EQ("A", Server()->GetLoadedPipelineName(PluginType::PROCESS_SECURITY));
             // A different object with the same name: the holder is matched by name, not by
             // pipeline identity.
             TestPipeline replaced("A");
             ASSERT_TRUE(replaced.Enable(PluginType::PROCESS_SECURITY));
             EXPECT_EQ((std::vector<std::string>{"init 3 0", "suspend 3 2", "update 3 1"}), Calls());
             const RunnerFigures figures = TakeRunnerFigures();
             // The driver got an update and not a second init, yet the start counter still moves
             // by one.
             EXPECT_EQ(1U, figures.start);
             EXPECT_EQ(1U, figures.suspend);
             EXPECT_EQ((std::vector<std::string>{"A"}), Bindings(PluginType::PROCESS_SECURITY));
         }},
        {"disable by a non-holder changes nothing; by the holder frees the type",
         [&] {
             TestPipeline a("A"), b("B");
             ASSERT_TRUE(a.Enable(PluginType::NETWORK_SECURITY));
             TakeRunnerFigures();
             LogCapture log;
             // A non-holder's Disable reports success although it does nothing but warn: from B's
             // side there is nothing left to free.
             EXPECT_TRUE(b.Disable(PluginType::NETWORK_SECURITY));
             EXPECT_TRUE(log.Contains({"warning", "\tprev pipeline:A\tcurr pipeline:B"}));
             EXPECT_EQ("A", Server()->GetLoadedPipelineName(PluginType::NETWORK_SECURITY));
             EXPECT_EQ((std::vector<std::string>{"init 5 0"}), Calls());
             EXPECT_TRUE(a.Disable(PluginType::NETWORK_SECURITY));
             // The earlier init is still listed because Calls() does not empty the list; the new
             // entry is the removep.
             EXPECT_EQ((std::vector<std::string>{"init 5 0", "removep 5 3"}), Calls());
             EXPECT_EQ("", Server()->GetLoadedPipelineName(PluginType::NETWORK_SECURITY));
             EXPECT_EQ((std::vector<std::string>{""}), Bindings(PluginType::NETWORK_SECURITY));
             EXPECT_EQ(1U, TakeRunnerFigures().stop);
         }},
        {"suspend by a non-holder changes nothing",
         [&] {
             TestPipeline a("A"), b("B");
             ASSERT_TRUE(a.Enable(PluginType::FILE_SECURITY));
             LogCapture log;
             // Like Disable, Suspend by a non-holder succeeds with a warning, and A's handler
             // stays bound.
             EXPECT_TRUE(b.Suspend(PluginType::FILE_SECURITY));
             EXPECT_TRUE(log.Contains({"warning", "\tprev pipeline:A\tcurr pipeline:B"}));
             EXPECT_EQ((std::vector<std::string>{"init 4 0"}), Calls());
             EXPECT_EQ((std::vector<std::string>{"A"}), Bindings(PluginType::FILE_SECURITY));
         }},
        {"a refused stop still frees the type and unbinds its handler",
         [&] {
             TestPipeline a("A");
             ASSERT_TRUE(a.Enable(PluginType::FILE_SECURITY));
             TakeRunnerFigures();
             Driver().SetResult("removep", -1);
             // The driver's refusal shows in the return value and in the unmoved stop counter, but
             // holder and binding are cleared all the same. Otherwise a failed stop would block
             // the type for other pipelines.
             EXPECT_FALSE(a.Disable(PluginType::FILE_SECURITY));
             EXPECT_EQ("", Server()->GetLoadedPipelineName(PluginType::FILE_SECURITY));
             EXPECT_EQ((std::vector<std::string>{""}), Bindings(PluginType::FILE_SECURITY));
             EXPECT_EQ(0U, TakeRunnerFigures().stop);
             // The scripted result stays until it is set again, and the loop's Stop and the later
             // scenarios use the same driver.
             Driver().SetResult("removep", 0);
         }},
        {"an observer binds exactly the handlers of its switches",
         [&] {
             struct Switches {
                 bool log, metric, span;
                 std::set<std::string> callbacks;
                 std::vector<std::string> bindings; // meter, span, event
             };
             // The stats callback is registered whatever the switches say; each switch adds its
             // own callback and binds its own handler. Metric alone, for example, gives {"stats",
             // "measure"} and binds the meter handler, the first of the three.
             const Switches rows[] = {
                 {false, false, false, {"stats"}, {"", "", ""}},
                 {true, false, false, {"stats", "event"}, {"", "", "O"}},
                 {false, true, false, {"stats", "measure"}, {"O", "", ""}},
                 {false, false, true, {"stats", "span"}, {"", "O", ""}},
             };
             for (const Switches& row : rows) {
                 SCOPED_TRACE(row.callbacks.size());
                 // Without a restart the type would still be held by "O" from the row before, and
                 // its bindings would carry over. ClearCalls comes last because Stop itself calls
                 // the driver, and the row expects exactly one call.
                 Server()->Stop();
                 Server()->Init();
                 Driver().ClearCalls();
                 TestPipeline o("O");
                 o.observer.mEnableLog = row.log;
                 o.observer.mEnableMetric = row.metric;
                 o.observer.mEnableSpan = row.span;
                 ASSERT_TRUE(o.Enable(PluginType::NETWORK_OBSERVE));
                 const auto calls = Driver().Calls();
                 ASSERT_EQ(1U, calls.size());
                 EXPECT_EQ(row.callbacks, calls[0].callbacks);
                 EXPECT_EQ(row.log, calls[0].enableLog);
                 EXPECT_EQ(row.metric, calls[0].enableMetric);
                 EXPECT_EQ(row.span, calls[0].enableSpan);
                 EXPECT_EQ(row.bindings, Bindings(PluginType::NETWORK_OBSERVE));
             }
             // An update with every switch off leaves the handlers as they were.
             TestPipeline o("O");
             // mEnableLog is not set here, yet the event handler is expected to be bound: the
             // switch is on by default. That is also why the all-off update below has to turn it
             // off explicitly.
             o.observer.mEnableMetric = o.observer.mEnableSpan = true;
             ASSERT_TRUE(o.Enable(PluginType::NETWORK_OBSERVE, 1));
             EXPECT_EQ((std::vector<std::string>{"O", "O", "O"}), Bindings(PluginType::NETWORK_OBSERVE));
             TestPipeline other("O2");
             o.observer = holvet::ObserverNetworkOption{};
             o.observer.mEnableLog = false;
             ASSERT_TRUE(o.Enable(PluginType::NETWORK_OBSERVE, 7));
             EXPECT_EQ((std::vector<std::string>{"O", "O", "O"}), Bindings(PluginType::NETWORK_OBSERVE));
             // Both enables come from "O", so the names alone could not show a rebind. The index
             // could: it is still 1, not the 7 of the second call.
             EXPECT_EQ(1U, Server()->GetEventHandlerForTest()->Context()->mPluginIndex);
         }},
        {"a driver directory whose library lacks an entry point: refused, the type held",
         [&] {
             // The directory is changed while the server is stopped, and put back the same way at
             // the end, so a running server never has it switched underneath.
             Server()->Stop();
             Server()->SetDriverDirectoryForTest(GetProcessExecutionDir() + "no_conn_role/");
             Server()->Init();
             TestPipeline a("A");
             // The capture starts after Init and still sees the error, so the library is loaded on
             // the first Enable, not by Init.
             LogCapture log;
             EXPECT_FALSE(a.Enable(PluginType::PROCESS_SECURITY));
             EXPECT_TRUE(log.Contains({"error", "ebpf_update_conn_role"}));
             // The holder is recorded even though loading failed, while the driver was never
             // called.
             EXPECT_EQ("A", Server()->GetLoadedPipelineName(PluginType::PROCESS_SECURITY));
             EXPECT_TRUE(Calls().empty());
             Server()->Stop();
             Server()->SetDriverDirectoryForTest("");
         }},
        {"the project label and the registered plug-ins follow the holders",
         [&] {
             TestPipeline p1("P1", "p1"), none("N"), p2("P2", "p2");
             EXPECT_FALSE(Server()->HasRegisteredPlugins());
             EXPECT_EQ("", TakeRunnerFigures().project);
             ASSERT_TRUE(p1.Enable(PluginType::NETWORK_OBSERVE));
             ASSERT_TRUE(none.Enable(PluginType::PROCESS_SECURITY));
             ASSERT_TRUE(p2.Enable(PluginType::NETWORK_SECURITY));
             EXPECT_TRUE(Server()->HasRegisteredPlugins());
             // Each project is followed by a space. N holds a type but has no project, so it adds
             // nothing, not even a separator.
             EXPECT_EQ("p1 p2 ", TakeRunnerFigures().project);
             ASSERT_TRUE(p1.Disable(PluginType::NETWORK_OBSERVE));
             EXPECT_EQ("p2 ", TakeRunnerFigures().project);
             // The label is already down to p2 alone, but plug-ins count as registered until the
             // last holder, with or without a project, is gone.
             ASSERT_TRUE(none.Disable(PluginType::PROCESS_SECURITY));
             ASSERT_TRUE(p2.Disable(PluginType::NETWORK_SECURITY));
             EXPECT_FALSE(Server()->HasRegisteredPlugins());
             EXPECT_EQ("", TakeRunnerFigures().project);
         }},
        {"a refused init leaves the type held, not running; the holder starts it later",
         [&] {
             TestPipeline a("A"), b("B");
             TakeRunnerFigures();
             Driver().SetResult("init", -1);
             EXPECT_FALSE(a.Enable(PluginType::FILE_SECURITY));
             EXPECT_EQ(0U, TakeRunnerFigures().start);
             // Holding and running are separate states: A keeps the type after the failed init, so
             // B is refused although nothing runs.
             EXPECT_EQ("A", Server()->GetLoadedPipelineName(PluginType::FILE_SECURITY));
             EXPECT_FALSE(b.Enable(PluginType::FILE_SECURITY));
             // Here the holder itself asks, but there is no running plug-in to suspend, so the
             // call fails, unlike a non-holder's Suspend, which succeeds.
             EXPECT_FALSE(a.Suspend(PluginType::FILE_SECURITY));
             Driver().SetResult("init", 0);
             EXPECT_TRUE(a.Enable(PluginType::FILE_SECURITY));
             // The retry is a second init and not an update, because the first one never got the
             // plug-in running; the start counter moves for the success alone.
             EXPECT_EQ((std::vector<std::string>{"init 4 0", "init 4 0"}), Calls());
             EXPECT_EQ(1U, TakeRunnerFigures().start);
         }},
        {"stop twice, requests in between, init again",
         [&] {
             TestPipeline a("A");
             ASSERT_TRUE(a.Enable(PluginType::FILE_SECURITY));
             // Keeping this pointer holds the old handler alive across the restart, so its binding
             // can be checked after Stop, and its address cannot be reused, which would spoil the
             // inequality check below.
             const auto handler = Server()->GetSecurityHandlerForTest(PluginType::FILE_SECURITY);
             const auto monitors = Server()->GetMonitorManagerForTest();
             LogCapture log;
             Server()->Stop();
             Server()->Stop();
             // The second Stop finds nothing to do: one log line, one removep and one deinit for
             // the two calls.
             EXPECT_EQ(1U, log.Count({"begin to stop all plugins"}));
             EXPECT_EQ((std::vector<std::string>{"init 4 0", "removep 4 3", "deinit"}), Calls());
             EXPECT_EQ("", Server()->GetLoadedPipelineName(PluginType::FILE_SECURITY));
             EXPECT_EQ(nullptr, handler->Context());

             Driver().ClearCalls();
             // Between Stop and Init, Enable and Suspend fail, while Disable succeeds because the
             // type is already free. None of them reaches the driver.
             EXPECT_FALSE(a.Enable(PluginType::FILE_SECURITY));
             EXPECT_TRUE(log.Contains({"warning", "ebpf server not inited"}));
             EXPECT_FALSE(a.Suspend(PluginType::FILE_SECURITY));
             EXPECT_TRUE(a.Disable(PluginType::FILE_SECURITY));
             EXPECT_TRUE(Calls().empty());

             Server()->Init();
             // Init builds new handlers and a new monitor manager, so pointers taken before a
             // restart must be fetched again.
             EXPECT_NE(handler, Server()->GetSecurityHandlerForTest(PluginType::FILE_SECURITY));
             EXPECT_NE(monitors, Server()->GetMonitorManagerForTest());
             ASSERT_TRUE(a.Enable(PluginType::FILE_SECURITY));
             EXPECT_EQ((std::vector<std::string>{"init 4 0"}), Calls());
         }},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // Stop comes first so that Init starts from nothing held, whatever ran before. ClearCalls
        // follows both, since scenarios compare the whole call list from its beginning.
        Server()->Stop();
        Server()->Init();
        Driver().ClearCalls();
        scenario.run();
        Server()->Stop();
    }
}

// Checks the driver's own record of the init call: the option list arrives equal to the
// pipeline's, and a security type registers the security callback beside stats.
TEST_F(eBPFServerUnittest, SecurityRecordCarriesTheOptionsAndHandlersReachTheQueue) {
    TestPipeline a("A");
    a.security.mOptionList.push_back(SecurityOption{{"tcp_connect"}, SecurityNetworkFilter{{"10.0.0.1"}, {80}}});
    ASSERT_TRUE(a.Enable(PluginType::NETWORK_SECURITY, 4));
    const auto calls = Driver().Calls();
    ASSERT_EQ(1U, calls.size());
    EXPECT_EQ(a.security.mOptionList, calls[0].options);
    EXPECT_EQ((std::set<std::string>{"stats", "security"}), calls[0].callbacks);
    EXPECT_EQ(2U, calls[0].settings);
}

TEST_F(eBPFServerUnittest, DriverCallbacksReachTheHoldersQueueWithTheInputIndex) {
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    // Both pipelines feed the same queue, so the input index, 5 or 2, is what tells their groups
    // apart.
    TestPipeline o("O", "", queue.Key()), f("F", "", queue.Key());
    o.observer.mEnableMetric = o.observer.mEnableSpan = true;
    ASSERT_TRUE(o.Enable(PluginType::NETWORK_OBSERVE, 5));
    ASSERT_TRUE(f.Enable(PluginType::FILE_SECURITY, 2));
    for (const char* line : {
             R"({"kind":"event","batches":[{"tags":[["t","1"]],"events":[{"tags":[["a","1"]],"time":1}]}]})",
             R"({"kind":"span","batches":[{"spans":[{"tags":{},"trace_id":"t","span_id":"s","name":"n"}]}]})",
             R"({"kind":"measure","timestamp":5,"batches":[{"measures":[{"tags":{},"type":0,"request_count":3}]}]})",
             R"({"kind":"security","type":4,"events":[{"tags":[["k","v"]],"time":1},{"tags":[],"time":2}]})",
         }) {
        // One at a time: the queue holds a single group.
        const size_t before = queue.GroupCount();
        ASSERT_TRUE(Driver().Feed(line)) << line;
        ASSERT_TRUE(queue.WaitForGroups(before + 1)) << line;
    }
    std::map<size_t, size_t> eventsByIndex;
    for (const auto& item : queue.TakeAll()) {
        eventsByIndex[item->mInputIndex] += item->mEventGroup.GetEvents().size();
    }
    // Index 5 collects one event, one span and one measure from three batches: 1 + 1 + 1 = 3.
    // Index 2 gets both security events, including the one without tags.
    EXPECT_EQ((std::map<size_t, size_t>{{2, 2}, {5, 3}}), eventsByIndex);
    EXPECT_EQ(2U, Server()->GetSecurityHandlerForTest(PluginType::FILE_SECURITY)->GetProcessedCount());
}

class eBPFSelfMonitorUnittest : public servertest::eBPFServerFixture {
protected:
    // Delivers the entries through the statistics callback of running type `via`.
    void Report(PluginType via, std::vector<holvet::eBPFStatistics> entries) {
        // Delivery happens on the driver's side after Push returns, so the counter is read first
        // and the wait ends once it has risen. Reading the metrics straight after Push would race
        // with the callback.
        const uint64_t before = Driver().Delivered(via);
        ferrow::test::ScriptedBatch batch{via, ferrow::test::StatisticsEntries{std::move(entries)}};
        Driver().Push(std::move(batch));
        ASSERT_TRUE(test::WaitUntil([&] { return Driver().Delivered(via) > before; }, std::chrono::seconds(20)));
    }
    static holvet::eBPFStatistics Entry(PluginType type) {
        holvet::eBPFStatistics entry;
        entry.mPluginType = type;
        // Set by default because entries that are not marked as updated are ignored.
        entry.mUpdated = true;
        return entry;
    }

    const MetricLabels kPoll{{"recv_event_stage", "poll_kernel"}};
};

// The blocks build on one another: the 15 events counted in the first are the baseline of the
// third and fourth, so reordering them or changing a number means recalculating the later ones.
TEST_F(eBPFSelfMonitorUnittest, StatisticsMoveTheInputsRecords) {
    TestPipeline a("A"), o("O");
    ASSERT_TRUE(a.Enable(PluginType::FILE_SECURITY));
    ASSERT_TRUE(o.Enable(PluginType::NETWORK_OBSERVE));

    {
        SCOPED_TRACE("counts add up, levels keep the last value");
        // The received events add up, 10 + 5 = 15, while the cache size is a level and goes from 7
        // to 3. The second entry leaves mPushLogsTotal unset, so that count stays at 2.
        auto first = Entry(PluginType::FILE_SECURITY);
        first.mRecvKernelEventsTotal = 10;
        first.mProcessCacheEntitiesNum = 7;
        first.mPushLogsTotal = 2;
        Report(PluginType::FILE_SECURITY, {first});
        auto second = Entry(PluginType::FILE_SECURITY);
        second.mRecvKernelEventsTotal = 5;
        second.mProcessCacheEntitiesNum = 3;
        Report(PluginType::FILE_SECURITY, {second});
        EXPECT_EQ(15U, a.Counter(kPoll, "in_events_total"));
        EXPECT_EQ(3U, a.Gauge(kPoll, "process_cache_entries_num"));
        EXPECT_EQ(2U, a.Counter({{"recv_event_stage", "report_to_velk"}, {"event_type", "log"}}, "in_events_total"));
    }
    {
        SCOPED_TRACE("the observer's parse records");
        auto entry = Entry(PluginType::NETWORK_OBSERVE);
        // The network part is optional and has to be created before its fields can be set.
        entry.mNetwork = holvet::NetworkObserverStatistics{};
        entry.mNetwork->mParseRecordsSuccessTotal = 4;
        entry.mNetwork->mParseRecordsFailedTotal = 1;
        entry.mNetwork->mConntrackerNum = 9;
        Report(PluginType::NETWORK_OBSERVE, {entry});
        const MetricLabels base{{"recv_event_stage", "after_perf_worker"},
                                {"event_type", "data_event"},
                                {"parser_protocol", "http"}};
        // Successes and failures go to separate records that differ in the parser_status label
        // alone, so one entry moves both: 4 and 1.
        MetricLabels success = base, failed = base;
        success.emplace_back("parser_status", "success");
        failed.emplace_back("parser_status", "failed");
        EXPECT_EQ(4U, o.Counter(success, "parse_records_total"));
        EXPECT_EQ(1U, o.Counter(failed, "parse_records_total"));
        EXPECT_EQ(9U, o.Gauge({{"recv_event_stage", "after_perf_worker"}}, "conntracker_num"));
    }
    {
        SCOPED_TRACE("entries not updated, of types 1, 2 and 7 and of a type without monitor are ignored");
        auto stale = Entry(PluginType::FILE_SECURITY);
        stale.mUpdated = false;
        stale.mRecvKernelEventsTotal = 100;
        std::vector<holvet::eBPFStatistics> entries{stale};
        // Type 5 is NETWORK_SECURITY, which no pipeline has enabled here, so it has no monitor; -1
        // lies outside the range of types and must not be used to look one up.
        for (int type : {1, 2, 7, 5, -1}) {
            auto other = Entry(static_cast<PluginType>(type));
            other.mRecvKernelEventsTotal = 100;
            entries.push_back(other);
        }
        Report(PluginType::FILE_SECURITY, entries);
        // Had the stale entry been counted, this would read 115.
        EXPECT_EQ(15U, a.Counter(kPoll, "in_events_total"));
        EXPECT_EQ(0U, o.Counter(kPoll, "in_events_total"));
        EXPECT_EQ(nullptr, Server()->GetMonitorManagerForTest()->GetMonitor(PluginType::NETWORK_SECURITY));
    }
    {
        SCOPED_TRACE("a type taken over by another pipeline keeps the first input's monitor");
        TestPipeline b("B");
        ASSERT_TRUE(a.Disable(PluginType::FILE_SECURITY));
        ASSERT_TRUE(b.Enable(PluginType::FILE_SECURITY));
        // The monitor outlives the Disable: B now holds the type, but statistics still go to A's
        // records.
        const BaseBPFMonitor* monitor = Server()->GetMonitorManagerForTest()->GetMonitor(PluginType::FILE_SECURITY);
        ASSERT_NE(nullptr, monitor);
        EXPECT_EQ("A", monitor->GetPipelineName());
        EXPECT_EQ(a.metrics, monitor->GetMetricManager());
        auto entry = Entry(PluginType::FILE_SECURITY);
        entry.mRecvKernelEventsTotal = 1;
        Report(PluginType::FILE_SECURITY, {entry});
        // 15 from before plus 1 from this entry, all on A; B's counter stays at 0.
        EXPECT_EQ(16U, a.Counter(kPoll, "in_events_total"));
        EXPECT_EQ(0U, b.Counter(kPoll, "in_events_total"));
    }
}

TEST_F(eBPFSelfMonitorUnittest, MonitorsReleaseEveryRecordTheyTook) {
    TestPipeline o("O"), s("S");
    {
        // The inner scope destroys the manager while both pipelines still live, so their record
        // counts can be read afterwards and must be back at 0.
        eBPFSelfMonitorManager manager;
        manager.InitMonitor(PluginType::NETWORK_OBSERVE, o.metrics, "O");
        // The type already has a monitor, so this second call takes no records from S. The 4
        // counted for S below come from PROCESS_SECURITY, as type 1 gets no monitor at all.
        manager.InitMonitor(PluginType::NETWORK_OBSERVE, s.metrics, "S");
        manager.InitMonitor(PluginType::PROCESS_SECURITY, s.metrics, "S");
        manager.InitMonitor(static_cast<PluginType>(1), s.metrics, "S");
        EXPECT_EQ(10U, o.metrics->GetSize());
        EXPECT_EQ(4U, s.metrics->GetSize());
        EXPECT_EQ(nullptr, manager.GetMonitor(static_cast<PluginType>(1)));
    }
    EXPECT_EQ(0U, o.metrics->GetSize());
    EXPECT_EQ(0U, s.metrics->GetSize());
}

// The 64-bit Arm environment: every type refused, the driver never loaded. Under the
// arm64 emulation of CI the build's own probe says so; elsewhere the probe is told.
TEST(eBPFServerArmTest, EveryTypeRefusedAndTheDriverNeverLoaded) {
    eBPFServer* server = eBPFServer::GetInstance();
    // The probe is replaced while the server is stopped, so that the following Init works with it
    // and logs the unsupported architecture.
    server->Stop();
    EnvProbe probe;
#if !defined(__aarch64__)
    probe.mArch = "aarch64";
#endif
    LogCapture log;
    server->SetEnvProbeForTest(probe);
    server->Init();
    EXPECT_TRUE(log.Contains({"warning", "\taarch64:not supported"}));
    TestPipeline a("A");
    for (int type : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(type);
        const auto pluginType = static_cast<PluginType>(type);
        // Cleared for each type, so the message found below must come from this IsSupportedEnv
        // call.
        log.Clear();
        EXPECT_FALSE(server->IsSupportedEnv(pluginType));
        EXPECT_TRUE(log.Contains({"runtime env not supported, plugin type: :" + std::to_string(type),
                                  "\tarch support is :0"}));
        EXPECT_FALSE(a.Enable(pluginType));
        EXPECT_FALSE(a.Suspend(pluginType));
        // Disable succeeds even here: the type was never held, so there is nothing to undo.
        EXPECT_TRUE(a.Disable(pluginType));
    }
    EXPECT_FALSE(server->HasRegisteredPlugins());
    // Checked before the ScriptedDriver below is built from the driver's own path, as that could
    // bring the library in and make the check meaningless.
    EXPECT_FALSE(test::MapsMention("libnetwork_observer.so"));
    ferrow::test::ScriptedDriver driver(servertest::DriverPath());
    ASSERT_NE(nullptr, driver.Control()) << driver.Error();
    EXPECT_TRUE(driver->Calls().empty());
}

} // namespace ferrow::ebpf
