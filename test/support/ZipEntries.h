// Reads zip archives back with minizip's reader, for the tests of the archives the
// device processors write: each entry's name, bytes (or, for entries too large to
// hold, only a running check of them) and what its headers say. Every entry's CRC and
// size are checked. Header-only: a test that includes it links PkgConfig::MINIZIP.
#pragma once

#include <unzip.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ferrow::test {

struct ZipEntry {
    std::string name;
    std::string data; // empty when read with a chunk visitor
    uint64_t size = 0;
    int method = -1;
    // The entry information the writer gave: date, internal and external attributes.
    uint64_t dosDate = 0;
    uint64_t internalAttributes = 0;
    uint64_t externalAttributes = 0;
    // The header ids of the central directory's extra fields (0x0001: zip64 sizes).
    std::vector<uint16_t> extraIds;
    uint64_t commentBytes = 0;
};

namespace zip_detail {

inline uint64_t Little(const char* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    }
    return value;
}

} // namespace zip_detail

// The entries in archive order. With `onChunk` the bytes go to it, chunk by chunk,
// instead of into `data`. False, with `error`, when the archive or an entry cannot be
// read or an entry's CRC or size does not match. The entries are read raw and inflated
// here: this minizip's reader takes no sizes from zip64 extra fields, so it would stop
// an entry of 4 GiB or more at 4 GiB.
inline bool ReadZip(const std::string& path,
                    std::vector<ZipEntry>& entries,
                    std::string& error,
                    const std::function<void(const ZipEntry&, const char*, size_t)>& onChunk = nullptr) {
    entries.clear();
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) {
        error = "cannot open " + path;
        return false;
    }
    bool ok = true;
    std::vector<char> in(1 << 16);
    std::vector<char> out(1 << 20);
    for (int at = unzGoToFirstFile(zip); ok && at == UNZ_OK; at = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        char name[4096] = {};
        char extra[65536] = {};
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), extra, sizeof(extra), nullptr, 0) != UNZ_OK) {
            error = "cannot read an entry's header";
            ok = false;
            break;
        }
        ZipEntry entry;
        entry.name = name;
        entry.size = info.uncompressed_size;
        entry.method = static_cast<int>(info.compression_method);
        entry.dosDate = info.dosDate;
        entry.internalAttributes = info.internal_fa;
        entry.externalAttributes = info.external_fa;
        entry.commentBytes = info.size_file_comment;
        for (size_t i = 0; i + 4 <= info.size_file_extra;) {
            const auto id = static_cast<uint16_t>(zip_detail::Little(extra + i, 2));
            const size_t length = zip_detail::Little(extra + i + 2, 2);
            entry.extraIds.push_back(id);
            if (id == 0x0001 && info.uncompressed_size == 0xffffffffULL && length >= 8) {
                entry.size = zip_detail::Little(extra + i + 4, 8);
            }
            i += 4 + length;
        }
        int method = 0;
        int level = 0;
        if (unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK || (method != 0 && method != Z_DEFLATED)) {
            error = "cannot open entry " + entry.name;
            ok = false;
            break;
        }
        z_stream stream{};
        if (method == Z_DEFLATED && inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            error = "cannot inflate";
            ok = false;
            break;
        }
        uLong crc = crc32(0, nullptr, 0);
        uint64_t size = 0;
        const auto take = [&](const char* bytes, size_t count) {
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes), count);
            size += count;
            if (onChunk) {
                onChunk(entry, bytes, count);
            } else {
                entry.data.append(bytes, count);
            }
        };
        int n = 0;
        int inflated = Z_OK;
        while (inflated != Z_STREAM_END && (n = unzReadCurrentFile(zip, in.data(), static_cast<unsigned>(in.size()))) > 0) {
            if (method == 0) {
                take(in.data(), static_cast<size_t>(n));
                continue;
            }
            stream.next_in = reinterpret_cast<Bytef*>(in.data());
            stream.avail_in = static_cast<uInt>(n);
            while (stream.avail_in > 0 && inflated != Z_STREAM_END) {
                stream.next_out = reinterpret_cast<Bytef*>(out.data());
                stream.avail_out = static_cast<uInt>(out.size());
                inflated = inflate(&stream, Z_NO_FLUSH);
                if (inflated != Z_OK && inflated != Z_STREAM_END) {
                    break;
                }
                take(out.data(), out.size() - stream.avail_out);
            }
            if (inflated != Z_OK && inflated != Z_STREAM_END) {
                break;
            }
        }
        if (method == Z_DEFLATED) {
            inflateEnd(&stream);
        }
        unzCloseCurrentFile(zip);
        if (n < 0 || (method == Z_DEFLATED && inflated != Z_STREAM_END)) {
            error = "cannot read entry " + entry.name;
            ok = false;
        } else if (crc != info.crc || size != entry.size) {
            error = "entry " + entry.name + ": CRC or size mismatch";
            ok = false;
        }
        entries.push_back(std::move(entry));
    }
    unzClose(zip);
    return ok;
}

} // namespace ferrow::test
