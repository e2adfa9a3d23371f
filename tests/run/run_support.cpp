#include "tests/run/run_support.h"

#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace tiltora::test {

namespace fs = std::filesystem;

namespace {

QString qpath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

std::string number(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.10g", value);
    return buffer;
}

}  // namespace

void make_photo(const fs::path& path, Bands bands) {
    QImage image(PHOTO_SIDE, PHOTO_SIDE, QImage::Format_RGB32);
    image.fill(QColor(BACKGROUND, BACKGROUND, BACKGROUND));
    {
        QPainter painter(&image);
        const auto band = [&](int grey, int x, int y, int w, int h) {
            if (grey > 0)
                painter.fillRect(x, y, w, h, QColor(grey, grey, grey));
        };
        band(bands.top, 0, 0, PHOTO_SIDE, BAND_WIDTH);
        band(bands.left, 0, 0, BAND_WIDTH, PHOTO_SIDE);
        band(bands.bottom, 0, PHOTO_SIDE - BAND_WIDTH, PHOTO_SIDE, BAND_WIDTH);
        band(bands.right, PHOTO_SIDE - BAND_WIDTH, 0, BAND_WIDTH, PHOTO_SIDE);
    }
    const std::string format = image_format_for(path);
    if (!image.save(qpath(path), format.c_str(), 95))
        throw std::runtime_error("cannot save " + path.string());
}

Bands measure_bands(const fs::path& path) {
    QImageReader reader(qpath(path), image_format_for(path).c_str());
    reader.setAutoTransform(true);
    const QImage image = reader.read().convertToFormat(QImage::Format_Grayscale8);
    if (image.isNull())
        throw std::runtime_error("cannot read " + path.string());
    // The middle of each band only, away from the corners where bands cross.
    const auto mean = [&](int x0, int y0, int w, int h) {
        long sum = 0;
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x)
                sum += image.pixelColor(x, y).red();
        }
        return static_cast<int>(sum / (static_cast<long>(w) * h));
    };
    const int side = image.width();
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
void RecordingObserver::show_info(const std::string& title, const std::string& text) {
    record("info " + title + " | " + text);
}
void RecordingObserver::show_error(const std::string& title, const std::string& text) {
    record("error " + title + " | " + text);
}
void RecordingObserver::show_finished_with_review(const std::string& summary,
                                                  const fs::path& path) {
    record("review " + summary + " | " + path.string());
    review_path = path;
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
        const std::string command = debian_python().string() + " '" + script_file.string() + "' '" +
                                    fixture_model(name).string() + "' '" + out.string() + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("cannot pad " + name);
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
    fs::create_symlink(fixture_model("padded.onnx"), environment.model.model_file);
}

std::string checking(int i, int n) {
    return "status Checking photo " + std::to_string(i) + " of " + std::to_string(n) + "…";
}

std::string review_line(const std::string& name, const std::string& percent,
                        const std::string& wording) {
    return name + "    (program confidence: " + percent + "%; suggested orientation: " + wording +
           ")";
}

std::string failure_line(const std::string& name) {
    return name + "    (could not be changed; the photo was left alone)";
}

}  // namespace tiltora::test
