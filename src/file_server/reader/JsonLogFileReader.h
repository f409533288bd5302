// The reader of pipelines that take each record of a file to be one JSON object, which
// may span lines; chosen at creation by the pipeline context. It cuts a block after its
// last complete object, found by matching braces, and writes NUL over the byte that
// ends each record so the pipeline can split the block there.
#pragma once

#include "file_server/reader/LogFileReader.h"

namespace ferrow {

class JsonLogFileReader : public LogFileReader {
public:
    using LogFileReader::LogFileReader;

    // The front part of the block that holds complete records, each ended by a NUL
    // written over its line feed. Text that does not begin with "{" is split at line
    // feeds. Without rollback the whole block is taken, its separators still written.
    int32_t LastCompleteRecordEnd(char* buffer, int32_t size, int32_t& rolledBackLines, bool allowRollback) override;

    // The end of the record that begins at or after `start`: `end` gets the offset of
    // the byte that ends it (size when, without rollback, a finished object runs to the
    // block's end), `started` whether it begins with "{". False when no record ends in
    // the block, or a closing brace has no opening one.
    bool FindJsonRecordEnd(
        const char* buffer, int32_t start, int32_t size, int32_t& end, bool& started, bool allowRollback) const;
};

} // namespace ferrow
