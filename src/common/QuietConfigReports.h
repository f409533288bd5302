// While one lives on a thread, the configuration records' checks on that thread
// neither log nor alarm their rejections and defaults: for a re-check of a file whose
// problems were reported when it changed.
#pragma once

namespace ferrow {

class QuietConfigReports {
public:
    QuietConfigReports() { ++sDepth; }
    ~QuietConfigReports() { --sDepth; }
    QuietConfigReports(const QuietConfigReports&) = delete;
    QuietConfigReports& operator=(const QuietConfigReports&) = delete;
    static bool Active() { return sDepth > 0; }

private:
    inline static thread_local int sDepth = 0;
};

} // namespace ferrow
