// A label set as its name/value pairs in the order ForEach gives them, for a test to
// compare with the pairs it expects. Header-only: only tests that link `prometheus`
// include it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "prometheus/labels/Labels.h"

namespace ferrow::test {

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

inline LabelPairs CollectLabels(const Labels& labels) {
    LabelPairs out;
    labels.ForEach([&](const std::string& name, const std::string& value) { out.emplace_back(name, value); });
    return out;
}

} // namespace ferrow::test
