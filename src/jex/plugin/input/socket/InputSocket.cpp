/*
 * Reports each life-cycle call through one helper and returns success, whatever the configuration
 * holds.
 */
#include "jex/plugin/input/socket/InputSocket.h"

#include <iostream>

#include "common/ParamTable.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

void Announce(const char* call) {
    // std::endl flushes, so the line reaches standard output at once, even if the process ends
    // soon after.
    std::cout << "InputSocket, " << call << std::endl;
    LOG_INFO(sLogger, ("InputSocket", call));
}

} // namespace

const std::string InputSocket::sName = "input_socket";
const ParamTable InputSocket::sParams{};

bool InputSocket::Init(const Json::Value&, Json::Value&) {
    Announce("Init");
    return true;
}

bool InputSocket::Start() {
    Announce("Start");
    return true;
}

bool InputSocket::Stop(bool) {
    Announce("Stop");
    return true;
}

} // namespace ferrow
