// The three device pipelines of the road test and of the agent's idle benchmark, as
// files of an agent's local pipeline directory: (1) "kmsg", kernel records through
// "processor_kmsg" and "processor_exdata" to an HTTP endpoint's "/kmsg"; (2) "bbox",
// bbox records through "processor_bbox" to the file "bbox.out"; (3) "rdr", crash
// records through "processor_rdr" to the endpoint's "/rdr". Every path lies in the
// agent's directory. Header-only.
#pragma once

#include <json/json.h>

#include <string>

#include "test/support/TempDir.h"

namespace ferrow::test {

class DevicePipelines {
public:
    DevicePipelines(const TempDir& agentDir, int port) : mDir(agentDir), mPort(port) {}

    static std::string Quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }

    std::string PipelineFile(const std::string& name) const {
        return mDir.File("conf/continuous_pipeline_config/local/" + name + ".json");
    }
    std::string HttpFlusher(const std::string& url) const {
        return R"({"Type": "flusher_jex_http", "RemoteIP": "127.0.0.1", "Port": )" + std::to_string(mPort)
            + R"(, "RemoteURL": ")" + url + R"("})";
    }
    // (1): events holding `key` get the last KiB of "extra/syslog.log" as "syslog".
    std::string Kmsg(const std::string& device, const std::string& url, const std::string& key = "panic") const {
        return R"({"inputs": [{"Type": "input_device", "FilePaths": )" + Quoted(device)
            + R"(}], "processors": [{"Type": "processor_kmsg"}, {"Type": "processor_exdata", "ExDir": )"
            + Quoted(mDir.File("exdir")) + R"(, "Files": [{"name": "syslog", "filelist": [)"
            + Quoted(mDir.File("extra/syslog.log")) + R"(], "key": [)" + Quoted(key)
            + R"(], "size": 1}]}], "flushers": [)" + HttpFlusher(url) + "]}";
    }
    std::string Bbox(const std::string& device) const {
        return R"({"inputs": [{"Type": "input_device", "FilePaths": )" + Quoted(device)
            + R"(}], "processors": [{"Type": "processor_bbox"}], "flushers": [{"Type": "flusher_jex_file", )"
            + R"("FilePath": )" + Quoted(mDir.File("bbox.out")) + "}]}";
    }
    // Crash directories are looked for in "crash/".
    std::string Rdr(const std::string& device) const {
        return R"({"inputs": [{"Type": "input_device", "FilePaths": )" + Quoted(device)
            + R"(}], "processors": [{"Type": "processor_rdr", "RdrPath": )" + Quoted(mDir.File("crash"))
            + R"(}], "flushers": [)" + HttpFlusher("/rdr") + "]}";
    }

    // The three pipelines on their devices, with the extra-data file.
    void WriteAll(const std::string& kmsgDevice, const std::string& bboxDevice, const std::string& rdrDevice) const {
        mDir.Write("extra/syslog.log", "the lines before the panic\n");
        mDir.Write("conf/continuous_pipeline_config/local/kmsg.json", Kmsg(kmsgDevice, "/kmsg"));
        mDir.Write("conf/continuous_pipeline_config/local/bbox.json", Bbox(bboxDevice));
        mDir.Write("conf/continuous_pipeline_config/local/rdr.json", Rdr(rdrDevice));
    }

private:
    const TempDir& mDir;
    int mPort;
};

} // namespace ferrow::test
