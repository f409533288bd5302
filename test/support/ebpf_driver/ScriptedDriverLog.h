// The JSON-line form of the scripted driver's call log: the driver appends one line per
// call to the file named by QUENLO_SCRIPTED_DRIVER_LOG, and tests whose agent runs in a
// child process read the calls back with ReadDriverLog.
#pragma once

#include <json/json.h>

#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "test/support/ebpf_driver/ScriptedDriverControl.h"

namespace ferrow::test {

namespace driverlog {

// Starting from an explicit array value makes an empty vector come out as [] instead of null.
inline Json::Value Strings(const std::vector<std::string>& values) {
    Json::Value out(Json::arrayValue);
    for (const std::string& value : values) {
        out.append(value);
    }
    return out;
}

// Same shape as Strings, with the values kept as JSON numbers so that ReadPorts can take them back
// with asUInt.
inline Json::Value Ports(const std::vector<uint32_t>& values) {
    Json::Value out(Json::arrayValue);
    for (uint32_t value : values) {
        out.append(value);
    }
    return out;
}

// A null value, which is what a const lookup of a missing key gives, iterates zero times, so an
// absent list reads back as an empty vector.
inline std::vector<std::string> ReadStrings(const Json::Value& values) {
    std::vector<std::string> out;
    for (const Json::Value& value : values) {
        out.push_back(value.asString());
    }
    return out;
}

// asUInt throws on a negative number or one too large for 32 bits, so such an entry ends the read
// instead of wrapping.
inline std::vector<uint32_t> ReadPorts(const Json::Value& values) {
    std::vector<uint32_t> out;
    for (const Json::Value& value : values) {
        out.push_back(value.asUInt());
    }
    return out;
}

} // namespace driverlog

// {"call_names": [...], "filter": null | {"file": [...]} | {"network": {key: [...]}}}
inline Json::Value OptionToJson(const ebpf::SecurityOption& option) {
    Json::Value out(Json::objectValue);
    out["call_names"] = driverlog::Strings(option.mCallNames);
    // The null stays in place when mFilter holds neither alternative below. Otherwise the first
    // string-keyed access turns it into an object.
    out["filter"] = Json::Value(Json::nullValue);
    if (const auto* file = std::get_if<ebpf::SecurityFileFilter>(&option.mFilter)) {
        out["filter"]["file"] = driverlog::Strings(file->mFilePathList);
    } else if (const auto* network = std::get_if<ebpf::SecurityNetworkFilter>(&option.mFilter)) {
        Json::Value lists(Json::objectValue);
        // The visitor hands over each list with its key, and the lambda is instantiated per list
        // type. decay_t strips the const and the reference, so a const std::vector<std::string>&
        // takes the Strings branch and a list of another type goes to Ports.
        ebpf::ForEachNetworkFilterList(*network, [&](const char* key, const auto& list) {
            if constexpr (std::is_same_v<std::decay_t<decltype(list)>, std::vector<std::string>>) {
                lists[key] = driverlog::Strings(list);
            } else {
                lists[key] = driverlog::Ports(list);
            }
        });
        out["filter"]["network"] = lists;
    }
    return out;
}

// Inverse of OptionToJson. The filter kind is recognised by which key is present; isMember is
// false on a null filter, so mFilter then keeps its default value.
inline ebpf::SecurityOption OptionFromJson(const Json::Value& in) {
    ebpf::SecurityOption option;
    option.mCallNames = driverlog::ReadStrings(in["call_names"]);
    const Json::Value& filter = in["filter"];
    if (filter.isMember("file")) {
        option.mFilter = ebpf::SecurityFileFilter{driverlog::ReadStrings(filter["file"])};
    } else if (filter.isMember("network")) {
        ebpf::SecurityNetworkFilter network;
        // Runs the same visitor as the writer, this time over mutable lists, so both directions
        // use the same keys. A key missing from the log leaves its list empty.
        ebpf::ForEachNetworkFilterList(network, [&](const char* key, auto& list) {
            if constexpr (std::is_same_v<std::decay_t<decltype(list)>, std::vector<std::string>>) {
                list = driverlog::ReadStrings(filter["network"][key]);
            } else {
                list = driverlog::ReadPorts(filter["network"][key]);
            }
        });
        option.mFilter = std::move(network);
    }
    return option;
}

// The keys written here must match those in CallFromJson; a field added to one side only is lost
// on the round trip without an error.
inline Json::Value CallToJson(const DriverCall& call) {
    Json::Value out(Json::objectValue);
    out["entry"] = call.entry;
    out["type"] = call.pluginType;
    out["operation"] = call.operation;
    out["host_name"] = call.hostName;
    out["host_ip"] = call.hostIp;
    out["host_path_prefix"] = call.hostPathPrefix;
    // The cast picks one Json::Value constructor explicitly, since size_t need not be the same
    // type as Json::UInt64.
    out["settings"] = static_cast<Json::UInt64>(call.settings);
    out["library_path"] = call.libraryPath;
    out["library_path_length"] = call.libraryPathLength;
    // The assignment returns a reference to the member stored in out, so the appends below fill
    // the object in place.
    Json::Value& offsets = out["offsets"] = Json::Value(Json::arrayValue);
    for (int64_t offset : call.offsets) {
        offsets.append(static_cast<Json::Int64>(offset));
    }
    out["enable_span"] = call.enableSpan;
    out["enable_metric"] = call.enableMetric;
    out["enable_log"] = call.enableLog;
    Json::Value& options = out["options"] = Json::Value(Json::arrayValue);
    for (const ebpf::SecurityOption& option : call.options) {
        options.append(OptionToJson(option));
    }
    Json::Value& callbacks = out["callbacks"] = Json::Value(Json::arrayValue);
    for (const std::string& callback : call.callbacks) {
        callbacks.append(callback);
    }
    return out;
}

// Missing keys do not fail: a null value converts to an empty string, 0 or false. A value of an
// unconvertible type, such as an array where a string is expected, throws.
inline DriverCall CallFromJson(const Json::Value& in) {
    DriverCall call;
    call.entry = in["entry"].asString();
    call.pluginType = in["type"].asInt();
    call.operation = in["operation"].asInt();
    call.hostName = in["host_name"].asString();
    call.hostIp = in["host_ip"].asString();
    call.hostPathPrefix = in["host_path_prefix"].asString();
    call.settings = static_cast<size_t>(in["settings"].asUInt64());
    call.libraryPath = in["library_path"].asString();
    call.libraryPathLength = in["library_path_length"].asInt();
    // Bounded by both sizes, so surplus logged offsets are ignored and a short log leaves the
    // remaining elements as DriverCall initialised them.
    for (Json::ArrayIndex i = 0; i < call.offsets.size() && i < in["offsets"].size(); ++i) {
        call.offsets[i] = in["offsets"][i].asInt64();
    }
    call.enableSpan = in["enable_span"].asBool();
    call.enableMetric = in["enable_metric"].asBool();
    call.enableLog = in["enable_log"].asBool();
    for (const Json::Value& option : in["options"]) {
        call.options.push_back(OptionFromJson(option));
    }
    for (const Json::Value& callback : in["callbacks"]) {
        call.callbacks.insert(callback.asString());
    }
    return call;
}

inline std::string CallToLine(const DriverCall& call) {
    Json::StreamWriterBuilder builder;
    // An empty indentation puts the whole object on one line, and JSON escapes newlines inside
    // strings, so the added "\n" is the only one. ReadDriverLog relies on this when it splits with
    // getline.
    builder["indentation"] = "";
    return Json::writeString(builder, CallToJson(call)) + "\n";
}

// The calls appended to `path` so far; lines that do not parse are skipped.
inline std::vector<DriverCall> ReadDriverLog(const std::string& path) {
    std::vector<DriverCall> calls;
    // A file that cannot be opened makes the first getline fail, so the result is an empty vector,
    // the same as for an empty log.
    std::ifstream in(path);
    std::string line;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(in, line)) {
        Json::Value value;
        // A half-written last line such as {"entry":"upd fails to parse and is dropped. The
        // isObject check rejects lines that parse to something else, such as 42, because looking
        // up a string key on them would throw.
        if (reader->parse(line.data(), line.data() + line.size(), &value, nullptr) && value.isObject()) {
            calls.push_back(CallFromJson(value));
        }
    }
    return calls;
}

} // namespace ferrow::test
