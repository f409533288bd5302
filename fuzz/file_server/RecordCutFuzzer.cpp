// Arbitrary bytes as a block read from a file, cut by each reader kind: plain text
// (with and without start and end patterns), containerd text, docker json-file and the
// JSON reader, after the character alignment. The first byte chooses rollback and the
// encoding. Every cut must stay inside the block (the sanitizers watch the bytes after
// it) and return a length within it.
#include <boost/regex.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/reader/ContainerdTextParser.h"
#include "file_server/reader/DockerJsonFileParser.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/JsonLogFileReader.h"

namespace {

using namespace ferrow;

// The using-declaration makes mLineParsers public here, so Readers can add a parser to a reader
// that is already built.
struct FuzzReader : LogFileReader {
    using LogFileReader::LogFileReader;
    using LogFileReader::mLineParsers;
};

// Holds one reader per kind together with the options they are built from. The readers are given
// addresses of this object's own members, so it has to stay where it was constructed.
struct Readers {
    Readers() {
        context.SetConfigName("fuzz");
        startAndEnd.mStartPatternReg = std::make_shared<boost::regex>(R"(\d{4}-)");
        startAndEnd.mEndPatternReg = std::make_shared<boost::regex>("END");
        // Stricter than the start pattern above: "2024-" satisfies that one, while this needs two
        // more digits, as in "2024-05".
        start.mStartPatternReg = std::make_shared<boost::regex>(R"(\d{4}-\d{2})");
        gbkOptions.FileEncoding = static_cast<int32_t>(FileReaderOptions::Encoding::GBK);
        plain = Make(options, none);
        gbk = Make(gbkOptions, none);
        endPattern = Make(options, startAndEnd);
        startPattern = Make(options, start);
        // This reader and the docker one are built just like plain; the parser pushed afterwards
        // is the whole difference.
        containerd = Make(options, none);
        containerd->mLineParsers.push_back(ContainerdTextParser::Instance());
        docker = Make(options, none);
        docker->mLineParsers.push_back(DockerJsonFileParser::Instance());
        json = std::make_unique<JsonLogFileReader>(
            "/fuzz", "f.json", DevInode(), FileReaderConfig{&options, &context}, MultilineConfig{&none, &context},
            FileTagConfig{&tags, &context});
    }
    // Both arguments are passed on by address, so they must be members of this object: a temporary
    // would bind to the const references and leave the configs dangling.
    std::unique_ptr<FuzzReader> Make(const FileReaderOptions& readerOptions, const MultilineOptions& multiline) {
        return std::make_unique<FuzzReader>("/fuzz", "f.log", DevInode(), FileReaderConfig{&readerOptions, &context},
                                            MultilineConfig{&multiline, &context}, FileTagConfig{&tags, &context});
    }

    // The context and options stand before the readers, so they are constructed first and
    // destroyed last.
    CollectionPipelineContext context;
    FileReaderOptions options;
    FileReaderOptions gbkOptions;
    MultilineOptions none;
    MultilineOptions startAndEnd;
    MultilineOptions start;
    FileTagOptions tags;
    std::unique_ptr<FuzzReader> plain, gbk, endPattern, startPattern, containerd, docker;
    std::unique_ptr<JsonLogFileReader> json;
};

Readers& GetReaders() {
    // Built on the first input, reused for all later ones and never deleted, so no destructor runs
    // at exit.
    static Readers* readers = new Readers();
    return *readers;
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A copy of the block in memory of its exact size and the terminating NUL.
void CutCopy(LogFileReader& reader, const uint8_t* data, int32_t size, bool allowRollback) {
    // With exactly size + 1 bytes on the heap, an access beyond the NUL leaves the allocation.
    // Each call makes a fresh copy, so no reader sees another's changes.
    std::unique_ptr<char[]> block(new char[static_cast<size_t>(size) + 1]);
    memcpy(block.get(), data, static_cast<size_t>(size));
    block[size] = '\0';
    const int32_t aligned = allowRollback ? reader.AlignToCharBoundary(block.get(), size) : size;
    Check(aligned >= 0 && aligned <= size);
    int32_t rolled = 0;
    const int32_t n = reader.LastCompleteRecordEnd(block.get(), aligned, rolled, allowRollback);
    Check(n >= 0 && n <= aligned);
    Check(rolled >= 0);
    // Without rollback nothing may be held back: aligned equals size, so a 10-byte block must
    // return 10. With rollback it might align to 9 and be cut at 6.
    Check(allowRollback || n == aligned);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input lacks the choosing byte, and the 1 MiB cap keeps the cast to int32_t below
    // lossless.
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    // Just the lowest bit counts: 0x30 allows rollback, 0x31 does not.
    const bool allowRollback = (data[0] & 1) == 0;
    ++data;
    // A one-byte input gives length 0, so the readers also meet an empty block.
    const auto length = static_cast<int32_t>(size - 1);
    Readers& readers = GetReaders();
    for (LogFileReader* reader : std::vector<LogFileReader*>{readers.plain.get(),
                                                             readers.gbk.get(),
                                                             readers.endPattern.get(),
                                                             readers.startPattern.get(),
                                                             readers.containerd.get(),
                                                             readers.docker.get(),
                                                             readers.json.get()}) {
        CutCopy(*reader, data, length, allowRollback);
    }
    return 0;
}
