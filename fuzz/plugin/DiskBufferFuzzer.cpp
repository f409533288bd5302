// Arbitrary bytes as the records of a buffer file behind a valid header: the reader
// walks them as the sender does (negative, huge and overflowing lengths included) and
// decodes every record it calls ready. Nothing may crash, and no allocation may
// exceed the file's own size (the lengths are checked against it first); the first
// byte chooses key version 1 or 2 and, with 2, the layout that binds records to their
// file and place or the older one.
#include <gflags/gflags.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/FileEncryption.h"
#include "plugin/flusher/zaq/DiskBufferWriter.h"
#include "protobuf/zaq/ferrow_buffer_meta.pb.h"

namespace {

using namespace ferrow;

struct Fixture {
    Fixture() {
        FLAGS_file_encryption_key = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
        FLAGS_file_encryption_key_v1 = "0123456789abcdef0123456789abcdef";
        encryption = std::make_unique<FileEncryption>();
        char dirTemplate[] = "/tmp/disk_buffer_fuzz_XXXXXX";
        dir = mkdtemp(dirTemplate) != nullptr ? dirTemplate : "/tmp";
        path = dir + "/send_buffer_file_1";
        DiskBufferWriter::Options options;
        options.encryption = encryption.get();
        options.sleeper = [](std::chrono::system_clock::duration) {};
        // Early enough that no stored time has expired: every record is decoded.
        options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); };
        options.bufferFilePath = dir;
        writer = std::make_unique<DiskBufferWriter>(std::move(options));
        header = encryption->BuildHeader();
    }

    std::unique_ptr<FileEncryption> encryption;
    std::unique_ptr<DiskBufferWriter> writer;
    std::string dir;
    std::string path;
    std::string header;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture();
    if (size == 0) {
        return 0;
    }
    BufferFileLayout layout;
    layout.keyVersion = (data[0] & 1) != 0 ? 1 : 2;
    if (layout.keyVersion == 2 && (data[0] & 2) != 0) {
        layout.fileId = "0123456789abcdef0123456789abcdef";
    }
    FILE* file = std::fopen(fixture->path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    std::fwrite(fixture->header.data(), 1, fixture->header.size(), file);
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);

    int64_t pos = FLAGS_file_encryption_header_length;
    std::string payload;
    std::string plain;
    EncryptionStateMeta meta;
    zaq_logs::FerrowBufferMeta bufferMeta;
    BufferReadEnd end = BufferReadEnd::None;
    bool ready = false;
    for (int records = 0; records < 1000; ++records) {
        const int64_t before = pos;
        if (!fixture->writer->ReadNextEncryption(pos, fixture->path, layout, payload, meta, ready, bufferMeta, end)) {
            break;
        }
        if (pos <= before || payload.size() > size) {
            __builtin_trap();
        }
        if (ready && !bufferMeta.project().empty()) {
            plain = payload;
            fixture->writer->DecodePayload(fixture->path, meta, bufferMeta, plain);
            if (plain.size() > 2 * size + 64) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
