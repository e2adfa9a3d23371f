// Program-wide constants of the orientation engine.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tiltora {

inline constexpr std::string_view APP_NAME = "Tiltora";

inline constexpr std::string_view MODEL_NAME = "orientation_model_v2_0.9882.onnx";
inline constexpr std::string_view MODEL_URL =
    "https://huggingface.co/DuarteBarbosa/deep-image-orientation-detection/resolve/main/"
    "orientation_model_v2_0.9882.onnx?download=true";
// A model file shorter than this counts as absent and is fetched again.
inline constexpr std::uintmax_t MODEL_MIN_BYTES = 50'000'000;

inline constexpr int IMAGE_SIZE = 384;
inline constexpr int RESIZE_SIDE = IMAGE_SIZE + 32;
inline constexpr std::array<float, 3> CHANNEL_MEAN{0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> CHANNEL_STD{0.229f, 0.224f, 0.225f};
inline constexpr std::size_t TENSOR_VALUES = std::size_t{3} * IMAGE_SIZE * IMAGE_SIZE;

// Class index to correction in degrees clockwise.
inline constexpr std::array<int, 4> CLASS_TO_CORRECTION{0, 90, 180, -90};

inline constexpr std::string_view TRANSFORMER_MISSING_MESSAGE =
    "The photo-quality protection component could not be loaded. Please reinstall the app.";

}  // namespace tiltora
