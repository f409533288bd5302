// Seeded Prometheus exposition bodies for the scraping tests: metric families with
// HELP and TYPE lines, samples with 0 to 6 labels (values with escaped quotes,
// backslashes and newlines), some with timestamps, and the sample lines the body
// holds, in order. The same seed gives the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ferrow::test {

struct ExpositionText {
    std::string body; // every line ends with '\n'
    std::vector<std::string> samples; // the sample lines, without their '\n'
};

// Where the samples' own timestamps lie: from `baseMs` up to `spreadMs` later. The
// default is a fixed day long past; a program serving the body to an agent that sends
// it on passes times near its start, as an exporter stamping its samples would.
struct ExpositionTimes {
    uint64_t baseMs = 1700000000000ULL;
    uint64_t spreadMs = 1000000;
};

// Families are added until `enough` says so; a family stops early once it does.
template <typename Enough>
ExpositionText MakeExpositionTextUntil(uint64_t seed, bool wholeFamilies, Enough enough, ExpositionTimes times = {}) {
    std::mt19937_64 rng(seed);
    auto pick = [&rng](uint64_t n) { return static_cast<size_t>(rng() % n); };
    static const char* const kTypes[] = {"gauge", "counter", "untyped"};
    static const char* const kValues[] = {"GET", "a\\\"quoted\\\"", "back\\\\slash", "two\\nlines", "", "日本"};
    ExpositionText text;
    for (size_t family = 0; !enough(text); ++family) {
        const std::string name = "metric_" + std::to_string(family) + "_total";
        text.body += "# HELP " + name + " Help of family " + std::to_string(family) + " with \\\\ and \\n.\n";
        text.body += "# TYPE " + name + " " + kTypes[pick(3)] + "\n";
        const size_t samples = 1 + pick(8);
        for (size_t s = 0; s < samples && (wholeFamilies || !enough(text)); ++s) {
            std::string line = name;
            // Only a family's first sample may go without labels: its others carry their
            // number in a label, so no series repeats (a scrape refuses a repeated one).
            const size_t labels = s == 0 ? pick(7) : 1 + pick(6);
            if (labels > 0) {
                line += "{";
                for (size_t l = 0; l < labels; ++l) {
                    line += (l > 0 ? "," : "") + std::string("label_") + std::to_string(l) + "=\"" + kValues[pick(6)]
                        + std::to_string(s) + "\"";
                }
                line += "}";
            }
            line += " " + std::to_string(pick(1000000)) + "." + std::to_string(pick(100));
            if (pick(3) == 0) {
                line += " " + std::to_string(times.baseMs + pick(times.spreadMs));
            }
            text.body += line + "\n";
            text.samples.push_back(std::move(line));
        }
    }
    return text;
}

// At least `minBytes` of text, whole families only.
inline ExpositionText MakeExpositionText(uint64_t seed, size_t minBytes) {
    return MakeExpositionTextUntil(seed, true, [minBytes](const ExpositionText& t) { return t.body.size() >= minBytes; });
}

// Exactly `samples` sample lines.
inline ExpositionText MakeExpositionSamples(uint64_t seed, size_t samples, ExpositionTimes times = {}) {
    return MakeExpositionTextUntil(
        seed, false, [samples](const ExpositionText& t) { return t.samples.size() >= samples; }, times);
}

} // namespace ferrow::test
