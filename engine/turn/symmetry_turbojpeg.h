// The symmetry type's conversion to TurboJPEG's lossless transform operation, for the engine's
// JPEG files only (TurboJPEG's header stays private to the engine).
#pragma once

#include <turbojpeg.h>

#include "engine/turn/symmetry.h"

namespace tiltora {

constexpr TJXOP turbojpeg_op(Symmetry s) {
    switch (s) {
        case Symmetry::none:
            return TJXOP_NONE;
        case Symmetry::mirror_left_right:
            return TJXOP_HFLIP;
        case Symmetry::half_turn:
            return TJXOP_ROT180;
        case Symmetry::mirror_top_bottom:
            return TJXOP_VFLIP;
        case Symmetry::transpose:
            return TJXOP_TRANSPOSE;
        case Symmetry::quarter_clockwise:
            return TJXOP_ROT90;
        case Symmetry::transverse:
            return TJXOP_TRANSVERSE;
        case Symmetry::quarter_counterclockwise:
            return TJXOP_ROT270;
    }
    return TJXOP_NONE;
}

}  // namespace tiltora
