/*
 * Writes a local event file, lets LogInput process it once and checks which import requests come
 * out. The requests go to a sink that stores them in mEvents, so no import runs here. Besides
 * them, the tests look at the log, the alarms, the file's remaining content and a flag that
 * processing changes. The configuration "cfg" has to be registered before processing, because an
 * entry that names an unknown one yields no request.
 */
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "file_server/FileServer.h"
#include "file_server/event_handler/HistoryFileImporter.h"
#include "file_server/event_handler/LogInput.h"
#include "file_server/reader/FileReaderOptions.h"
#include "test/file_server/event_handler/RecordingLogInputServices.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {
namespace {

class LocalEventFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        FLAGS_ferrow_mode = true;
        FLAGS_local_event_data_file_name = mTemp.File("local_event.json");
        mContext.SetConfigName("cfg");
        mContext.SetProjectName("p");
        mContext.SetLogstoreName("l");
        mContext.SetRegion("r");
        // The file server is a singleton and gets pointers to members of this fixture, so TearDown
        // removes the entry while they still exist.
        FileServer::GetInstance()->AddFileReaderConfig("cfg", &mOptions, &mContext);
        // The pattern *.log matches these two files, which gives the file count of 2 in the
        // alarm's message.
        mTemp.Write("logs/a.log", "a\n");
        mTemp.Write("logs/b.log", "b\n");
        mInput = std::make_unique<LogInput>(std::make_unique<test::RecordingLogInputServices>());
        mInput->SetLocalEventSinkForTest([this](const HistoryFileEvent& event) { mEvents.push_back(event); });
        // Discards alarms left from earlier, so that a test sees only those it raises.
        test::TakeAlarms();
    }
    void TearDown() override { FileServer::GetInstance()->RemoveFileReaderConfig("cfg"); }

    // The stream is a temporary that is closed at the end of its statement, so the text is written
    // before the mode changes. The mode is set explicitly because the umask could take the write
    // bits of 0666 away at creation.
    void WriteEvents(const std::string& text, mode_t mode = 0600) {
        const std::string path = FLAGS_local_event_data_file_name;
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
    // A missing file also reads as an empty string, so the case without a file checks for
    // existence instead.
    std::string Content() const {
        std::ifstream in(FLAGS_local_event_data_file_name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Saves the flags when the fixture is constructed and restores them when it is destroyed,
    // which undoes the changes made in SetUp and in the cases.
    gflags::FlagSaver mFlags;
    test::TempDir mTemp;
    test::LogCapture mLog;
    CollectionPipelineContext mContext;
    FileReaderOptions mOptions;
    std::unique_ptr<LogInput> mInput;
    std::vector<HistoryFileEvent> mEvents;
};

TEST_F(LocalEventFileTest, EntriesBecomeImportRequests) {
    const std::string logs = mTemp.File("logs");
    struct Case {
        std::string name;
        std::string text; // empty: no file
        mode_t mode;
        // Whether processing leaves the file empty. That also holds when every entry was skipped
        // or refused; a file that is refused as a whole, or whose top level is no array, keeps its
        // content.
        bool emptied;
        std::vector<std::string> dirs; // of the requests handed over
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"absent", "", 0600, false, {}, {}},
        {"empty array", "[]", 0600, true, {}, {"event count:0"}},
        {"one trailing slash removed, of two one kept",
         "[{\"dir\":\"" + logs + "/\",\"name\":\"*.log\",\"config\":\"cfg\"},"
             "{\"dir\":\"" + logs + "//\",\"name\":\"a.log\",\"config\":\"cfg\"}]",
         0600,
         true,
         {logs, logs + "/"},
         {"event count:2"}},
        {"unknown configuration",
         "[{\"dir\":\"" + logs + "\",\"name\":\"*.log\",\"config\":\"other\"}]",
         0600,
         true,
         {},
         {"can not find config:other"}},
        {"bad entries skipped",
         "[1,{\"dir\":\"\",\"name\":\"a\",\"config\":\"cfg\"},{\"dir\":\"" + logs
             + "\",\"name\":3,\"config\":\"cfg\"},{\"dir\":\"" + logs + "\",\"config\":\"cfg\"}]",
         0600,
         true,
         {},
         {}},
        {"names leaving the directory refused",
         "[{\"dir\":\"" + logs + "\",\"name\":\"../a.log\",\"config\":\"cfg\"},{\"dir\":\"" + logs
             + "\",\"name\":\"x/a.log\",\"config\":\"cfg\"}]",
         0600,
         true,
         {},
         {"local event refused"}},
        {"top-level object", "{\"dir\":\"x\"}", 0600, false, {}, {}},
        {"writable by others", "[{\"dir\":\"" + logs + "\",\"name\":\"*.log\",\"config\":\"cfg\"}]", 0666, false, {},
         {"local event file refused", "writable by group or others"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that expects its file to be kept leaves it behind, and the case without text
        // needs it to be absent.
        std::filesystem::remove(FLAGS_local_event_data_file_name);
        if (!c.text.empty()) {
            WriteEvents(c.text, c.mode);
        }
        mEvents.clear();
        // Without this, a record from an earlier case could satisfy the checks of this one.
        mLog.Clear();
        // Set again for each case, because processing a file that gets emptied turns it off.
        FLAGS_quenlo_discard_old_data = true;
        mInput->ProcessLocalEvents();
        std::vector<std::string> dirs;
        for (const HistoryFileEvent& event : mEvents) {
            dirs.push_back(event.dir);
            EXPECT_EQ(event.configName, "cfg");
            EXPECT_EQ(event.startPos, 0);
        }
        // Compares number and order too: a directory given with one trailing slash comes out
        // without it, and one with two comes out with one.
        EXPECT_EQ(dirs, c.dirs);
        for (const std::string& line : c.logged) {
            EXPECT_TRUE(mLog.Contains({line})) << line << "\n" << mLog.All();
        }
        if (c.text.empty()) {
            // Processing must not create the file when there is none.
            EXPECT_FALSE(std::filesystem::exists(FLAGS_local_event_data_file_name));
            EXPECT_TRUE(mLog.Contains({"debug", "load local events"}));
        } else {
            EXPECT_EQ(Content().empty(), c.emptied);
            // The flag goes off exactly in the cases where the file is emptied; a file left as it
            // was leaves the flag on.
            EXPECT_EQ(FLAGS_quenlo_discard_old_data, !c.emptied);
        }
    }
}

TEST_F(LocalEventFileTest, EachHandedOverRequestRaisesItsAlarm) {
    const std::string logs = mTemp.File("logs");
    // The second pattern matches no file, yet its entry is still handed over and raises an alarm.
    WriteEvents("[{\"dir\":\"" + logs + "\",\"name\":\"*.log\",\"config\":\"cfg\"},{\"dir\":\"" + logs
                + "\",\"name\":\"*.none\",\"config\":\"cfg\"}]");
    mInput->ProcessLocalEvents();
    // Alarms of one type and target merge: the first message, counted twice.
    const auto alarms = test::TakeAlarms();
    ASSERT_EQ(alarms.size(), 1U);
    EXPECT_EQ(alarms[0].type, "LOAD_LOCAL_EVENT_ALARM");
    EXPECT_EQ(alarms[0].project, "p");
    // This 2 counts the merged alarms, one for each entry. The file count in the message is a
    // different 2: the files a.log and b.log matched by the first entry.
    EXPECT_EQ(alarms[0].count, 2);
    EXPECT_EQ(alarms[0].message, "process local event, dir:" + logs + ", file name:*.log, config:cfg, file count:2");
    // Merging concerns the alarms only; both requests reach the sink.
    EXPECT_EQ(mEvents.size(), 2U);
}

} // namespace
} // namespace ferrow
