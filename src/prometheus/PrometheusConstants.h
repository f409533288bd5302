// Texts that the Prometheus input's processors and the target subscriber share: the
// target label that names a scraped instance, the name the scraping code goes by, the
// prefix under which a sample keeps a label that the target's label overrode, the
// response header that lets the operator answer "not modified", and the states of
// scrapes refused for a limit.
#pragma once

#include "models/StringView.h"

namespace ferrow::prometheus {

inline constexpr StringView INSTANCE = "instance";
inline constexpr StringView PROMETHEUS = "prometheus";
inline constexpr StringView EXPORTED_PREFIX = "exported_";
inline constexpr StringView ETAG = "ETag";
// The states of scrapes refused for a limit, as other failures have "ERR_" states.
inline constexpr StringView BODY_SIZE_LIMIT_EXCEEDED = "ERR_BODY_SIZE_LIMIT_EXCEEDED";
inline constexpr StringView SAMPLE_LIMIT_EXCEEDED = "ERR_SAMPLE_LIMIT_EXCEEDED";
inline constexpr StringView LABEL_LIMIT_EXCEEDED = "ERR_LABEL_LIMIT_EXCEEDED";
inline constexpr StringView INVALID_EXPOSITION = "ERR_INVALID_EXPOSITION";
// The value of a group's PROMETHEUS_EXPOSITION_FORMAT whose lines are OpenMetrics text.
inline constexpr StringView OPENMETRICS_FORMAT = "openmetrics";

} // namespace ferrow::prometheus
