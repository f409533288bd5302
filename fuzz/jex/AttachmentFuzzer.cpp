// Arbitrary bytes as the file path a device record names for its attachment: the
// check that lets the HTTP flusher send and delete only archives inside an attachment
// area. In a scratch area that holds an archive, a sub-directory, a link to a file
// outside and a link to a directory outside, nothing may crash, and a path the check
// takes must resolve to a regular file inside the area, reached by no link at its end.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "jex/JexAttachments.h"

namespace {

struct Area {
    Area() {
        char outside[] = "/tmp/attachment-fuzz-outside-XXXXXX";
        char area[] = "/tmp/attachment-fuzz-area-XXXXXX";
        if (mkdtemp(outside) == nullptr || mkdtemp(area) == nullptr) {
            std::abort();
        }
        root = area;
        const std::string out = outside;
        mkdir((root + "/sub").c_str(), 0700);
        std::ofstream(root + "/a.zip") << "zip";
        std::ofstream(root + "/sub/b.zip") << "zip";
        std::ofstream(out + "/secret") << "secret";
        symlink((out + "/secret").c_str(), (root + "/link.zip").c_str());
        symlink(out.c_str(), (root + "/outdir").c_str());
        if (!ferrow::JexAttachments::GetInstance()->RegisterArea(root)) {
            std::abort();
        }
        char resolved[PATH_MAX];
        if (realpath(root.c_str(), resolved) == nullptr) {
            std::abort();
        }
        canonicalRoot = resolved;
    }
    std::string root;
    std::string canonicalRoot;
};

const Area& GetArea() {
    static const Area* area = new Area();
    return *area;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Area& area = GetArea();
    // Half the inputs name a path below the area, to reach past its prefix.
    std::string path(reinterpret_cast<const char*>(data), size);
    if (size > 0 && (data[0] & 1) != 0) {
        path = area.root + "/" + path.substr(1);
    }
    std::string canonical;
    std::string reason;
    if (!ferrow::JexAttachments::GetInstance()->Check(path, canonical, reason)) {
        return 0;
    }
    struct stat st {};
    if (canonical.compare(0, area.canonicalRoot.size() + 1, area.canonicalRoot + "/") != 0
        || lstat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::abort();
    }
    return 0;
}
