// The two container standard-output formats, as the file reader marks them in a group's
// CONTAINER_LOG_FORMAT metadata and the container-log parser reads them back, and the
// member names of a json-file line. One definition for both sides.
#pragma once

#include "models/StringView.h"

namespace ferrow {

struct ContainerLogFormat {
    // containerd CRI text: time, stream, P/F tag and text separated by single spaces.
    static constexpr StringView CriTextMark = "1";
    // Docker json-file: one object per line with the string members below.
    static constexpr StringView JsonFileMark = "2";

    static constexpr StringView JsonLogKey = "log";
    static constexpr StringView JsonStreamKey = "stream";
    static constexpr StringView JsonTimeKey = "time";
};

} // namespace ferrow
