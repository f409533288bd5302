// The root of every input, processor and flusher: its type name, the context of the
// pipeline it belongs to and its metrics record. A plug-in is never used alone: its
// instance (plugin/instance/) owns it, binds it to the context and creates the record
// before the plug-in's own Init, which reads its configuration and adds its metrics.
#pragma once

#include <string>

#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

class CollectionPipelineContext;
class PipelineServices;

class Plugin {
public:
    virtual ~Plugin() = default;

    // The type name ("input_file", "flusher_zaq" ...); cheap and stable for the object's
    // life. Built-in classes return their static `sName`.
    virtual const std::string& Name() const = 0;

    // Both only once the instance has bound the plug-in.
    CollectionPipelineContext& GetContext() const { return *mContext; }
    bool HasContext() const { return mContext != nullptr; }
    void SetContext(CollectionPipelineContext& context) { mContext = &context; }
    // The queues and lookups the plug-in takes from the roads: its context's, the
    // agent's while it has none.
    PipelineServices& GetServices() const;

    MetricsRecordRef& GetMetricsRecordRef() { return mMetricsRecordRef; }
    // Creates and publishes the plug-in's record (category "plugin") labelled with the
    // context's project, configuration name and logstore, then `name` and `id`. The
    // context must be set.
    void SetMetricsRecordRef(const std::string& name, const std::string& id);

protected:
    CollectionPipelineContext* mContext = nullptr;
    MetricsRecordRef mMetricsRecordRef;
};

} // namespace ferrow
