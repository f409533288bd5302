// The reader of pipelines that need whole JSON records: a LogFileReader whose block
// cut keeps JSON objects together. Chosen at creation by the pipeline context.
#pragma once

#include "file_server/reader/LogFileReader.h"

namespace ferrow {

class JsonLogFileReader : public LogFileReader {
public:
    using LogFileReader::LogFileReader;
};

} // namespace ferrow
