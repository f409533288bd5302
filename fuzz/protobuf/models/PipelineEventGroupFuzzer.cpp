// Arbitrary bytes as the protocol-buffer form of an event group: parse, convert
// into an in-memory group, convert back and serialize. Nothing may crash, and a
// group that came in must go out again.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "models/PipelineEventGroup.h"
#include "models/SourceBuffer.h"
#include "protobuf/models/ProtocolConversion.h"
#include "protobuf/models/pipeline_event_group.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Invalid UTF-8 keys are expected input; the runtime would log each one.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ferrow::models::PipelineEventGroup message;
    if (!message.ParseFromArray(data, static_cast<int>(size))) {
        return 0;
    }
    ferrow::PipelineEventGroup group(std::make_shared<ferrow::SourceBuffer>());
    std::string err;
    if (!ferrow::TransferPBToPipelineEventGroup(message, group, err)) {
        if (err.empty() || !group.GetEvents().empty() || !group.GetTags().Empty()) {
            std::abort(); // a refusal names its reason and leaves the group as it was
        }
        return 0;
    }
    ferrow::models::PipelineEventGroup back;
    if (!ferrow::TransferPipelineEventGroupToPB(group, back, err)) {
        std::abort();
    }
    std::string bytes;
    back.SerializePartialToString(&bytes);
    (void)group.DataSize();
    (void)group.GetTagsHash();
    return 0;
}
