// The bytes a RawData holds, for the tests that compare a buffer with the bytes they
// wrote: the builder's records and the encoded parameters' raw data.
#pragma once

#include "jex/plugin/processor/bbox/event_raw/base/RawData.h"
#include "test/jex/plugin/processor/bbox/event_raw/RawEventWriter.h"

namespace ferrow::test::bbox {

// Empty when the buffer has no array.
inline Bytes Held(const ferrow::bbox::EventRaw::RawData& data) {
    return data.GetData() == nullptr ? Bytes{} : Bytes(data.GetData(), data.GetData() + data.GetSize());
}

} // namespace ferrow::test::bbox
