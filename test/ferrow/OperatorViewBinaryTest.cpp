// What an operator sees of the built agent: its help, the first lines on the console,
// the report of a pipeline or agent configuration it cannot use, and its alarms.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "application/BuildInfo.h"
#include "test/support/AgentRun.h"
#include "test/support/ChildProcess.h"
#include "test/support/ScopedEnv.h"

namespace ferrow {

namespace {

using test::AgentRun;
using test::CountOf;
using test::ReadAll;
using test::WaitUntil;

struct Ended {
    int status = -1;
    std::string output;
    std::string errors; // standard error
};

// Runs the agent's executable with `args` until it ends by itself; its standard error
// goes to `outputName` + ".err".
Ended RunToEnd(const AgentRun& agent, const std::vector<std::string>& args, const std::string& outputName) {
    test::ChildProcess child;
    Ended ended;
    const std::string output = agent.Dir().File(outputName);
    if (child.Start(agent.Dir().File("quenlo"), args, agent.Dir().File("elsewhere"), output, output + ".err")) {
        child.WaitExit(AgentRun::kTimeout, ended.status);
    }
    ended.output = ReadAll(output);
    ended.errors = ReadAll(output + ".err");
    return ended;
}

bool EndedWith0(const Ended& ended) {
    return WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The agent's own flags, by the flag library's XML listing, which names each flag's file.
std::set<std::string> OwnFlags(const std::string& xml) {
    std::set<std::string> names;
    const std::regex flag("<flag><file>([^<]*)</file><name>([^<]*)</name>");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), flag); it != std::sregex_iterator(); ++it) {
        if ((*it)[1].str().find("gflags") == std::string::npos) {
            names.insert((*it)[2].str());
        }
    }
    return names;
}

// One of the repository's default pipelines in `dir` (below the agent's directory),
// writing under the agent's directory.
void AddDefaultPipeline(const AgentRun& agent, const std::string& dir, const std::string& name) {
    std::filesystem::create_directories(agent.Dir().File(dir));
    std::filesystem::copy_file(QUENLO_SOURCE_DIR "/scripts/pipelines/" + name, agent.Dir().File(dir + "/" + name));
}

std::string Alarms(const AgentRun& agent) {
    return ReadAll(agent.Dir().File("data/self_alarms.json"));
}

constexpr char kLocalPipelines[] = "conf/continuous_pipeline_config/local";

} // namespace

TEST(OperatorViewTest, HelpListsTheAgentsOwnFlagsByPartAndEndsWithZero) {
    AgentRun agent;
    const Ended help = RunToEnd(agent, {"--help"}, "help.txt");
    ASSERT_TRUE(EndedWith0(help)) << help.status << "\n" << help.output;
    const std::set<std::string> own = OwnFlags(RunToEnd(agent, {"--helpxml"}, "help.xml").output);
    ASSERT_GT(own.size(), 200U);

    const std::vector<std::string> lines = Lines(help.output);
    std::set<std::string> listed;
    std::vector<std::string> order;
    std::vector<std::string> titles;
    size_t headings = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!line.empty() && line[0] != ' ' && line.back() == ':') {
            ++headings;
            titles.push_back(line);
            continue;
        }
        // The operator meets the agent's names of its parts nowhere else.
        EXPECT_EQ(std::string::npos, line.find("harvane")) << line;
        EXPECT_EQ(std::string::npos, line.find("ferrow ")) << line;
        if (line.rfind("  --", 0) != 0) {
            continue;
        }
        const std::string name = line.substr(4, line.find(' ', 4) - 4);
        order.push_back(name);
        SCOPED_TRACE(name);
        EXPECT_GT(headings, 0U) << "listed under the part it belongs to";
        EXPECT_TRUE(listed.insert(name).second) << "listed once";
        EXPECT_EQ(1U, own.count(name)) << "one of the agent's own flags";
        EXPECT_NE(std::string::npos, line.find(", default ")) << line;
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(0U, lines[i + 1].rfind("      ", 0)) << "a description on the next line";
        EXPECT_NE(std::string::npos, lines[i + 1].find_first_not_of(' ')) << "a description that says something";
    }
    EXPECT_EQ(own, listed);
    EXPECT_GE(headings, 10U);
    // It opens with what an operator sets to run the agent, and leaves the internals of
    // the common services (buffer-file encryption, HTTP) to the end.
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(0U, titles.front().find("What an operator sets first")) << titles.front();
    EXPECT_EQ(0U, titles.back().find("Common services")) << titles.back();
    ASSERT_GE(order.size(), 2U);
    EXPECT_EQ("ferrow_mode", order[0]);
    EXPECT_EQ("conf_dir", order[1]);
    // The value the start-up gives it, not the registered default it overwrites.
    EXPECT_NE(std::string::npos, help.output.find("\n  --data_server_port (int32, default 443, set at every start)\n"));
    EXPECT_NE(std::string::npos, help.output.find("\n  --check_point_filename (string, default \"/tmp/ferrow_check_point\"; "
                                                   "\"checkpoint/ferrow_check_point\" with --ferrow_mode)\n"));

    const Ended shortHelp = RunToEnd(agent, {"--helpshort"}, "helpshort.txt");
    EXPECT_TRUE(EndedWith0(shortHelp));
    EXPECT_EQ(help.output, shortHelp.output);
    // The flag library's own options only in its complete listing.
    const Ended full = RunToEnd(agent, {"--helpfull"}, "helpfull.txt");
    EXPECT_TRUE(EndedWith0(full)) << full.status;
    EXPECT_NE(std::string::npos, full.output.find("-flagfile"));
    EXPECT_EQ(std::string::npos, help.output.find("  --flagfile"));
    // Help starts nothing.
    EXPECT_FALSE(std::filesystem::exists(agent.Dir().File("conf")));
}

