#include "tests/run/run_support.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "run/review_format.h"
#include "tests/support/host.h"
#include "tests/support/pictures.h"

namespace tiltora::test {

namespace fs = std::filesystem;

namespace {

std::string number(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.10g", value);
    return buffer;
}

}  // namespace

void make_photo(const fs::path& path, Bands bands) {
    RgbPicture picture(PHOTO_SIDE, PHOTO_SIDE, BACKGROUND);
    const auto band = [&](int grey, int x, int y, int w, int h) {
        if (grey > 0)
            picture.fill(x, y, w, h, grey);
    };
    band(bands.top, 0, 0, PHOTO_SIDE, BAND_WIDTH);
    band(bands.left, 0, 0, BAND_WIDTH, PHOTO_SIDE);
    band(bands.bottom, 0, PHOTO_SIDE - BAND_WIDTH, PHOTO_SIDE, BAND_WIDTH);
    band(bands.right, PHOTO_SIDE - BAND_WIDTH, 0, BAND_WIDTH, PHOTO_SIDE);
    save_picture(path, picture);
}

Bands measure_bands(const fs::path& path) {
    const RgbPicture image = load_picture(path);
    // The middle of each band only, away from the corners where bands cross.
    const auto mean = [&](int x0, int y0, int w, int h) {
        long sum = 0;
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x)
                sum += image.at(x, y)[0];
        }
        return static_cast<int>(sum / (static_cast<long>(w) * h));
    };
    const int side = image.width;
    const int inner = side / 2;
    const int strip = BAND_WIDTH / 2;
    return {mean(side / 4, 10, inner, strip), mean(10, side / 4, strip, inner),
            mean(side / 4, side - 10 - strip, inner, strip),
            mean(side - 10 - strip, side / 4, strip, inner)};
}

void RecordingObserver::record(const std::string& line) {
    if (on_call)
        on_call(line);
    calls.push_back(line);
}

void RecordingObserver::set_progress(double fraction) {
    record("progress " + number(fraction));
    progress.push_back(fraction);
}
void RecordingObserver::set_status(const std::string& text) {
    record("status " + text);
}
void RecordingObserver::append_detail(const std::string& text) {
    record("detail " + text);
}
void RecordingObserver::show_error(const std::string& title, const std::string& text) {
    record("error " + title + " | " + text);
}
void RecordingObserver::run_finished(const RunReport& finished) {
    std::string line = "finished " + finished.summary + " | review " +
                       (finished.review_list ? finished.review_list->string() : "-") + " | undo " +
                       (finished.undo ? finished.undo->folder.string() + " " +
                                            std::to_string(finished.undo->kept_bytes)
                                      : "-");
    if (finished.stopped)
        line += " | stopped";
    record(line);
    report = finished;
}
double RecordingObserver::current_threshold() {
    record("threshold");
    return threshold_;
}

void RecordingObserver::run_ended() {
    record("ended");
}

std::vector<std::string> RecordingObserver::with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& call : calls) {
        if (call.rfind(prefix, 0) == 0)
            out.push_back(call);
    }
    return out;
}

fs::path padded_fixture(const std::string& name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (name == "steerable.onnx")
        return fixture_model("padded.onnx");
    static const Sandbox store;  // removed when the test process ends
    const fs::path out = store / name;
    if (!fs::exists(out)) {
        const std::string script =
            "import sys, numpy, onnx\n"
            "from onnx import numpy_helper\n"
            "m = onnx.load(sys.argv[1])\n"
            "m.graph.initializer.append(numpy_helper.from_array("
            "numpy.zeros(12500016, dtype=numpy.float32), 'padding'))\n"
            "onnx.save(m, sys.argv[2])\n";
        const fs::path script_file = store / "pad.py";
        write_text(script_file, script);
        const HostResult padded =
            run_host(host_arg(debian_python()) + " " + host_arg(script_file) + " " +
                     host_arg(fixture_model(name)) + " " + host_arg(out));
        if (padded.status != 0)
            throw std::runtime_error("cannot pad " + name + ": " + padded.output);
    }
    return out;
}

RunSandbox::RunSandbox() {
    folder = sandbox / "photos";
    fs::create_directory(folder);
    fs::create_directory(sandbox / "model");
    environment.model.model_file = sandbox / "model" / "model.onnx";
    // Nothing listens there: a run that tried to download would fail loudly.
    environment.model.url = "http://127.0.0.1:9/model.onnx";
    link_model(fixture_model("padded.onnx"), environment.model.model_file);
}

void link_model(const fs::path& model, const fs::path& where) {
#ifdef _WIN32
    // Wine has no symbolic links, and a hard link shares the open file's sharing rules: while
    // a test in another process has the model open, this name could not be removed.
    fs::copy_file(model, where);
#else
    fs::create_symlink(model, where);
#endif
}

std::string read_list(const fs::path& path) {
    const std::string text = read_text(path);
#ifdef _WIN32
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') {
            out += '\n';
            ++k;
        } else if (text[k] == '\n') {
            out += "<bare LF>\n";
        } else if (text[k] == '\r') {
            out += "<bare CR>";
        } else {
            out += text[k];
        }
    }
    return out;
#else
    return text;
#endif
}

std::string checking(int i, int n) {
    return "status Checking photo " + std::to_string(i) + " of " + std::to_string(n) + "…";
}

std::string review_line(const std::string& name, const std::string& percent,
                        const std::string& wording) {
    return review_format::unsure_line(name, percent, wording);
}

std::string failure_line(const std::string& name) {
    return review_format::failed_line(name);
}

std::string turned_detail(const std::string& name, const std::string& wording) {
    return "detail " + name + ": turned " + wording;
}

std::string unsure_detail(const std::string& name, const std::string& percent,
                          const std::string& wording) {
    return "detail " + name + ": unsure, listed for review (program confidence: " + percent +
           "%; suggested orientation: " + wording + ")";
}

}  // namespace tiltora::test
