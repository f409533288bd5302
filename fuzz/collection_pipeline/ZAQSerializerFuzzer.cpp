// Arbitrary bytes drive the batch generator of the serializer's test: batches of log,
// metric, span and raw events with any contents, tags, times and nanoseconds. The zaq
// serializer's output must parse into exactly the message the batch stands for, its
// size must be what the generated encoder gives, and every JSON line must parse.
#include <google/protobuf/stubs/logging.h>
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/serializer/JsonSerializer.h"
#include "collection_pipeline/serializer/ZAQSerializer.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "test/collection_pipeline/serializer/RandomBatches.h"
#include "test/support/TestPlugins.h"

namespace {

struct Serializers {
    Serializers() {
        context.SetConfigName("fuzz");
        flusher.SetContext(context);
        zaq = std::make_unique<ferrow::ZAQEventGroupSerializer>(&flusher);
        json = std::make_unique<ferrow::JsonEventGroupSerializer>(&flusher);
    }
    ferrow::CollectionPipelineContext context;
    ferrow::test::TestFlusher flusher;
    std::unique_ptr<ferrow::ZAQEventGroupSerializer> zaq;
    std::unique_ptr<ferrow::JsonEventGroupSerializer> json;
};

Serializers& Get() {
    static Serializers* serializers = new Serializers();
    return *serializers;
}

// The JSON writer gives an infinite value as 1e+9999: a number by the JSON grammar, but
// one beyond a double, which the reader refuses. Such a token is read as the largest one.
void TameInfinities(std::string& line) {
    static const std::string kInfinite = "1e+9999";
    for (size_t at = line.find(kInfinite); at != std::string::npos; at = line.find(kInfinite, at)) {
        line.replace(at, kInfinite.size(), "1e+308");
    }
}

bool EveryLineParses(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(lines, line)) {
        TameInfinities(line);
        Json::Value value;
        if (!reader->parse(line.data(), line.data() + line.size(), &value, nullptr) || !value.isObject()) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Invalid UTF-8 in string fields is expected input; the runtime would log each one.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Serializers& s = Get();
    ferrow::test::ByteSource in(data, size);
    const bool nanoseconds = in.Byte() % 2 == 0;
    s.context.GetGlobalConfig().mEnableTimestampNanosecond = nanoseconds;
    ferrow::BatchedEvents batch = ferrow::test::RandomBatch(in);
    const zaq_logs::LogGroup expected = ferrow::test::ExpectedLogGroup(batch, nanoseconds);

    std::string output;
    std::string error;
    if (s.zaq->DoSerialize(std::move(batch), output, error)) {
        zaq_logs::LogGroup parsed;
        if (!parsed.ParseFromString(output) || parsed.ByteSizeLong() != output.size()
            || parsed.SerializeAsString() != expected.SerializeAsString()) {
            std::abort();
        }
    } else if (expected.logs_size() != 0 || error.empty()) {
        std::abort(); // only a batch that gives no Log may fail here, and it says why
    }

    std::string lines;
    if (s.json->DoSerialize(std::move(batch), lines, error) && !EveryLineParses(lines)) {
        std::abort();
    }
    return 0;
}
