// A directory handler for the file-server benchmarks that takes every event and does
// nothing, so a benchmark measures the dispatch around it.
#pragma once

#include "file_server/event/Event.h"
#include "file_server/event_handler/EventHandler.h"

namespace ferrow::bench {

class NoopHandler : public EventHandler {
public:
    void Handle(const Event&) override {}
    bool DumpReaderMeta(bool, bool) override { return true; }
};

} // namespace ferrow::bench
