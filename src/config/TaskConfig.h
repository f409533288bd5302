// One task configuration: a document whose "task" object configures a single plug-in
// that runs outside the collection pipelines. The watcher builds and parses it; the
// task manager takes it over, by move, when it passed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Json {
class Value;
}

namespace ferrow {

struct TaskConfig {
    // `detail` is not null.
    TaskConfig(const std::string& name, std::unique_ptr<Json::Value>&& detail);
    ~TaskConfig();
    TaskConfig(TaskConfig&&) noexcept;
    TaskConfig& operator=(TaskConfig&&) noexcept;

    // Reads "createTime" and checks that "task" names a registered task type; a
    // rejection is logged and alarmed once.
    bool Parse();

    std::string mName;
    std::unique_ptr<Json::Value> mDetail;
    uint32_t mCreateTime = 0;
};

} // namespace ferrow
