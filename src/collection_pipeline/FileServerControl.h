// What the pipeline manager drives of the file server, which sits above the pipeline
// framework: the agent installs the real one, tests a recording one.
#pragma once

namespace ferrow {

class FileServerControl {
public:
    virtual ~FileServerControl() = default;

    virtual void Start() = 0;
    // With `isConfigUpdate` the reading state is saved and every watch taken down, for
    // a change of the file-collecting pipelines.
    virtual void Pause(bool isConfigUpdate) = 0;
    virtual void Resume(bool isConfigUpdate) = 0;
    virtual void Stop() = 0;
};

} // namespace ferrow
