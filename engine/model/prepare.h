// The classifier's input made from a photo's pixels.
#pragma once

#include <vector>

#include "engine/codec/codec.h"
#include "engine/turn/symmetry.h"

namespace tiltora::detail {

// The classifier's tensor of 8-bit pixels, after `orientation` (the stored picture's correction).
std::vector<float> tensor_from(const ClassifierPixels& pixels, Symmetry orientation);

}  // namespace tiltora::detail
