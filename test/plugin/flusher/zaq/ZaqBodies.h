// Request bodies of the log service's kinds for the tests of this folder: a serialized
// log group, compressed or not, and a package list of compressed log groups.
#pragma once

#include <lz4.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "protobuf/zaq/zaq_logs.pb.h"

namespace ferrow::test {

struct ZaqBody {
    std::string body; // what is sent
    size_t rawSize = 0; // of the log group, before compression
    zaq_logs::LogGroup group;
};

inline zaq_logs::LogGroup SampleLogGroup(const std::string& topic, int logs) {
    zaq_logs::LogGroup group;
    group.set_topic(topic);
    group.set_source("10.0.0.5");
    for (int i = 0; i < logs; ++i) {
        zaq_logs::Log* log = group.add_logs();
        log->set_time(1700000000 + i);
        zaq_logs::Log::Content* content = log->add_contents();
        content->set_key("content");
        content->set_value("line " + std::to_string(i) + " of a log file that repeats itself, repeats itself");
    }
    return group;
}

inline std::string Lz4(const std::string& raw) {
    std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
    const int n
        = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

inline std::string Zstd(const std::string& raw) {
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// One log group; `codec` is "lz4", "zstd" or "" (sent as it is).
inline ZaqBody LogGroupBody(const std::string& codec, const std::string& topic = "t", int logs = 20) {
    ZaqBody result;
    result.group = SampleLogGroup(topic, logs);
    const std::string raw = result.group.SerializeAsString();
    result.rawSize = raw.size();
    result.body = codec == "lz4" ? Lz4(raw) : codec == "zstd" ? Zstd(raw) : raw;
    return result;
}

// A package list of one LZ4 log group; the list itself is not compressed.
inline ZaqBody PackageListBody(const std::string& topic = "t", int logs = 20) {
    ZaqBody result;
    result.group = SampleLogGroup(topic, logs);
    const std::string raw = result.group.SerializeAsString();
    result.rawSize = raw.size();
    zaq_logs::ZaqLogPackageList list;
    zaq_logs::ZaqLogPackage* package = list.add_packages();
    package->set_data(Lz4(raw));
    package->set_uncompress_size(static_cast<int32_t>(raw.size()));
    package->set_compress_type(zaq_logs::ZAQ_CMP_LZ4);
    result.body = list.SerializeAsString();
    return result;
}

// The raw bytes of an LZ4 block of `rawSize` bytes; empty when it does not decompress
// to exactly that size.
inline std::string Lz4Decompress(const std::string& data, size_t rawSize) {
    std::string out(rawSize, '\0');
    const int n = LZ4_decompress_safe(data.data(), out.data(), static_cast<int>(data.size()), static_cast<int>(rawSize));
    return n == static_cast<int>(rawSize) ? out : std::string();
}

// The log groups of a queued body of LZ4 data: one log group (`isList` false) or a
// package list of them. False when any part does not decode.
inline bool DecodeLz4LogGroups(const std::string& data,
                               size_t rawSize,
                               bool isList,
                               std::vector<zaq_logs::LogGroup>& groups) {
    if (!isList) {
        groups.emplace_back();
        return groups.back().ParseFromString(Lz4Decompress(data, rawSize));
    }
    zaq_logs::ZaqLogPackageList list;
    if (!list.ParseFromString(data)) {
        return false;
    }
    for (const auto& package : list.packages()) {
        groups.emplace_back();
        if (package.compress_type() != zaq_logs::ZAQ_CMP_LZ4
            || !groups.back().ParseFromString(Lz4Decompress(package.data(), package.uncompress_size()))) {
            return false;
        }
    }
    return true;
}

} // namespace ferrow::test
