// The reader of pipelines that need whole JSON records, chosen at creation by the
// pipeline context. It differs from LogFileReader only in its block cut
// (LastCompleteRecordEnd), which it does not override yet: it cuts as a plain reader.
#pragma once

#include "file_server/reader/LogFileReader.h"

namespace ferrow {

class JsonLogFileReader : public LogFileReader {
public:
    using LogFileReader::LogFileReader;
};

} // namespace ferrow
