// Writes buffer files as the disk buffer's writer makes them into the directory given,
// as the first corpus of disk_buffer_fuzzer in its whole-file shape: a sealed file of
// two records, and the same file cut at a record boundary. They are written under the
// fuzzer's key and with its file's name time, so that their records authenticate there.
#include <gflags/gflags.h>
#include <json/value.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "common/FileEncryption.h"
#include "common/compression/CompressorFactory.h"
#include "plugin/flusher/zaq/DiskBufferWriter.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"

namespace {

bool WriteSeed(const std::string& path, const std::string& file) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(0x80));
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    using namespace ferrow;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    FLAGS_file_encryption_key = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    // The file size and count limits of the defaults: one file takes both records.
    AppConfigLoader(*AppConfig::GetInstance()).LoadResourceConf(Json::Value(Json::objectValue));
    FileEncryption encryption;
    char dirTemplate[] = "/tmp/disk_buffer_seeds_XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        return 1;
    }
    const std::string dir = dirTemplate;
    FlusherZAQ flusher;
    flusher.mProject = "proj";
    flusher.mRegion = "region";
    flusher.mEndpoint = "zaq.test";
    flusher.mCompressor = CompressorFactory::GetInstance()->CreateByType(CompressType::LZ4);
    DiskBufferWriter::Options options;
    options.encryption = &encryption;
    // The fuzzer's file is named for second 1.
    options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1)); };
    options.sleeper = [](std::chrono::system_clock::duration) {};
    options.bufferFilePath = dir;
    DiskBufferWriter writer(std::move(options));
    writer.SetBufferFilePath(dir);
    std::string cut;
    for (const char* data : {"first record", "second record, a little longer"}) {
        ZAQSenderQueueItem item(data, 40, &flusher, 0, "app", RawDataType::EVENT_GROUP);
        item.mProject = flusher.mProject;
        item.mRegion = flusher.mRegion;
        if (!writer.SendToBufferFile(&item)) {
            return 1;
        }
        std::ifstream in(writer.GetBufferFileName(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        if (cut.empty()) {
            // Without its closing record: 24 bytes of header, 8 of count, 28 of cipher.
            cut = bytes.str().substr(0, bytes.str().size() - 60);
        } else if (!WriteSeed(std::string(argv[1]) + "/sealed", bytes.str())
                   || !WriteSeed(std::string(argv[1]) + "/cut", cut)) {
            return 1;
        }
    }
    ::unlink(writer.GetBufferFileName().c_str());
    ::rmdir(dir.c_str());
    return 0;
}
