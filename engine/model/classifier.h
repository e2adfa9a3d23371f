// The orientation classifier: photo → input tensor → ONNX Runtime → class, confidence, correction.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/constants.h"

namespace tiltora {

struct OrientationResult {
    int class_index = 0;
    double confidence = 0.0;  // softmax probability of class_index
    int correction = 0;       // degrees clockwise: 0, 90, 180 or -90
};

// Scheduling only: no option here changes a score.
struct SessionOptions {
    int intra_op_threads = 0;  // 0: the runtime's default
    // Whether the runtime's intra-op threads spin a while before they sleep when they wait for
    // work (the runtime's default). Within a Run this shortens every hand-over between operators.
    bool intra_op_spinning = true;
    // Spinning threads stop as soon as a Run returns instead of a while later, leaving the cores
    // to whatever the caller does between Runs.
    bool stop_spinning_after_run = true;
};

// One ONNX Runtime inference session (CPU execution provider only) on one model file.
// run() may be called from several threads at once (each call has its own input, output and
// working memory; the weights are shared); the rest is for one thread at a time.
class Session {
  public:
    Session();
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;

    const std::string& input_name() const;
    // Runs the model once on a 1 × 3 × IMAGE_SIZE × IMAGE_SIZE tensor and returns the first
    // output, flattened. Throws std::runtime_error with the runtime's message.
    std::vector<float> run(std::span<const float> tensor);

    struct Impl;

  private:
    friend Session open_session(const std::filesystem::path&, const SessionOptions&);
    std::unique_ptr<Impl> impl_;
};

// Opens a session on a model file; its input name is that of the model's first input.
// Throws std::runtime_error when the file is missing, unreadable or not a valid model.
Session open_session(const std::filesystem::path& model_file, const SessionOptions& options = {});

// The input tensor of one photo, TENSOR_VALUES floats in channel, row, column order.
// Throws std::runtime_error when the photo cannot be opened, is corrupt or truncated, is too
// large to decode safely, or its pixel layout cannot be converted.
std::vector<float> load_rgb_for_ai(const std::filesystem::path& photo);

// Softmax in double precision, the largest score subtracted first.
std::vector<double> softmax(std::span<const float> scores);

// The result for scores of the model: the highest probability wins, ties to the lower index.
// Throws std::runtime_error when the winning index has no correction (more than four scores).
OrientationResult result_from_scores(std::span<const float> scores);

// load_rgb_for_ai + Session::run + result_from_scores.
OrientationResult classify_photo(Session& session, const std::string& input_name,
                                 const std::filesystem::path& photo);
// The same for a tensor prepared beforehand (the run prepares the next photo ahead).
OrientationResult classify_tensor(Session& session, const std::string& input_name,
                                  std::span<const float> tensor);

}  // namespace tiltora
