#include "engine/model/classifier.h"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace tiltora {

namespace {

// The runtime wants one environment per process; a function-local static is created once even
// when several threads open sessions at the same moment. Only errors are logged: the runtime's
// warnings (such as unused initializers) are advice for model authors and would only clutter the
// command-line front end's output; every failure still reaches the caller as an exception.
Ort::Env& runtime_env() {
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "tiltora");
    return env;
}

constexpr std::array<std::int64_t, 4> INPUT_SHAPE{1, 3, IMAGE_SIZE, IMAGE_SIZE};

}  // namespace

struct Session::Impl {
    Ort::Session session{nullptr};
    Ort::MemoryInfo memory{nullptr};
    std::string input_name;
    std::vector<std::string> output_names;
    std::vector<const char*> output_name_ptrs;
};

Session::Session() = default;
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

const std::string& Session::input_name() const {
    static const std::string none;
    return impl_ ? impl_->input_name : none;
}

std::vector<float> Session::run(std::span<const float> tensor) {
    if (!impl_) {
        throw std::runtime_error("No model is loaded.");
    }
    if (tensor.size() != TENSOR_VALUES) {
        throw std::runtime_error("The picture tensor holds " + std::to_string(tensor.size()) +
                                 " values instead of " + std::to_string(TENSOR_VALUES) + ".");
    }
    try {
        // The runtime only reads an input tensor; its C API simply has no const overload.
        Ort::Value input =
            Ort::Value::CreateTensor<float>(impl_->memory, const_cast<float*>(tensor.data()),
                                            tensor.size(), INPUT_SHAPE.data(), INPUT_SHAPE.size());
        const char* input_name = impl_->input_name.c_str();
        std::vector<Ort::Value> outputs =
            impl_->session.Run(Ort::RunOptions{nullptr}, &input_name, &input, 1,
                               impl_->output_name_ptrs.data(), impl_->output_name_ptrs.size());
        if (outputs.empty() || !outputs.front().IsTensor()) {
            throw std::runtime_error("The model's first output is not a tensor.");
        }
        const Ort::Value& first = outputs.front();
        const auto info = first.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            throw std::runtime_error("The model's first output does not hold float scores.");
        }
        const float* data = first.GetTensorData<float>();
        return std::vector<float>(data, data + info.GetElementCount());
    } catch (const Ort::Exception& e) {
        throw std::runtime_error(e.what());
    }
}

Session open_session(const std::filesystem::path& model_file, const SessionOptions& options) {
    try {
        Ort::SessionOptions session_options;
        if (options.intra_op_threads > 0) {
            session_options.SetIntraOpNumThreads(options.intra_op_threads);
        }
        session_options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning,
                                       options.intra_op_spinning ? "1" : "0");
        if (options.stop_spinning_after_run)
            session_options.AddConfigEntry(kOrtSessionOptionsConfigForceSpinningStop, "1");
        auto impl = std::make_unique<Session::Impl>();
        // No execution provider is appended, so the runtime uses its CPU provider alone.
        impl->session = Ort::Session(runtime_env(), model_file.c_str(), session_options);
        impl->memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

        Ort::AllocatorWithDefaultOptions allocator;
        if (impl->session.GetInputCount() > 0) {
            impl->input_name = impl->session.GetInputNameAllocated(0, allocator).get();
        }
        const std::size_t output_count = impl->session.GetOutputCount();
        impl->output_names.reserve(output_count);
        for (std::size_t i = 0; i < output_count; ++i) {
            impl->output_names.emplace_back(
                impl->session.GetOutputNameAllocated(i, allocator).get());
        }
        for (const std::string& name : impl->output_names) {
            impl->output_name_ptrs.push_back(name.c_str());
        }

        Session session;
        session.impl_ = std::move(impl);
        return session;
    } catch (const Ort::Exception& e) {
        throw std::runtime_error(e.what());
    }
}

std::vector<double> softmax(std::span<const float> scores) {
    std::vector<double> probabilities(scores.begin(), scores.end());
    if (probabilities.empty()) {
        return probabilities;
    }
    const double largest = *std::max_element(probabilities.begin(), probabilities.end());
    double sum = 0.0;
    for (double& p : probabilities) {
        p = std::exp(p - largest);
        sum += p;
    }
    for (double& p : probabilities) {
        p /= sum;
    }
    return probabilities;
}

OrientationResult result_from_scores(std::span<const float> scores) {
    if (scores.empty()) {
        throw std::runtime_error("The model gave no scores.");
    }
    // A score that is not a finite number makes every probability meaningless; acting on it
    // could turn a photo for no reason.
    if (!std::all_of(scores.begin(), scores.end(), [](float s) { return std::isfinite(s); })) {
        throw std::runtime_error("The model gave a score that is not a number.");
    }
    const std::vector<double> probabilities = softmax(scores);
    std::size_t best = 0;
    for (std::size_t i = 1; i < probabilities.size(); ++i) {
        if (probabilities[i] > probabilities[best]) {
            best = i;
        }
    }
    if (best >= CLASS_TO_CORRECTION.size()) {
        throw std::runtime_error("The model chose class " + std::to_string(best) +
                                 ", which is not one of the four orientations.");
    }
    OrientationResult result;
    result.class_index = static_cast<int>(best);
    result.confidence = probabilities[best];
    result.correction = CLASS_TO_CORRECTION[best];
    return result;
}

OrientationResult classify_tensor(Session& session, const std::string& input_name,
                                  std::span<const float> tensor) {
    // The session feeds its own first input; a different name cannot be fed and fails as the
    // runtime would fail it.
    if (input_name != session.input_name()) {
        throw std::runtime_error("Invalid input name: " + input_name);
    }
    return result_from_scores(session.run(tensor));
}

OrientationResult classify_photo(Session& session, const std::string& input_name,
                                 const std::filesystem::path& photo) {
    const std::vector<float> tensor = load_rgb_for_ai(photo);
    return classify_tensor(session, input_name, tensor);
}

}  // namespace tiltora
