// Arbitrary bytes as the JSON text of a raw event: the parser and the builder may
// make anything of them but must not crash, and every record Build hands out must
// be one that the decoder reads as valid, to its last byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "jex/plugin/processor/bbox/event_raw/decoded/plimsett/Plimsett.h"
#include "jex/plugin/processor/bbox/event_raw/morvelt/Morvelt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ferrow::bbox::EventRaw;
    Morvelt parser(std::string(reinterpret_cast<const char*>(data), size));
    const std::shared_ptr<RawDataBuilder> builder = parser.Parse();
    std::shared_ptr<RawData> record;
    if (!builder->Build(record)) {
        return 0;
    }
    const Plimsett decoder(record->GetData(), record->GetSize());
    if (!decoder.IsValid() || decoder.GetRawData()->GetSize() != record->GetSize()) {
        std::abort();
    }
    return 0;
}