TEST(OperatorViewTest, NoFlagListingPrintsASecretGivenOnTheCommandLine) {
    AgentRun agent;
    const std::vector<std::string> secrets = {"--default_access_key=access-secret-1",
                                              "--file_encryption_key=0f1e2d3c4b5a69788796a5b4c3d2e1f0"};
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"the agent's listing", {"--help"}},
        {"the flag library's listing", {"--helpfull"}},
        {"the listing of one file", {"--helpon=ZAQClientManager"}},
        {"the listing of matching files", {"--helpmatch=zaq"}},
        {"the listing in XML", {"--helpxml"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = secrets;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ended ended = RunToEnd(agent, args, "listing.txt");
        EXPECT_TRUE(WIFEXITED(ended.status)) << ended.status;
        EXPECT_NE(std::string::npos, ended.output.find("default_access_key")) << ended.output;
        for (const char* secret : {"access-secret-1", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"}) {
            EXPECT_EQ(std::string::npos, ended.output.find(secret)) << secret;
        }
    }
}

TEST(OperatorViewTest, TheFirstConsoleLinesNameTheLogAndTheConfiguration) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* logFile;
        std::vector<std::string> lines; // "@" stands for the agent's directory
    };
    const Case cases[] = {
        {"standard layout",
         {},
         "log/harvane.LOG",
         {"  log: @/log/harvane.LOG", "  configuration directory: @/conf/",
          "  pipeline configurations: @/conf/continuous_pipeline_config/local/"}},
        {"compatibility layout",
         {"--ferrow_mode=true"},
         "harvane.LOG",
         {"  log: @/harvane.LOG", "  agent configuration: @/quenlo_config.json (not found)",
          "  configuration directory: @/", "  pipeline configurations: @/config/local/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRun agent(c.logFile);
        // Standard output: the start-up's error lines go to standard error.
        agent.SeparateErrorOutput();
        ASSERT_TRUE(agent.Start(c.args));
        std::vector<std::string> lines = Lines(agent.Output());
        // On a first start the directories the agent created come before.
        while (!lines.empty() && lines.front().ends_with(" dir is not existing, create done")) {
            lines.erase(lines.begin());
        }
        std::vector<std::string> expected = {std::string("quenlo ") + QUENLO_VERSION + " " + QUENLO_EDITION};
        for (std::string line : c.lines) {
            expected.push_back(line.replace(line.find('@'), 1, agent.Dir().Path()));
        }
        lines.resize(std::min(lines.size(), expected.size()));
        EXPECT_EQ(expected, lines) << agent.Output();
        EXPECT_EQ(0, agent.Stop(SIGTERM));
    }
}

// With the repository's default pipelines, as `scripts/run.sh` starts it: the alarms
// stay empty, up to the last alarm pass at exit, which takes every pending alarm.
TEST(OperatorViewTest, TheDefaultStartRaisesNoAlarm) {
    AgentRun agent;
    test::ScopedEnv env;
    env.Set("QUENLO_WORK_DIR", agent.Dir().Path());
    AddDefaultPipeline(agent, kLocalPipelines, "self_alarms.json");
    AddDefaultPipeline(agent, kLocalPipelines, "self_metrics.json");
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(WaitUntil(
        [&] { return agent.Log().find("pipeline start:succeeded\tconfig:self_alarms") != std::string::npos; },
        AgentRun::kTimeout))
        << agent.Log();
    EXPECT_EQ(0, agent.Stop(SIGTERM));
    ASSERT_NE(std::string::npos, agent.Log().find("self-monitor:stopped successfully")) << agent.Log();
    EXPECT_EQ("", Alarms(agent));
}

// Without the plug-in host beside the agent a misspelt type is said first, with where it
// stands, in the log and the alarms; what the topology check or the build says follows.
TEST(OperatorViewTest, AMisspeltTypeIsReportedAsAnUnknownPluginType) {
    struct Case {
        const char* name;
        std::string pipeline;
        std::string type;
        std::string where;
        std::string then; // what follows in the log
    };
    const Case cases[] = {
        {"an input before a native processor",
         R"json({"inputs": [{"Type": "input_fiel", "FilePaths": ["/var/log/none/*.log"]}],
             "processors": [{"Type": "processor_parse_regex_native", "SourceKey": "content", "Regex": "(.*)",
                             "Keys": ["a"]}],
             "flushers": [{"Type": "flusher_blackhole"}]})json",
         "input_fiel", "inputs[0]",
         "failed to parse config:native processor plugins coexist with extended input plugins\tconfig:typo"},
        {"a flusher the checks let pass",
         R"json({"inputs": [{"Type": "input_file", "FilePaths": ["/var/log/none/*.log"]}],
             "flushers": [{"Type": "flusher_blackhol"}]})json",
         "flusher_blackhol", "flushers[0]", "failed to init pipeline:Go pipeline is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRun agent;
        test::ScopedEnv env;
        env.Set("QUENLO_WORK_DIR", agent.Dir().Path());
        AddDefaultPipeline(agent, kLocalPipelines, "self_alarms.json");
        agent.Dir().Write(std::string(kLocalPipelines) + "/typo.json", c.pipeline);
        ASSERT_TRUE(agent.Start({"--ferrow_alarm_interval=0"}));
        // Named with the native type it is a slip of.
        const std::string nearest = c.type == "input_fiel" ? "input_file" : "flusher_blackhole";
        const std::string report = "unknown plug-in type:" + c.type + "\tfound at:" + c.where
            + "\tconfig:typo\tnearest native type:" + nearest + "\n";
        EXPECT_TRUE(WaitUntil(
            [&] {
                const std::string log = agent.Log();
                const size_t at = log.find(report);
                return at != std::string::npos && log.find(c.then, at) != std::string::npos;
            },
            AgentRun::kTimeout))
            << agent.Log();
        EXPECT_TRUE(WaitUntil(
            [&] {
                return Alarms(agent).find("unknown plug-in type: " + c.type + ", found at: " + c.where
                                          + ", config: typo")
                    != std::string::npos;
            },
            AgentRun::kTimeout))
            << Alarms(agent);
        EXPECT_EQ(0, agent.Stop(SIGTERM));
    }
}

// The compatibility layout reads quenlo_config.json beside the executable. Without it
// the agent runs on the defaults of its settings: said with the file and why, on
// standard error, in the log and in an alarm that arrives although it was raised
// before the alarms pipeline existed.
TEST(OperatorViewTest, AMissingAgentConfigurationIsReportedWithWhereAndWhy) {
    AgentRun agent("harvane.LOG");
    test::ScopedEnv env;
    env.Set("QUENLO_WORK_DIR", agent.Dir().Path());
    AddDefaultPipeline(agent, "config/local", "self_alarms.json");
    agent.SeparateErrorOutput();
    ASSERT_TRUE(agent.Start({"--ferrow_mode=true"}));
    const std::string file = agent.Dir().File("quenlo_config.json");
    const std::string line = "can not find start config:quenlo_config.json\tfile:" + file
        + "\treason:No such file or directory\taction:the agent runs on the defaults of its settings\n";
    EXPECT_NE(std::string::npos, agent.Log().find(line)) << agent.Log();
    ASSERT_TRUE(WaitUntil(
        [&] { return agent.Log().find("pipeline start:succeeded\tconfig:self_alarms") != std::string::npos; },
        AgentRun::kTimeout))
        << agent.Log();
    EXPECT_EQ(0, agent.Stop(SIGTERM));
    EXPECT_NE(std::string::npos, agent.ErrorOutput().find(line)) << agent.ErrorOutput();
    EXPECT_NE(std::string::npos,
              Alarms(agent).find("\"alarm_message\":\"can not find start config: " + file + ": No such file or directory\""))
        << Alarms(agent);
}

// A quenlo_config.json that is there but cannot be used would leave the agent on
// defaults that do not even name its pipeline directory: it ends, with a status of its
// own, and says where and why on standard error.
TEST(OperatorViewTest, AnUnusableAgentConfigurationEndsTheAgentWithWhereAndWhy) {
    struct Case {
        const char* name;
        const char* content; // null: a directory of that name
        std::string error;
        std::string reason;
    };
    const Case cases[] = {
        {"invalid JSON", "{\"process_thread_count\": 2,\n \"cpu_usage_up_limit\" 1}", "start config is not valid json",
         "Line 2, Column 23: Missing ':' after object member name"},
        {"not an object", "[{\"process_thread_count\": 2}]", "start config is not valid json", "not a JSON object"},
        {"a directory", nullptr, "can not find start config", "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRun agent("harvane.LOG");
        AddDefaultPipeline(agent, "config/local", "self_alarms.json");
        const std::string file = agent.Dir().File("quenlo_config.json");
        if (c.content != nullptr) {
            agent.Dir().Write("quenlo_config.json", c.content);
        } else {
            std::filesystem::create_directories(file);
        }
        const Ended ended = RunToEnd(agent, {"--ferrow_mode=true"}, "output.txt");
        ASSERT_TRUE(WIFEXITED(ended.status)) << ended.status;
        EXPECT_EQ(78, WEXITSTATUS(ended.status));
        const std::string line = c.error + ":quenlo_config.json\tfile:" + file + "\treason:" + c.reason
            + "\taction:the agent ends with exit status 78: mend the file and start it again\n";
        EXPECT_NE(std::string::npos, ended.errors.find(line)) << ended.errors;
        EXPECT_EQ(std::string::npos, ended.output.find(c.error)) << ended.output;
        EXPECT_NE(std::string::npos, ReadAll(agent.Dir().File("harvane.LOG")).find(line));
        EXPECT_EQ(std::string::npos, ReadAll(agent.Dir().File("harvane.LOG")).find("pipeline start"));
    }
}

// Warnings and errors of the start-up and of the first configuration scan are on
// standard error too, where an operator starting the agent looks; later ones only in
// the log.
TEST(OperatorViewTest, WarningsAndErrorsOfTheStartAreAlsoOnStandardError) {
    AgentRun agent;
    const std::string dir = kLocalPipelines;
    agent.Dir().Write(dir + "/bad.json", R"({"inputs": []})");
    agent.Dir().Write(dir + "/broken.json", R"({"inputs": [)");
    agent.Dir().Write(dir + "/good.json",
                      R"({"inputs": [{"Type": "input_file", "FilePaths": [")" + agent.Dir().File("none/*.log")
                          + R"("]}], "flushers": [{"Type": "flusher_blackhole"}]})");
    agent.SeparateErrorOutput();
    ASSERT_TRUE(agent.Start({"--config_scan_interval=1"}));
    // Once the first scan has walked the directory, a file written now is the next scan's.
    ASSERT_TRUE(WaitUntil(
        [&] { return agent.Log().find("config files scan done:got updates") != std::string::npos; }, AgentRun::kTimeout))
        << agent.Log();
    agent.Dir().Write(dir + "/late.json", R"({"inputs": []})");
    const std::string late = "new config found but invalid:skip current object\tconfig:late\n";
    ASSERT_TRUE(WaitUntil([&] { return agent.Log().find(late) != std::string::npos; }, AgentRun::kTimeout))
        << agent.Log();
    EXPECT_EQ(0, agent.Stop(SIGTERM));

    const std::string errors = agent.ErrorOutput();
    EXPECT_NE(std::string::npos, errors.find("]\t[error]\t")) << errors;
    EXPECT_NE(std::string::npos, errors.find("new config found but invalid:skip current object\tconfig:bad\n")) << errors;
    EXPECT_NE(std::string::npos, errors.find("]\t[warning]\t")) << errors;
    EXPECT_NE(std::string::npos, errors.find("config file format error:skip current object")) << errors;
    // An error after the start reaches standard error too: the journal of a supervised
    // agent holds it.
    EXPECT_NE(std::string::npos, errors.find(late)) << errors;
    EXPECT_EQ(std::string::npos, agent.Output().find("[error]")) << agent.Output();
}

// An agent whose scans build no pipeline says so once, on standard error too, with the
// directories it reads and its layout; in the default layout a quenlo_config.json
// beside it, which only the other layout reads, is said to be left unread.
TEST(OperatorViewTest, AStartThatBuildsNoPipelineSaysSoOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* logFile;
        std::string pipelines;
        std::string layout;
        bool agentConfigUnread;
    };
    const Case cases[] = {
        {"default layout, the other layout's agent configuration beside it", {"--config_scan_interval=1"},
         "log/harvane.LOG", kLocalPipelines,
         "default (--ferrow_mode=false)", true},
        {"compatibility layout", {"--ferrow_mode=true", "--config_scan_interval=1"}, "harvane.LOG", "config/local",
         "compatibility (--ferrow_mode=true)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRun agent(c.logFile);
        agent.Dir().Write("quenlo_config.json", "{}");
        std::filesystem::permissions(agent.Dir().File("quenlo_config.json"), std::filesystem::perms::owner_read
                                         | std::filesystem::perms::owner_write);
        // A pipeline file that builds nothing; its second form shows that a later scan ran.
        agent.Dir().Write(c.pipelines + "/broken.json", "{\"inputs\": [\n");
        agent.SeparateErrorOutput();
        ASSERT_TRUE(agent.Start(c.args));
        const std::string warning = "no pipeline runs after the configuration scan:the agent collects nothing"
                                    "\tpipeline directories:";
        ASSERT_TRUE(WaitUntil([&] { return agent.Log().find(warning) != std::string::npos; }, AgentRun::kTimeout))
            << agent.Log();
        agent.Dir().Write(c.pipelines + "/broken.json", "{\"inputs\" []}");
        ASSERT_TRUE(WaitUntil(
            [&] { return agent.Log().find("Missing ':' after object member name") != std::string::npos; },
            AgentRun::kTimeout))
            << agent.Log();
        EXPECT_EQ(0, agent.Stop(SIGTERM));

        EXPECT_EQ(1U, CountOf(agent.Log(), warning)) << agent.Log();
        const std::string errors = agent.ErrorOutput();
        EXPECT_EQ(1U, CountOf(errors, warning)) << errors;
        const size_t said = errors.find(warning);
        ASSERT_NE(std::string::npos, said) << errors;
        const std::string line = errors.substr(said, errors.find('\n', said) - said);
        EXPECT_NE(std::string::npos, line.find(c.pipelines)) << line;
        EXPECT_TRUE(line.ends_with("\tlayout:" + c.layout)) << line;
        const std::string unread = "agent configuration file not read in the default layout:"
            + agent.Dir().File("quenlo_config.json") + "\tadvice:start the agent with --ferrow_mode=true";
        EXPECT_EQ(c.agentConfigUnread, errors.find(unread) != std::string::npos) << errors;
    }
}

// A pipeline file that does not parse is re-read at every scan while nothing of its
// name runs; it is reported when it appears and again when it changes, not at each scan.
TEST(OperatorViewTest, ABrokenPipelineFileIsReportedOncePerChange) {
    AgentRun agent;
    const std::string dir = kLocalPipelines;
    agent.Dir().Write(dir + "/broken.json", "{\"inputs\": [\n");
    ASSERT_TRUE(agent.Start({"--config_scan_interval=1"}));
    const std::string warning = "config file format error:skip current object\terror msg:Line 2, Column 1: ";
    ASSERT_TRUE(WaitUntil([&] { return agent.Log().find(warning) != std::string::npos; }, AgentRun::kTimeout))
        << agent.Log();
    // Two more scans, each known by the pipeline it built.
    for (const char* name : {"later1", "later2"}) {
        agent.Dir().Write(dir + "/" + name + ".json",
                          R"({"inputs": [{"Type": "input_file", "FilePaths": [")" + agent.Dir().File("none/*.log")
                              + R"("]}], "flushers": [{"Type": "flusher_blackhole"}]})");
        ASSERT_TRUE(WaitUntil(
            [&] { return agent.Log().find(std::string("pipeline start:succeeded\tconfig:") + name) != std::string::npos; },
            AgentRun::kTimeout))
            << agent.Log();
    }
    EXPECT_EQ(1U, CountOf(agent.Log(), warning)) << agent.Log();
    EXPECT_EQ(std::string::npos, agent.Log().find("\n  Syntax error")) << "in one line: " << agent.Log();

    agent.Dir().Write(dir + "/broken.json", "{\"inputs\" []}");
    EXPECT_TRUE(WaitUntil(
        [&] { return agent.Log().find("error msg:Line 1, Column 11: Missing ':' after object member name")
                  != std::string::npos; },
        AgentRun::kTimeout))
        << agent.Log();
    EXPECT_EQ(0, agent.Stop(SIGTERM));
}

} // namespace ferrow
