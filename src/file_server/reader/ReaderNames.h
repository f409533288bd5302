// The names all readers of a pipeline carry, one copy for them all: the readers of a
// directory of thousands of files hold one shared copy instead of one each.
#pragma once

#include <memory>
#include <string>

namespace ferrow {

struct ReaderNames {
    std::string project;
    std::string logstore;
    std::string configName;
    std::string region;
    // The host address + "_" + configuration name + "_": the front of the source ids.
    std::string sourceIdPrefix;

    bool operator==(const ReaderNames&) const = default;

    // The copy held by the readers alive with the same names, else a new one; any
    // thread.
    static std::shared_ptr<const ReaderNames> Share(ReaderNames names);
};

} // namespace ferrow
