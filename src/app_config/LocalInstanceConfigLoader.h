// The last step of loading the local instance configurations: the instance watcher's
// first scan of the directory, applied. The watchers sit above the settings object, so
// the application installs the step before the agent configuration is loaded; without
// it AppConfig::LoadLocalInstanceConfig only creates the directory.
#pragma once

#include <functional>
#include <string>

namespace ferrow {

void SetLocalInstanceConfigLoader(std::function<void(const std::string& dir)> loader);

} // namespace ferrow
