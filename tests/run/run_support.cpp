/*
 * Records what a run tells its observer as lines of text, and builds lines of the same form as
 * expected values for tests. The observer's overrides pass through one function, which calls the
 * test's hook and then stores the line, so the stored list keeps the order of the calls. A sandbox
 * must be built before the run starts, because its constructor lays out the photo folder and the
 * model that the run's environment points at. The remaining functions put the wording of statuses,
 * details and review lines in one place.
 */
#include "tests/run/run_support.h"

#include <cstdio>
#include <cstdlib>

#include "run/review_format.h"

namespace tiltora::test {

namespace fs = std::filesystem;

namespace {

std::string number(double value) {
    char buffer[64];
    // %g drops trailing zeros and hides rounding noise past ten digits, so 0.15 gives "0.15" and
    // 1.0 gives "1".
    std::snprintf(buffer, sizeof buffer, "%.10g", value);
    return buffer;
}

}  // namespace

void RecordingObserver::record(const std::string& line) {
    // A hook that throws leaves its line unrecorded and also skips what the caller does next, such
    // as storing the progress fraction or the report.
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
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (call.rfind(prefix, 0) == 0)
            out.push_back(call);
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

std::string read_list(const fs::path& path) {
    const std::string text = read_text(path);
#ifdef _WIN32
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
        // A CR LF pair becomes one LF, and the extra step over the LF keeps it from being reported
        // as bare. A CR that ends the text has no partner and is shown as bare.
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
