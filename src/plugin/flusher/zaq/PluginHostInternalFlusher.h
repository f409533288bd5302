// The plug-in host bridge's internal flushers, for the host's own alarm and container
// records: a log-service flusher outside any pipeline. The agent installs the factory
// with FerrowPlugin::SetInternalFlusherFactory at start-up.
#pragma once

#include <memory>
#include <string>

#include "go_pipeline/FerrowPlugin.h"

namespace ferrow {

// For `logstore`, with the account of ferrow_profile_tessuid and a Zstandard compressor;
// each send writes the destination's project and region first.
std::unique_ptr<FerrowPlugin::InternalFlusher> MakePluginHostInternalFlusher(const std::string& logstore);

} // namespace ferrow
