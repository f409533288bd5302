// Arbitrary bytes as a buffer file: the reader walks its records as the sender does
// (negative, huge and overflowing lengths included) and decodes every record it calls
// ready. Nothing may crash, and no allocation may exceed the file's own size (the
// lengths are checked against it first). The first byte chooses the shape: with its
// high bit the rest is the whole file, header included, which the sender's header
// check reads first (disk_buffer_seeds writes such files as the first corpus);
// otherwise the rest are the records behind a valid header of the layout the low bits
// choose: key version 1, or version 2 of the older, the bound or the sealed layout.
// With 0x40 set (and not 0x80) the rest are edits of a sealed file of four records that
// the writer made: three bytes each, a byte offset (two bytes) and the bit to flip, or a
// cut when the bit's byte is 0xff. The reader walks it as the sender does, going on at
// the next record that authenticates after a damaged one: every record it deciphers
// must be one of the four written, and a single flipped bit may cost one record only.
#include <gflags/gflags.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <json/value.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "common/FileEncryption.h"
#include "common/compression/CompressorFactory.h"
#include "plugin/flusher/zaq/DiskBufferWriter.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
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
        WriteSealed();
    }

    // The sealed file that the edit shape changes, as the writer writes it.
    void WriteSealed() {
        AppConfigLoader(*AppConfig::GetInstance()).LoadResourceConf(Json::Value(Json::objectValue));
        flusher.mProject = "proj";
        flusher.mRegion = "region";
        flusher.mEndpoint = "zaq.test";
        flusher.mCompressor = CompressorFactory::GetInstance()->CreateByType(CompressType::LZ4);
        const std::string sealedDir = dir + "/sealed";
        ::mkdir(sealedDir.c_str(), 0700);
        auto writer = MakeWriter();
        writer->SetBufferFilePath(sealedDir);
        for (int i = 0; i < kSealedRecords; ++i) {
            payloads.push_back("record " + std::to_string(i) + std::string(static_cast<size_t>(20 + 7 * i), 'x'));
            ZAQSenderQueueItem item(std::string(payloads.back()), 40, &flusher, 0, "app", RawDataType::EVENT_GROUP);
            item.mProject = flusher.mProject;
            item.mRegion = flusher.mRegion;
            writer->SendToBufferFile(&item, false);
        }
        const std::string written = writer->GetBufferFileName();
        std::ifstream in(written, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        sealed = bytes.str();
        // Its records are bound to the time in its name, which the layout keeps.
        writer->CheckBufferFileHeader(written, sealedLayout);
        ::unlink(written.c_str());
        ::rmdir(sealedDir.c_str());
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

    static constexpr int kSealedRecords = 4;
    std::unique_ptr<FileEncryption> encryption;
    FlusherZAQ flusher;
    std::vector<std::string> payloads;
    std::string sealed;
    BufferFileLayout sealedLayout;
    std::string dir;
    std::string path;
    std::string olderHeader;
    std::string boundHeader;
};

} // namespace

namespace {

// The edit shape: the sealed file with the input's edits, walked with resynchronisation.
void FuzzEdits(const Fixture& fixture, const uint8_t* data, size_t size) {
    std::string file = fixture.sealed;
    size_t flips = 0;
    for (size_t i = 0; i + 3 <= size; i += 3) {
        const size_t offset = (static_cast<size_t>(data[i]) | (static_cast<size_t>(data[i + 1]) << 8)) % file.size();
        if (data[i + 2] == 0xff) {
            file.resize(offset);
            if (file.empty()) {
                return;
            }
        } else {
            file[offset] = static_cast<char>(file[offset] ^ (1 << (data[i + 2] % 8)));
            ++flips;
        }
    }
    FILE* out = std::fopen(fixture.path.c_str(), "wb");
    if (out == nullptr) {
        return;
    }
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    const auto writer = fixture.MakeWriter();
    const BufferFileLayout& layout = fixture.sealedLayout;
    int64_t pos = FLAGS_file_encryption_header_length;
    std::string payload;
    EncryptionStateMeta meta;
    zaq_logs::FerrowBufferMeta bufferMeta;
    BufferReadEnd end = BufferReadEnd::None;
    std::vector<bool> found(fixture.payloads.size(), false);
    for (int steps = 0; steps < 1000; ++steps) {
        const int64_t start = pos;
        bool ready = false;
        const bool more = writer->ReadNextEncryption(pos, fixture.path, layout, payload, meta, ready, bufferMeta, end);
        if (more ? end == BufferReadEnd::Unauthentic : end == BufferReadEnd::Invalid) {
            int64_t next = 0;
            if (!writer->FindNextRecord(fixture.path, layout, start + 1, next)) {
                break;
            }
            if (next <= start) {
                __builtin_trap();
            }
            pos = next;
            continue;
        }
        if (!more) {
            break;
        }
        if (ready) {
            // Only what the writer wrote ever authenticates.
            size_t which = 0;
            while (which < found.size() && fixture.payloads[which] != payload) {
                ++which;
            }
            if (which == found.size()) {
                __builtin_trap();
            }
            found[which] = true;
        }
    }
    size_t count = 0;
    for (const bool f : found) {
        count += f ? 1 : 0;
    }
    // One flipped bit in a record costs that record, and one in the file's header
    // (which this walk does not read) none.
    if (flips == 1 && file.size() == fixture.sealed.size() && count + 1 < found.size()) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture();
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 0xc0) == 0x40) {
        FuzzEdits(*fixture, data + 1, size - 1);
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
