// Writes every record of the decoder test's table into the directory given, one file
// per record, as the starting corpus of the decoder's fuzzer.
#include <cstdio>
#include <fstream>
#include <string>

#include "test/jex/plugin/processor/bbox/event_raw/decoded/plimsett/PlimsettCases.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    int written = 0;
    for (const auto& c : ferrow::test::bbox::PlimsettCases()) {
        if (c.nullAddress) {
            continue;
        }
        const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(written++);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
