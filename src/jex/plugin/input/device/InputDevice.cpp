/*
 * Does no reading itself: Init, Start and Stop each pass mFilePath to the shared
 * DeviceInputRunner, so that one string ties the three calls to the same device. Init has to run
 * first, since it fills the path.
 */
#include "jex/plugin/input/device/InputDevice.h"

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "jex/server/device/DeviceInputRunner.h"
#include "logger/Logger.h"

namespace ferrow {

const std::string InputDevice::sName = "input_device";

namespace {

constexpr ParamSpec kDeviceInputKeys[] = {
    Optional("FilePaths", ParamKind::kString, "", "path of the character device to read (one path)"),
};

} // namespace

const ParamTable InputDevice::sParams{kDeviceInputKeys, {}};

bool InputDevice::Init(const Json::Value& config, Json::Value&) {
    std::string errorMsg;
    if (!GetOptionalStringParam(config, "FilePaths", mFilePath, errorMsg)) {
        DefaultParamWithWarning(*mContext, sName, errorMsg, mFilePath);
        return false;
    }
    LOG_INFO(sLogger, ("InputDevice", "Init"));
    // The runner's answer becomes the result of Init, so a device it refuses fails this input too.
    return DeviceInputRunner::GetInstance()->AddDeviceFile(mFilePath);
}

bool InputDevice::Start() {
    const QueueKey key = mContext->GetProcessQueueKey();
    DeviceInputRunner* runner = DeviceInputRunner::GetInstance();
    // The device gets its queue key and input index before the runner's own Init is called.
    runner->StartDeviceFile(mFilePath, key, mIndex);
    runner->Init();
    LOG_INFO(sLogger, (mFilePath.c_str(), "Start"));
    LOG_INFO(sLogger, ("key", key));
    return true;
}

bool InputDevice::Stop(bool) {
    LOG_INFO(sLogger, ("InputDevice", "Stop"));
    return DeviceInputRunner::GetInstance()->StopDeviceFile(mFilePath);
}

} // namespace ferrow
