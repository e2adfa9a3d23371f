// The caution levels the user chooses from, and their thresholds.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tiltora {

struct CautionLevel {
    std::string_view label;
    double threshold;
};

inline constexpr std::array<CautionLevel, 3> CAUTION_LEVELS{{
    {"Extra Safe", 0.95},
    {"Recommended", 0.9},
    {"More Automatic", 0.8},
}};
inline constexpr std::string_view DEFAULT_CAUTION = "Recommended";

// The threshold of a level by its label; nullopt for an unknown label.
constexpr std::optional<double> threshold_for(std::string_view label) {
    for (const auto& level : CAUTION_LEVELS) {
        if (level.label == label)
            return level.threshold;
    }
    return std::nullopt;
}

}  // namespace tiltora
