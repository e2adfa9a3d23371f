// The folder run: model check, listing, classification, turning, review list, summary.
#pragma once

#include <filesystem>

#include "engine/classifier.h"
#include "engine/download.h"
#include "run/observer.h"

namespace tiltora {

inline constexpr std::string_view REVIEW_LIST_NAME = "Tiltora - Needs Review.txt";

// What a run needs from outside besides the folder. The defaults are the program's own; the
// tests point the model elsewhere, the command-line front end sets the thread count.
struct RunEnvironment {
    ModelSource model;
    SessionOptions session;
};

// Runs the whole job for one folder on the calling thread and reports through `observer`.
// No exception leaves it; observer.run_ended() is its last call, in every case.
void worker(const std::filesystem::path& folder, RunObserver& observer,
            const RunEnvironment& environment = {}) noexcept;

}  // namespace tiltora
