/*
 * Runs a log file reader against real files in a temporary directory and checks how it is created,
 * opens, refuses, closes and recognises its file, and what it reports through log lines, alarms
 * and metrics. A typical test writes a file, makes a reader for it, moves the clock or changes the
 * file on disk, and then reads back the reader's state together with the captured log and alarms.
 * The tests also touch process-wide state: the count of open reader files, two flags, and the file
 * server's registrations under the configuration name "c". What a test registers there it removes
 * again, because the entries point at or belong to objects of that one test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileServer.h"
#include "file_server/event/Event.h"
#include "file_server/reader/JsonLogFileReader.h"
#include "monitor/Monitor.h"
#include "monitor/PluginMetricManager.h"
#include "test/file_server/reader/ReaderFixture.h"
#include "test/support/FlagTable.h"
#include "test/support/JsonText.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow::test {
namespace {

// Adds container discovery to the common fixture. The container list is shared with the discovery
// options, so a test may edit it after Discovery() and a reader's next look sees the change.
class LogFileReaderTest : public ReaderFixture {
protected:
    // Discovery options in container mode over one container whose files sit under
    // `hostDir` on the host and under `basePath` inside.
    void AddContainer(const std::string& id, const std::string& hostDir, bool stopped = false) {
        // The pod name and the env tag are derived from the id, so "c1" gives "pod-c1" and
        // "env-c1" and a test can tell which container a reader was matched to.
        ContainerInfo info;
        info.mID = id;
        info.mContainerBaseDir = hostDir;
        info.mStopped = stopped;
        info.mMetadata = {{TagKey::K8S_POD_NAME, "pod-" + id}};
        info.mTags = {{"env", "env-" + id}};
        mContainers->push_back(info);
    }
    // `filePath` as configured; its base (or first wildcard prefix) is the in-container base.
    FileDiscoveryConfig Discovery(const std::string& filePath) {
        // The path is pasted into the JSON as it is, so it must not hold quotes or backslashes.
        const std::string params = "{\"FilePaths\":[\"" + filePath + "\"],\"MaxDirSearchDepth\":3}";
        // Starts from fresh options, since a test may call this once per row and an earlier path
        // must not linger.
        mDiscovery = FileDiscoveryOptions();
        EXPECT_TRUE(mDiscovery.Init(ParseJsonText(params), mContext, "input_file"));
        mDiscovery.SetEnableContainerDiscoveryFlag(true);
        mDiscovery.SetContainerInfo(mContainers);
        // The result points at the fixture's own members. It is valid only while the test object
        // lives, and a second call changes what an earlier result refers to.
        return {&mDiscovery, &mContext};
    }

    FileDiscoveryOptions mDiscovery;
    // Held by shared pointer because the discovery options are given the same list; clearing or
    // editing it in place is how tests change the containers.
    std::shared_ptr<std::vector<ContainerInfo>> mContainers = std::make_shared<std::vector<ContainerInfo>>();
};

TEST_F(LogFileReaderTest, FlagsAreRegisteredWithTheirDefaults) {
    // Each entry gives name, type, default as text and description. The default of -1 for the
    // forced release means that it is off, which the release test further down relies on.
    ExpectFlags({
        {"max_reader_open_files", "int32", "100000", "max fd count that reader can open max"},
        {"force_release_deleted_file_fd_timeout",
         "int32",
         "-1",
         "force release fd if file is deleted after specified seconds, no matter read to end or not"},
        {"skip_first_modify_time", "int32", "300", "second "},
        {"truncate_pos_skip_bytes", "int32", "0", "skip more xx bytes when truncate"},
        {"max_fix_pos_bytes", "int32", "131072", ""},
        {"read_delay_alarm_duration",
         "int32",
         "60",
         "if read delay elapsed this duration, send READ_LOG_DELAY_ALARM, seconds"},
    });
}

TEST_F(LogFileReaderTest, HostPathJoinsDirectoryAndNameOnce) {
    struct Row {
        const char* dir;
        const char* file;
        const char* path;
    };
    // A slash is put between the parts only where one is needed: "/var/log/" already ends in one,
    // and an empty directory gives "a.log", not "/a.log".
    for (const Row& row : std::vector<Row>{{"/var/log", "a.log", "/var/log/a.log"},
                                           {"/var/log/", "a.log", "/var/log/a.log"},
                                           {"", "a.log", "a.log"}}) {
        SCOPED_TRACE(row.path);
        // Built directly with a made-up identity, which works because the constructor needs no
        // file at these paths.
        LogFileReader reader(row.dir, row.file, DevInode(1, 2), ReaderConfig(), Multiline(), Tags());
        EXPECT_EQ(row.path, reader.GetHostLogPath());
        // The directory is kept as it was given, trailing slash included; only the joined path is
        // normalised.
        EXPECT_EQ(row.dir, reader.GetHostLogPathDir());
        EXPECT_EQ(row.file, reader.GetHostLogPathFile());
        EXPECT_EQ("p", reader.GetProject());
        EXPECT_EQ("l", reader.GetLogstore());
        EXPECT_EQ("c", reader.GetConfigName());
        EXPECT_EQ("r", reader.GetRegion());
        // Both times begin at the creation time, before anything has been read.
        EXPECT_EQ(kReaderStartSec, reader.GetLastUpdateTime());
        EXPECT_EQ(kReaderStartSec, reader.GetLastEventTime());
        EXPECT_TRUE(reader.IsFirstWatched());
    }
}

TEST_F(LogFileReaderTest, CreationChoosesTheReaderKindAndNotesSymbolicLinks) {
    mTemp.Write("a.log", "x\n");
    // The link points at a file that exists, so the two readers differ only in how the path leads
    // there.
    ASSERT_EQ(0, symlink(mTemp.File("a.log").c_str(), mTemp.File("link.log").c_str()));

    auto plain = Create("a.log");
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(nullptr, dynamic_cast<JsonLogFileReader*>(plain.get()));
    EXPECT_FALSE(plain->IsSymbolicLink());
    EXPECT_FALSE(plain->IsFirstWatched());
    EXPECT_EQ(0, plain->GetLastFilePos()); // shorter than the tail size

    auto link = Create("link.log");
    EXPECT_TRUE(link->IsSymbolicLink());

    // The flag is read when a reader is created. It is set only now so that the two readers above
    // are of the ordinary kind.
    mContext.SetRequiringJsonReaderFlag(true);
    auto json = Create("a.log");
    EXPECT_NE(nullptr, dynamic_cast<JsonLogFileReader*>(json.get()));

    // A file that cannot be examined still yields a reader; the failure shows only in the log, so
    // callers cannot take a non-null result as proof that the file exists.
    auto missing = Create("gone.log");
    ASSERT_NE(nullptr, missing);
    EXPECT_FALSE(missing->IsSymbolicLink());
    EXPECT_TRUE(mLog.Contains({"failed to stat file", "gone.log"}));

    // The source id: host address, configuration, path and a fresh UUID.
    const std::string prefix = HarvaneMonitor::GetIpAddr() + "_c_" + mTemp.File("a.log") + "_";
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // "begins with the prefix".
    EXPECT_EQ(0U, plain->GetSourceId().rfind(prefix, 0)) << plain->GetSourceId();
    // The UUID text is 36 characters long: 32 hexadecimal digits and 4 dashes.
    EXPECT_EQ(prefix.size() + 36, plain->GetSourceId().size());
    // Both readers share host, configuration and path, so only the UUID can keep their ids apart.
    EXPECT_NE(plain->GetSourceId(), json->GetSourceId());
    // The UUID as CalculateRandomUUID writes it, although the reader keeps its bytes.
    static const std::regex kUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(plain->GetSourceId().substr(prefix.size()), kUuid)) << plain->GetSourceId();
}

TEST_F(LogFileReaderTest, ContainerDetailsComeFromTheContainerHoldingTheDirectory) {
    struct Row {
        const char* name;
        const char* filePath;
        const char* expectedDocker;
    };
    mTemp.Write("c1/app/a.log", "x\n");
    // The host directory c1 stands for the in-container base. With base /var/log the remainder
    // /app/a.log is appended to it; with the root as base the result must be "/app/a.log", without
    // a doubled slash.
    for (const Row& row : std::vector<Row>{{"a base path", "/var/log/*.log", "/var/log/app/a.log"},
                                           {"the root as wildcard prefix", "/*/app/*.log", "/app/a.log"}}) {
        SCOPED_TRACE(row.name);
        // The list belongs to the fixture and outlives a row, so without this the second row would
        // see two containers with the same id.
        mContainers->clear();
        AddContainer("c1", mTemp.File("c1"));
        auto reader = LogFileReader::CreateLogFileReader(mTemp.File("c1/app"),
                                                         "a.log",
                                                         GetFileDevInode(mTemp.File("c1/app/a.log")),
                                                         ReaderConfig(),
                                                         Multiline(),
                                                         Discovery(row.filePath),
                                                         Tags(),
                                                         0,
                                                         false);
        EXPECT_EQ(row.expectedDocker, reader->GetDockerPath());
        EXPECT_EQ("c1", reader->GetContainerID());
        ASSERT_EQ(1U, reader->GetContainerMetadatas().size());
        EXPECT_EQ("pod-c1", reader->GetContainerMetadatas()[0].second);
        ASSERT_EQ(1U, reader->GetContainerExtraTags().size());
        EXPECT_EQ("env-c1", reader->GetContainerExtraTags()[0].second);
        EXPECT_FALSE(reader->IsContainerStopped());
    }

    // With no container holding the directory, creation still succeeds: the reader has an empty
    // container path and id, and the log names both the base path and the host path.
    mContainers->clear();
    auto orphan = LogFileReader::CreateLogFileReader(mTemp.File("c1/app"),
                                                     "a.log",
                                                     GetFileDevInode(mTemp.File("c1/app/a.log")),
                                                     ReaderConfig(),
                                                     Multiline(),
                                                     Discovery("/var/log/*.log"),
                                                     Tags(),
                                                     0,
                                                     false);
    ASSERT_NE(nullptr, orphan);
    EXPECT_TRUE(orphan->GetDockerPath().empty());
    EXPECT_TRUE(orphan->GetContainerID().empty());
    EXPECT_TRUE(mLog.Contains({"can not get container path by log path, base path:/var/log",
                               "host path:" + mTemp.File("c1/app") + "/a.log"}));
}

TEST_F(LogFileReaderTest, UpdateContainerInfoReplacesOnlyTheContainersDetails) {
    mTemp.Write("c1/app/a.log", "first line\nsecond\n");
    AddContainer("c1", mTemp.File("c1"));
    FileDiscoveryConfig discovery = Discovery("/var/log/*.log");
    // UpdateContainerInfo finds the discovery options through the file server under the reader's
    // configuration name, so "c" must be registered before the first update.
    FileServer::GetInstance()->AddFileDiscoveryConfig("c", &mDiscovery, &mContext);
    auto reader = LogFileReader::CreateLogFileReader(mTemp.File("c1/app"),
                                                     "a.log",
                                                     GetFileDevInode(mTemp.File("c1/app/a.log")),
                                                     ReaderConfig(),
                                                     Multiline(),
                                                     discovery,
                                                     Tags(),
                                                     0,
                                                     false);
    // Position 11 is just past "first line\n" (10 characters and the newline), and "sec" is the
    // start of the second line. Together they look like a reader stopped in the middle of a line,
    // which an update must not disturb.
    reader->SetLastFilePos(11);
    reader->SetCache("sec");
    reader->SetRealLogPath("/elsewhere/a.log");
    EXPECT_FALSE(reader->UpdateContainerInfo()); // same id

    (*mContainers)[0].mID = "c2";
    (*mContainers)[0].mStopped = true;
    (*mContainers)[0].mMetadata = {{TagKey::K8S_POD_NAME, "pod-c2"}};
    (*mContainers)[0].mTags = {{"env", "env-c2"}, {"zone", "z"}};
    // A different id on the container with the same base directory is what counts as a change.
    // Stopped state, metadata and tags are then taken over from it.
    EXPECT_TRUE(reader->UpdateContainerInfo());
    EXPECT_EQ("c2", reader->GetContainerID());
    EXPECT_TRUE(reader->IsContainerStopped());
    EXPECT_EQ("pod-c2", reader->GetContainerMetadatas()[0].second);
    EXPECT_EQ(2U, reader->GetContainerExtraTags().size());
    // The path stays the same because the base directory on the host and the configured path did
    // not change.
    EXPECT_EQ("/var/log/app/a.log", reader->GetDockerPath());
    // Reading progress must survive the switch; if it were reset, lines would be read twice or the
    // cached part of a line lost.
    EXPECT_EQ(11, reader->GetLastFilePos());
    EXPECT_EQ("sec", reader->GetCache());
    EXPECT_EQ("/elsewhere/a.log", reader->GetRealLogPath());
    EXPECT_TRUE(mLog.Contains({"container info of file reader changed", "old container id:c1",
                               "new container id:c2", "container status:stopped"}));
    // The reader now carries "c2", so a second call finds the same id and reports no change.
    EXPECT_FALSE(reader->UpdateContainerInfo());
    // The registration holds pointers to members of this fixture, so it must go before the test
    // object does.
    FileServer::GetInstance()->RemoveFileDiscoveryConfig("c");
    EXPECT_FALSE(reader->UpdateContainerInfo()); // no configuration
}

TEST_F(LogFileReaderTest, MetricsRecordIsTakenAtCreationReportedPerBlockAndReleasedAtDestruction) {
    mTemp.Write("a.log", "0123456789\n");
    {
        // No metric manager is registered for "c" yet, so the reader comes up without a record and
        // says so in the log.
        auto reader = Create("a.log");
        EXPECT_EQ(nullptr, reader->GetMetricsRecordRef());
        EXPECT_TRUE(mLog.Contains({"failed to init metrics", "cannot get config's metricRecordRef", "config name:c"}));
        reader->ReportMetrics(10); // no record: nothing to update, nothing fails
    }

    auto manager = std::make_shared<PluginMetricManager>(
        std::make_shared<MetricLabels>(MetricLabels{{"project", "p"}}),
        std::unordered_map<std::string, MetricType>{{"out_events_total", METRIC_TYPE_COUNTER},
                                                    {"out_event_groups_total", METRIC_TYPE_COUNTER},
                                                    {"out_size_bytes", METRIC_TYPE_COUNTER},
                                                    {"size_bytes", METRIC_TYPE_INT_GAUGE},
                                                    {"read_offset_bytes", METRIC_TYPE_INT_GAUGE}},
        "plugin_source");
    // Must come before the next reader is created, because a reader takes its record at creation.
    FileServer::GetInstance()->AddPluginMetricManager("c", manager);
    {
        auto reader = Create("a.log");
        const DevInode id = GetFileDevInode(mTemp.File("a.log"));
        // These labels identify the record by path, device and inode, so two files that held the
        // same path in turn get different labels.
        const MetricLabels expected = {{"file_name", mTemp.File("a.log")},
                                       {"file_dev", std::to_string(id.dev)},
                                       {"file_inode", std::to_string(id.inode)}};
        EXPECT_EQ(expected, reader->GetMetricLabels());
        const ReentrantMetricsRecordRef record = reader->GetMetricsRecordRef();
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(1U, manager->GetSize());

        // The file is opened and checked first so that the reader knows its size, which is
        // reported below as 11: ten digits and the newline.
        ASSERT_TRUE(reader->UpdateFilePtr());
        ASSERT_TRUE(reader->CheckFileSignatureAndOffset(false));
        reader->SetLastFilePos(6);
        // Each report counts one event and one group and adds its bytes, so 6 and 4 give two
        // events and 10 bytes. The gauges are overwritten instead and show the latest state:
        // offset 6, size 11.
        reader->ReportMetrics(6);
        reader->ReportMetrics(4);
        EXPECT_EQ(2U, record->GetCounter("out_events_total")->GetValue());
        EXPECT_EQ(2U, record->GetCounter("out_event_groups_total")->GetValue());
        EXPECT_EQ(10U, record->GetCounter("out_size_bytes")->GetValue());
        EXPECT_EQ(6U, record->GetIntGauge("read_offset_bytes")->GetValue());
        EXPECT_EQ(11U, record->GetIntGauge("size_bytes")->GetValue());

        // What self-monitoring reads: the plug-in's labels, then the reader's sorted,
        // and every value under its name.
        test::MetricSnapshot snapshot;
        // Looks the record up by its file name label, as the plug-in's own record name alone would
        // not single out a file.
        const MetricsRecordSnapshot* read = snapshot.Find("plugin_source", "file_name", mTemp.File("a.log"));
        ASSERT_NE(nullptr, read);
        const MetricLabels labels = {{"project", "p"},
                                     {"file_dev", std::to_string(id.dev)},
                                     {"file_inode", std::to_string(id.inode)},
                                     {"file_name", mTemp.File("a.log")}};
        EXPECT_EQ(labels, read->CopyLabels());
        EXPECT_EQ(2U, test::MetricSnapshot::CounterValue(*read, "out_events_total"));
        EXPECT_EQ(2U, test::MetricSnapshot::CounterValue(*read, "out_event_groups_total"));
        EXPECT_EQ(10U, test::MetricSnapshot::CounterValue(*read, "out_size_bytes"));
        EXPECT_EQ(6U, test::MetricSnapshot::IntGaugeValue(*read, "read_offset_bytes"));
        EXPECT_EQ(11U, test::MetricSnapshot::IntGaugeValue(*read, "size_bytes"));

        // A container path found later renames neither the record nor what is released.
        reader->SetDockerPath("/var/log", mTemp.Path().size());
        // The second argument is the length of the host prefix to cut off. Removing the temporary
        // directory's path leaves "/a.log", which is appended to "/var/log".
        EXPECT_EQ("/var/log/a.log", reader->GetDockerPath());
        EXPECT_EQ(expected, reader->GetMetricLabels());
    }
    // Both the reader and the local reference to its record went out of scope above, so the
    // manager must be empty again.
    EXPECT_EQ(0U, manager->GetSize());
    FileServer::GetInstance()->RemovePluginMetricManager("c");
}

TEST_F(LogFileReaderTest, DestructionClosesTheDescriptor) {
    mTemp.Write("a.log", "x\n");
    // Listing the directory takes a descriptor of its own, which appears in each count alike. Only
    // differences between two counts are therefore meaningful.
    const auto openDescriptors = [] {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++count;
        }
        return count;
    };
    // Taken before the reader exists, so that the reader's descriptor is the only expected
    // difference.
    const size_t before = openDescriptors();
    auto reader = Create("a.log");
    ASSERT_TRUE(reader->UpdateFilePtr());
    EXPECT_EQ(1, LogFileReader::sOpenedFileCount.load());
    EXPECT_EQ(before + 1, openDescriptors());
    // Destruction without an explicit close must both close the descriptor and lower the
    // process-wide count; a missed decrement would use up the open file limit over time.
    reader.reset();
    EXPECT_EQ(before, openDescriptors());
    EXPECT_EQ(0, LogFileReader::sOpenedFileCount.load());
    EXPECT_TRUE(mLog.Contains({"destruct the corresponding log reader, project:p"}));
    EXPECT_TRUE(mLog.Contains({"close file succeeded, project:p"}));
}

TEST_F(LogFileReaderTest, UpdateFilePtrOpensWithinTheOpenFileLimit) {
    mTemp.Write("a.log", "x\n");
    // The limit is passed only when the count is above it. A count of 10 still opens and becomes
    // 11, and a count of 11 is refused.
    FLAGS_max_reader_open_files = 10;
    struct Row {
        const char* name;
        int32_t count;
        bool opens;
    };
    for (const Row& row : std::vector<Row>{{"below the limit", 3, true},
                                           {"equal to the limit", 10, true},
                                           {"above the limit", 11, false}}) {
        SCOPED_TRACE(row.name);
        // Throws away what earlier steps raised, so that the alarms taken after the open belong to
        // this row.
        TakeAlarms();
        auto reader = Construct("a.log");
        // The count is set by hand instead of opening that many files; the check looks at this
        // number, not at the real descriptors.
        LogFileReader::sOpenedFileCount = row.count;
        // Cleared first so that EMFILE, if found afterwards, was set by this call.
        errno = 0;
        const bool opened = reader->UpdateFilePtr();
        // Copied at once, since the checks that follow may change errno.
        const int err = errno;
        EXPECT_EQ(row.opens, opened);
        EXPECT_EQ(row.opens, reader->IsFileOpened());
        EXPECT_EQ(row.count + (row.opens ? 1 : 0), LogFileReader::sOpenedFileCount.load());
        const std::vector<RaisedAlarm> alarms = TakeAlarms();
        if (row.opens) {
            EXPECT_TRUE(alarms.empty());
            EXPECT_EQ(mTemp.File("a.log"), reader->GetRealLogPath());
            EXPECT_TRUE(reader->UpdateFilePtr()); // already open: nothing more is counted
            EXPECT_EQ(row.count + 1, LogFileReader::sOpenedFileCount.load());
        } else {
            // A refusal by the reader's own limit sets the same errno as the system's limit would,
            // so callers can treat both alike.
            EXPECT_EQ(EMFILE, err);
            ASSERT_EQ(1U, alarms.size());
            EXPECT_EQ("OPEN_FILE_LIMIT_ALARM", alarms[0].type);
            EXPECT_EQ("Failed to open log file: " + mTemp.File("a.log") + " limit:10", alarms[0].message);
            EXPECT_EQ((RaisedAlarm{alarms[0].type, alarms[0].message, "r", "p", "c", "l", 1}), alarms[0]);
        }
        reader.reset();
    }
}

// A reader that never had its file open knows it by identity only: renamed within its
// directory it is found under the new name; gone, the file now at the path is refused.
TEST_F(LogFileReaderTest, UpdateFilePtrRefusesAnotherFileAtThePath) {
    struct Case {
        const char* name;
        bool removed;
    };
    for (const Case& c : {Case{"renamed", false}, Case{"removed", true}}) {
        SCOPED_TRACE(c.name);
        // The first case leaves files under both names. They are removed so that each case starts
        // with a single new file.
        std::remove(mTemp.File("a.log.1").c_str());
        std::remove(mTemp.File("a.log").c_str());
        mTemp.Write("a.log", "old\n");
        auto reader = Construct("a.log");
        ASSERT_EQ(0, rename(mTemp.File("a.log").c_str(), mTemp.File("a.log.1").c_str()));
        // Written before the removal, so that it cannot take the freed inode.
        mTemp.Write("a.log", "new\n");
        if (c.removed) {
            ASSERT_EQ(0, unlink(mTemp.File("a.log.1").c_str()));
        }
        // In the renamed case the reader opens its old file as a.log.1; in the removed case it
        // must not fall back on the new a.log, whose content it has never read.
        EXPECT_EQ(!c.removed, reader->UpdateFilePtr());
        EXPECT_EQ(!c.removed, reader->IsFileOpened());
        EXPECT_EQ(c.removed ? 0 : 1, LogFileReader::sOpenedFileCount.load());
        if (c.removed) {
            EXPECT_TRUE(mLog.Contains(
                {"open file failed, log file dev inode changed or file deleted ", "prepare to delete reader"}));
        } else {
            EXPECT_EQ(mTemp.File("a.log.1"), reader->GetRealLogPath());
        }
        // Brings the count back to zero for the next case, and is called after a refused open too,
        // where there is nothing to close.
        reader->CloseFilePtr();
    }
}

TEST_F(LogFileReaderTest, UpdateFilePtrRefusesAFifoWithoutWaitingForIt) {
    const std::string path = mTemp.File("a.log");
    // Opening a FIFO for reading normally blocks until a writer appears, which would stall the
    // thread that reads the logs.
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    auto reader = Construct("a.log");
    // No writer: a blocking open would wait until one comes, so the test brings one
    // when the open has not returned in time.
    auto opened = std::async(std::launch::async, [&reader] { return reader->UpdateFilePtr(); });
    // The open runs on another thread so that a hang becomes a failed test after 20 seconds
    // instead of a stuck one.
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waits for a writer";
        // A writer lets a blocked open finish. Without it, get() below would wait forever.
        close(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    }
    // Waits for the other thread as well, so the reader may be used from here on without a race.
    EXPECT_FALSE(opened.get());
    EXPECT_FALSE(reader->IsFileOpened());
    EXPECT_EQ(0, LogFileReader::sOpenedFileCount.load());
    EXPECT_TRUE(mLog.Contains({"open file failed:not a regular file, refused", "log reader queue name:" + path}))
        << mLog.All();
    EXPECT_EQ((std::vector<RaisedAlarm>{{"OPEN_LOGFILE_FAIL_ALARM",
                                         "Failed to open log file: " + path + "; not a regular file", "r", "p", "c",
                                         "l", 1}}),
              TakeAlarms());
}

TEST_F(LogFileReaderTest, AClosedReaderFollowsItsRenamedFileUnlessItIsALink) {
    mTemp.Write("a.log", "x\n");
    auto reader = Create("a.log");
    ASSERT_TRUE(reader->UpdateFilePtr());
    // Renamed while the reader has it open: the descriptor still refers to the file, although the
    // stored path no longer does.
    ASSERT_EQ(0, rename(mTemp.File("a.log").c_str(), mTemp.File("a.log.1").c_str()));
    // Closing is the last chance to learn the new name from the descriptor, so the stored path is
    // brought up to date here.
    reader->CloseFilePtr();
    EXPECT_EQ(mTemp.File("a.log.1"), reader->GetRealLogPath());
    EXPECT_EQ(0, LogFileReader::sOpenedFileCount.load());
    // A different file now sits at the old path. The open below must go to a.log.1, and it would
    // fail the identity check if the path had not followed the rename.
    mTemp.Write("a.log", "another file\n");
    ASSERT_TRUE(reader->UpdateFilePtr());
    EXPECT_EQ(1, LogFileReader::sOpenedFileCount.load());
    reader->CloseFilePtr();

    mTemp.Write("target.log", "x\n");
    ASSERT_EQ(0, symlink(mTemp.File("target.log").c_str(), mTemp.File("link.log").c_str()));
    auto link = Create("link.log");
    ASSERT_TRUE(link->IsSymbolicLink());
    ASSERT_TRUE(link->UpdateFilePtr());
    link->CloseFilePtr();
    // For a link the descriptor leads to target.log, so following it would replace the configured
    // name. The link's own path is kept instead.
    EXPECT_EQ(mTemp.File("link.log"), link->GetRealLogPath());
}

TEST_F(LogFileReaderTest, OnOpenFileErrorReportsByErrno) {
    struct Row {
        const char* name;
        int err;
        const char* line;
        const char* alarmType;
        std::string alarm;
    };
    const std::string path = mTemp.File("a.log");
    // A null alarm type means that the case is only logged. A vanished file is such a case; the
    // other three raise one alarm each, permission under a type of its own.
    const std::vector<Row> rows = {
        {"vanished file", ENOENT, "log file not exist, probably caused by rollback", nullptr, ""},
        {"too many files", EMFILE, "too many open file", "OPEN_LOGFILE_FAIL_ALARM",
         "Failed to open log file because of : Too many open files" + path},
        {"any other error", EIO, "open file failed, errno:Input/output error", "OPEN_LOGFILE_FAIL_ALARM",
         "Failed to open log file: " + path + "; errono:Input/output error"},
        {"permission", EACCES, "open log file fail because of permission", "LOGFILE_PERMINSSION_ALARM",
         "Failed to open log file because of permission: " + path},
    };
    // Never opened: the error path needs only the names the reader was built with.
    LogFileReader reader(mTemp.Path(), "a.log", DevInode(1, 2), ReaderConfig(), Multiline(), Tags());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mLog.Clear();
        // Set directly before the call, as nothing in between may overwrite it.
        errno = row.err;
        reader.OnOpenFileError();
        // The call logs and raises alarms, yet must hand errno back unchanged so that its caller
        // can still look at the cause.
        EXPECT_EQ(row.err, errno);
        EXPECT_TRUE(mLog.Contains({row.line, "project:p", "log reader queue name:" + path})) << mLog.All();
        const std::vector<RaisedAlarm> alarms = TakeAlarms();
        if (row.alarmType == nullptr) {
            EXPECT_TRUE(alarms.empty());
        } else {
            ASSERT_EQ(1U, alarms.size());
            EXPECT_EQ((RaisedAlarm{row.alarmType, row.alarm, "r", "p", "c", "l", 1}), alarms[0]);
        }
    }
}

TEST_F(LogFileReaderTest, AFileTheUserMayNotReadRaisesThePermissionAlarm) {
    // Only root can switch to another user, and root itself could read the file whatever its mode,
    // so the test means nothing without the switch.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    mTemp.Write("secret.log", "x\n");
    ASSERT_EQ(0, chmod(mTemp.File("secret.log").c_str(), 0600));
    // The directory must stay passable for the other user, so that the refusal comes from the
    // file's own mode and not from the path to it.
    ASSERT_EQ(0, chmod(mTemp.Path().c_str(), 0755));
    int report[2];
    ASSERT_EQ(0, pipe(report));
    // Dropping root cannot be undone, so it happens in a child process and the remaining tests
    // keep their rights.
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::string result = "setuid failed";
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            // The child starts with a copy of the parent's memory, including alarms already raised
            // there; they must not count as its own.
            TakeAlarms();
            auto reader = Construct("secret.log");
            const bool opened = reader->UpdateFilePtr();
            // Saved before the result text is built, which may itself change errno.
            const int err = errno;
            result = std::string(opened ? "opened" : "refused") + (err == EACCES ? " EACCES" : " other");
            for (const RaisedAlarm& alarm : TakeAlarms()) {
                result += " " + alarm.type;
            }
        }
        (void)!write(report[1], result.data(), result.size());
        // Leaves without running exit handlers or the rest of the test program. A failed
        // expectation here would not reach the parent, which is why the outcome travels as text
        // through the pipe.
        _exit(0);
    }
    // As long as the parent keeps its own write end, read() would never see the end of the pipe if
    // the child died without writing.
    close(report[1]);
    char buffer[256];
    const ssize_t n = read(report[0], buffer, sizeof(buffer));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A failed or empty read turns into an empty string, which does not match and fails the test.
    EXPECT_EQ("refused EACCES LOGFILE_PERMINSSION_ALARM", std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0));
}

TEST_F(LogFileReaderTest, CloseTimeoutFilePtrClosesOnlyIdleFullyReadFiles) {
    mTemp.Write("a.log", Bytes(100, {99}));
    mReaderOptions.CloseUnusedReaderIntervalSec = 100;
    auto reader = Construct("a.log");
    // The jittered threshold lies between 100 and 149 s: 100 s idle never closes, 150 s
    // always does, whatever the draw.
    for (int draw = 0; draw < 50; ++draw) {
        ASSERT_TRUE(reader->UpdateFilePtr());
        // Position 100 is the end of the file, so only the idle time decides here. That time is
        // measured from the reader's last update, kReaderStartSec.
        reader->SetLastFilePos(100);
        EXPECT_FALSE(reader->CloseTimeoutFilePtr(kReaderStartSec + 100));
        ASSERT_TRUE(reader->IsFileOpened());
        EXPECT_TRUE(reader->CloseTimeoutFilePtr(kReaderStartSec + 150));
        ASSERT_FALSE(reader->IsFileOpened());
    }
    EXPECT_EQ(0, LogFileReader::sOpenedFileCount.load());

    ASSERT_TRUE(reader->UpdateFilePtr());
    reader->SetLastFilePos(60); // unread bytes: kept open however old
    EXPECT_FALSE(reader->CloseTimeoutFilePtr(kReaderStartSec + 1000000));
    EXPECT_TRUE(reader->IsFileOpened());
    reader->CloseFilePtr();
    EXPECT_FALSE(reader->CloseTimeoutFilePtr(kReaderStartSec + 1000000)); // closed already
}

TEST_F(LogFileReaderTest, DeletedAndStoppedFilesAreReleasedAfterTheTimeout) {
    mTemp.Write("a.log", "x\n");
    struct Row {
        const char* name;
        int32_t timeout;
        bool deleted;
        bool stopped;
        int64_t elapsed;
        bool release;
    };
    // The elapsed time must reach the timeout: with ten seconds, nine keep the file and ten
    // release it. Zero releases at once, a negative value never does, and a file neither deleted
    // nor stopped is kept.
    const std::vector<Row> rows = {
        {"off, deleted long ago", -1, true, false, 100000, false},
        {"off, stopped long ago", -1, false, true, 100000, false},
        {"zero, just deleted", 0, true, false, 0, true},
        {"zero, just stopped", 0, false, true, 0, true},
        {"zero, neither", 0, false, false, 100000, false},
        {"ten, deleted nine seconds ago", 10, true, false, 9, false},
        {"ten, stopped ten seconds ago", 10, false, true, 10, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FLAGS_force_release_deleted_file_fd_timeout = row.timeout;
        // The clock counts microseconds. It is set back for each row because the row before moved
        // it forward.
        mClock.Set(kReaderStartSec * 1000000);
        auto reader = Construct("a.log");
        // The marks are set before the clock advances, as each takes the current time as the start
        // of the wait.
        if (row.deleted) {
            reader->SetFileDeleted(true);
        }
        if (row.stopped) {
            reader->SetContainerStopped();
        }
        mClock.Advance(row.elapsed * 1000000);
        EXPECT_EQ(row.release, reader->ShouldForceReleaseDeletedFileFd());
        // Reopening clears the deleted mark only while forced release is off.
        if (row.deleted) {
            ASSERT_TRUE(reader->UpdateFilePtr());
            // With forced release on, the mark has to survive a reopening, or the wait would start
            // anew and the descriptor of a deleted file might never be let go.
            EXPECT_EQ(row.timeout >= 0, reader->IsFileDeleted());
        }
    }
}

TEST_F(LogFileReaderTest, StateFlagsKeepTheirFirstTimes) {
    auto reader = Construct("a.log");
    reader->SetContainerStopped();
    mClock.Advance(10 * 1000000);
    // Ten seconds later the container is reported stopped again; the first time must stand, or
    // repeated reports would keep pushing the release back.
    reader->SetContainerStopped();
    EXPECT_TRUE(reader->IsContainerStopped());
    EXPECT_EQ(kReaderStartSec, reader->GetContainerStoppedTime());

    reader->SetFileDeleted(true);
    EXPECT_EQ(kReaderStartSec + 10, reader->GetDeletedTime());
    mClock.Advance(5 * 1000000);
    // Taking the mark away clears only the flag. The time of the deletion stays, so it must be
    // read together with IsFileDeleted().
    reader->SetFileDeleted(false);
    EXPECT_FALSE(reader->IsFileDeleted());
    EXPECT_EQ(kReaderStartSec + 10, reader->GetDeletedTime());

    LogFileReaderQueue queue;
    EXPECT_EQ(nullptr, reader->GetReaderArray());
    // The reader notes just the address of the queue and does not own it.
    reader->SetReaderArray(&queue);
    EXPECT_EQ(&queue, reader->GetReaderArray());
}

// A queue holds one reader inline and several in an array: its order and contents are
// those of a plain sequence through every change between the two forms.
TEST_F(LogFileReaderTest, ReaderQueueActsAsASequenceInBothForms) {
    mTemp.Write("q.log", "x\n");
    // Keeps one reference to each reader throughout, which the count at the end depends on.
    std::vector<LogFileReaderPtr> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(Create("q.log"));
    }
    LogFileReaderQueue queue;
    // Receives the same changes as the queue, so each step can be compared with a container whose
    // behaviour is known.
    std::vector<LogFileReaderPtr> model;
    // Compares size, order and both ends. A failed assertion on the size leaves only this lambda,
    // so later steps still run.
    const auto same = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(model.size(), queue.size());
        EXPECT_EQ(model.empty(), queue.empty());
        EXPECT_TRUE(std::equal(model.begin(), model.end(), queue.begin(), queue.end()));
        if (!model.empty()) {
            EXPECT_EQ(model.front(), queue.front());
            EXPECT_EQ(model.back(), queue[queue.size() - 1]);
        }
    };
    same("new");
    queue.push_back(readers[0]);
    model.push_back(readers[0]);
    same("one");
    // The second reader forces the change from the inline form to the array, and it must land in
    // front of the one already there.
    queue.push_front(readers[1]);
    model.insert(model.begin(), readers[1]);
    same("two, the second in front");
    queue.push_back(readers[2]);
    queue.push_back(readers[3]);
    model.push_back(readers[2]);
    model.push_back(readers[3]);
    same("four");
    // The order is now 1, 0, 2, 3, so index 2 takes out reader 2 and leaves 1, 0, 3.
    queue.erase(queue.begin() + 2);
    model.erase(model.begin() + 2);
    same("a middle one taken out");
    queue.pop_front();
    model.erase(model.begin());
    same("the front taken");
    // Leaves reader 3 alone, the size at which the inline form can serve again.
    queue.pop_front();
    model.erase(model.begin());
    same("down to one");
    // Grows again from the shrunken state, giving 2, 3; this catches leftovers of the earlier
    // array.
    queue.push_front(readers[2]);
    model.insert(model.begin(), readers[2]);
    same("two again");
    queue.clear();
    model.clear();
    same("cleared");
    // One reader in and out again leaves the queue as empty as the model, which therefore needs no
    // change.
    queue.push_back(readers[1]);
    queue.pop_front();
    same("one and out");
    for (const LogFileReaderPtr& reader : readers) {
        // The queue is still alive here and the model is empty, so a count above 1 would mean a
        // reference left behind in a slot no longer in use.
        EXPECT_EQ(1, reader.use_count()) << "the queue keeps no reader it gave up";
    }
}

TEST_F(LogFileReaderTest, CompareFileIdentityTellsWhatThePathHolds) {
    enum Change { kNone, kReplaced, kHeadRewritten, kAppended, kRemoved, kOtherPath };
    struct Row {
        const char* name;
        Change change;
        bool signed_;
        LogFileReader::FileCompareResult expected;
    };
    // The signature decides when there is one, so another path to the same file is still the same
    // file. Without a signature only the reader's own path is accepted, and any other counts as
    // changed.
    const std::vector<Row> rows = {
        {"unchanged and read", kNone, true, LogFileReader::SAME_FILE_READ},
        {"appended", kAppended, true, LogFileReader::SAME_FILE_UNREAD},
        {"new inode at the path", kReplaced, true, LogFileReader::DIFFERENT_FILE},
        {"head rewritten in place", kHeadRewritten, true, LogFileReader::SIGNATURE_CHANGED},
        {"missing", kRemoved, true, LogFileReader::CHECK_ERROR},
        {"no signature, own path", kNone, false, LogFileReader::SAME_FILE_READ},
        {"no signature, another path", kOtherPath, false, LogFileReader::SIGNATURE_CHANGED},
        {"signed, another path", kOtherPath, true, LogFileReader::SAME_FILE_READ},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = mTemp.Write("a.log", "line one\nline two\n");
        auto reader = Construct("a.log");
        ASSERT_TRUE(reader->UpdateFilePtr());
        if (row.signed_) {
            ASSERT_TRUE(reader->CheckFileSignatureAndOffset(false));
        }
        // The content is 18 bytes long, two lines of 9 each, so the reader stands at the end and
        // the file counts as read.
        reader->SetLastFilePos(18);
        // Closed before the change, so the comparison has to work from what is found at the path,
        // not from an open descriptor.
        reader->CloseFilePtr();
        std::string compared = path;
        switch (row.change) {
            case kReplaced:
                // Moved aside, not deleted: a freed inode may come back to the new file,
                // also through another process's files in between.
                ASSERT_EQ(0, rename(path.c_str(), mTemp.File("other.log").c_str()));
                mTemp.Write("a.log", "line one\nline two\n");
                break;
            case kHeadRewritten: {
                // Opened for update, which neither truncates nor replaces the file. Inode and size
                // stay the same, and only the first bytes give the change away.
                FILE* file = fopen(path.c_str(), "r+");
                fputs("LINE", file);
                fclose(file);
                break;
            }
            case kAppended:
                // Writes the old content plus "three\n", 24 bytes against a position of 18. The
                // case needs the inode to stay the same; a new one would give DIFFERENT_FILE.
                mTemp.Write("a.log", "line one\nline two\nthree\n");
                break;
            case kRemoved:
                ASSERT_EQ(0, unlink(path.c_str()));
                break;
            case kOtherPath:
                // A hard link shares the inode, so the path is the only thing that differs.
                compared = mTemp.File("hard.log");
                ASSERT_EQ(0, link(path.c_str(), compared.c_str()));
                break;
            case kNone:
                break;
        }
        // Comparing must not alter the reader: a hash updated here would make a changed file look
        // unchanged the next time.
        const uint64_t hash = reader->GetLastFileSignatureHash();
        EXPECT_EQ(row.expected, reader->CompareFileIdentity(compared));
        EXPECT_EQ(hash, reader->GetLastFileSignatureHash());
        reader.reset();
        // Not every row creates these names, so a failed unlink is ignored. One left behind would
        // make link() fail in a later row.
        unlink(mTemp.File("hard.log").c_str());
        unlink(mTemp.File("other.log").c_str());
        unlink(path.c_str());
    }
}

TEST_F(LogFileReaderTest, TheFlushTimeoutEventCoversTheWaitingBytes) {
    LogFileReader reader(mTemp.Path(), "a.log", DevInode(7, 9), ReaderConfig(), Multiline(), Tags());
    // 100 bytes are consumed and 20 more wait in the cache, so the event expects the file to end
    // at 120. The handler can compare that with the file to see whether anything arrived
    // meanwhile.
    reader.SetLastFilePos(100);
    reader.SetCache(std::string(20, 'x'));
    // The caller owns the returned event, hence the unique pointer.
    std::unique_ptr<Event> event(reader.CreateFlushTimeoutEvent());
    EXPECT_EQ(mTemp.Path(), event->GetSource());
    EXPECT_EQ("a.log", event->GetObject());
    EXPECT_EQ(0x204, event->GetType());
    EXPECT_EQ(-1, event->GetWd());
    EXPECT_EQ(0U, event->GetCookie());
    // Device and inode come from the identity given at construction, so the event can be matched
    // to this file even after a rename.
    EXPECT_EQ(7U, event->GetDev());
    EXPECT_EQ(9U, event->GetInode());
    EXPECT_EQ(120, event->GetExpectedEndPos());
    EXPECT_EQ(100, event->GetExpectedFilePos());
    EXPECT_TRUE(event->GetConfigName().empty());
    EXPECT_TRUE(event->GetContainerID().empty());
}

} // namespace
} // namespace ferrow::test
