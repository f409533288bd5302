// Arbitrary bytes as a buffer file: the reader walks its records as the sender does
// (negative, huge and overflowing lengths included) and decodes every record it calls
// ready. Nothing may crash, and no allocation may exceed the file's own size (the
// lengths are checked against it first). The first byte chooses the shape: with its
// high bit the rest is the whole file, header included, which the sender's header
// check reads first (disk_buffer_seeds writes such files as the first corpus);
// otherwise the rest are the records behind a valid header of the layout the low bits
// choose: key version 1, or version 2 of the older, the bound or the sealed layout.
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

// The key and the file's name time of the seeds too.
constexpr const char* kFuzzKey = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kFuzzFileId = "0123456789abcdef0123456789abcdef";

struct Fixture {
    Fixture() {
        FLAGS_file_encryption_key = kFuzzKey;
        FLAGS_file_encryption_key_v1 = "0123456789abcdef0123456789abcdef";
        encryption = std::make_unique<FileEncryption>();
        char dirTemplate[] = "/tmp/disk_buffer_fuzz_XXXXXX";
        dir = mkdtemp(dirTemplate) != nullptr ? dirTemplate : "/tmp";
        path = dir + "/send_buffer_file_1";
        olderHeader = encryption->BuildHeader();
        boundHeader = encryption->BuildHeader({{"layout", "2"}, {"file_id", kFuzzFileId}});
    }

    // A writer of its own for each input: what the header check keeps per file starts anew.
    std::unique_ptr<DiskBufferWriter> MakeWriter() const {
        DiskBufferWriter::Options options;
        options.encryption = encryption.get();
        options.sleeper = [](std::chrono::system_clock::duration) {};
        // Early enough that no stored time has expired: every record is decoded.
        options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); };
        options.bufferFilePath = dir;
        auto writer = std::make_unique<DiskBufferWriter>(std::move(options));
        writer->SetBufferFilePath(dir);
        return writer;
    }

    std::unique_ptr<FileEncryption> encryption;
    std::string dir;
    std::string path;
    std::string olderHeader;
    std::string boundHeader;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture();
    if (size == 0) {
        return 0;
    }
    const auto writer = fixture->MakeWriter();
    const bool wholeFile = (data[0] & 0x80) != 0;
    BufferFileLayout layout;
    std::string header;
    if (!wholeFile) {
        const int shape = data[0] & 3;
        layout.keyVersion = shape == 0 ? 1 : 2;
        if (shape >= 2) {
            layout.fileId = kFuzzFileId;
        }
        if (shape == 3) {
            layout.layout = BufferFileLayout::kSealedLayout;
            layout.created = 1;
            layout.keyId = fixture->encryption->GetDefaultKeyId();
            header = writer->GetEncryptionHeader(kFuzzFileId, 1);
        } else {
            layout.layout = shape == 2 ? BufferFileLayout::kBoundLayout : 0;
            header = shape == 2 ? fixture->boundHeader : fixture->olderHeader;
        }
    }
    FILE* file = std::fopen(fixture->path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    std::fwrite(header.data(), 1, header.size(), file);
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);
    // The header check may delete the file or keep it unread: nothing more to read then.
    if (wholeFile && !writer->CheckBufferFileHeader(fixture->path, layout)) {
        return 0;
    }

    int64_t pos = FLAGS_file_encryption_header_length;
    std::string payload;
    std::string plain;
    EncryptionStateMeta meta;
    zaq_logs::FerrowBufferMeta bufferMeta;
    BufferReadEnd end = BufferReadEnd::None;
    bool ready = false;
    for (int records = 0; records < 1000; ++records) {
        const int64_t before = pos;
        if (!writer->ReadNextEncryption(pos, fixture->path, layout, payload, meta, ready, bufferMeta, end)) {
            break;
        }
        if (pos <= before || payload.size() > size) {
            __builtin_trap();
        }
        if (ready && !bufferMeta.project().empty()) {
            plain = payload;
            writer->DecodePayload(fixture->path, meta, bufferMeta, plain);
            if (plain.size() > 2 * size + 64) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
