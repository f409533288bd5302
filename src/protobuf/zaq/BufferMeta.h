// Reading the metadata stored with each disk-buffer record, which tells the buffer's
// sender where and how to send the record's payload.
#pragma once

#include <string>

#include "protobuf/zaq/ferrow_buffer_meta.pb.h"

namespace ferrow {

// Parses a stored meta and fills what older writers left out: compression LZ4,
// telemetry type logs, an empty endpoint. False when the bytes do not parse, lack
// `project`, `region` or `tessuid`, or name a compression this agent does not know
// (the payload could not be decoded as what it is); the record is then unreadable
// and the meta is left cleared.
bool ParseStoredBufferMeta(const std::string& stored, zaq_logs::FerrowBufferMeta& meta);

// The stored meta bytes for a log line: hex of at most the first 256 bytes, followed
// by the total size when they were cut.
std::string BufferMetaForLog(const std::string& stored);

} // namespace ferrow
