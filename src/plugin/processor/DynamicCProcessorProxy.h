// The processor object behind a processor loaded from a library: it owns the record
// handed to the library's table and forwards Init, Process and its destruction to the
// table's init, process and finalize. It keeps a share of the library, so the library
// stays mapped until the last proxy made from it is gone.
#pragma once

#include <memory>
#include <string>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "plugin/processor/DynamicCProcessorInterface.h"

namespace ferrow {

class DynamicCProcessorProxy : public Processor {
public:
    // Copies `name` (not null) and allocates the record with both words null.
    explicit DynamicCProcessorProxy(const char* name);
    // Calls finalize once with the record's state, then frees the record.
    ~DynamicCProcessorProxy() override;

    // Called right after construction, before anything else.
    void SetCProcessor(const processor_interface_t* plugin);
    // The share of the library the table lives in, released after finalize.
    void SetLibrary(std::shared_ptr<void> library) { mLibrary = std::move(library); }

    const std::string& Name() const override { return mName; }
    // True exactly when init returned 0.
    bool Init(const Json::Value& config) override;
    bool IsSupportedEvent(const PipelineEventPtr& /*event*/) const override { return true; }
    using Processor::Process;
    void Process(PipelineEventGroup& logGroup) override;

private:
    // Declared first so that it goes last, after everything of the library.
    std::shared_ptr<void> mLibrary;
    std::string mName;
    std::unique_ptr<processor_instance_t> mRecord;
};

} // namespace ferrow
