// Texts that the Prometheus input's processors and the target subscriber share: the
// target label that names a scraped instance, the name the scraping code goes by, the
// prefix under which a sample keeps a label that the target's label overrode, and the
// response header that lets the operator answer "not modified".
#pragma once

#include "models/StringView.h"

namespace ferrow::prometheus {

inline constexpr StringView INSTANCE = "instance";
inline constexpr StringView PROMETHEUS = "prometheus";
inline constexpr StringView EXPORTED_PREFIX = "exported_";
inline constexpr StringView ETAG = "ETag";

} // namespace ferrow::prometheus
