// Helpers of the folder-run tests: a recording observer, a sandbox laid out with a photo folder
// and a present model, and the texts of a run's reports. The band photos and the padded models
// are the shared ones (tests/support).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run/observer.h"
#include "run/worker.h"
#include "tests/support/band_photos.h"
#include "tests/support/models.h"
#include "tests/support/sandbox.h"

namespace tiltora::test {

// Every call, in order, as one line: "progress 0.15", "status …", "detail …",
// "error TITLE | TEXT", "finished SUMMARY | review PATH | undo FOLDER BYTES" (with "-" for a
// review list or undo that there is none of, and " | stopped" after a stopped run), "threshold",
// "ended".
class RecordingObserver : public RunObserver {
  public:
    explicit RecordingObserver(double threshold = 0.9) : threshold_(threshold) {}

    std::vector<std::string> calls;
    std::vector<double> progress;
    std::optional<RunReport> report;  // as given to run_finished
    // Called with the line of each call before it is recorded; may throw or act on the folder.
    std::function<void(const std::string&)> on_call;

    void set_progress(double fraction) override;
    void set_status(const std::string& text) override;
    void append_detail(const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    void run_finished(const RunReport& report) override;
    double current_threshold() override;
    void run_ended() override;

    // The calls that start with `prefix`.
    std::vector<std::string> with_prefix(const std::string& prefix) const;

  private:
    void record(const std::string& line);
    double threshold_;
};

// A sandbox with a photo folder "photos" and the padded steerable model at "model/model.onnx",
// so that the run finds its model present and needs no network.
struct RunSandbox {
    RunSandbox();
    Sandbox sandbox;
    std::filesystem::path folder;
    RunEnvironment environment;
};

// A review list's text with the platform's line ends (Windows: CRLF) read as "\n"; a line end
// of the other kind shows as "<bare LF>" or "<bare CR>", so comparing with "\n" texts catches it.
std::string read_list(const std::filesystem::path& path);

// The texts of a run's reports.
inline const std::string READY = "Getting the program ready…";
std::string checking(int i, int n);
std::string review_line(const std::string& name, const std::string& percent,
                        const std::string& wording);
std::string failure_line(const std::string& name);
// The details lines of a turned and an unsure photo, as recorded ("detail …").
std::string turned_detail(const std::string& name, const std::string& wording);
std::string unsure_detail(const std::string& name, const std::string& percent,
                          const std::string& wording);

}  // namespace tiltora::test
