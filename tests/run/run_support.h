// Helpers of the folder-run tests: photos with bright bands that steer the fixture model, a
// recording observer, and a sandbox laid out with a photo folder and a present model.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run/observer.h"
#include "run/worker.h"
#include "tests/support/sandbox.h"

namespace tiltora::test {

// Grey levels of the four edge bands of a square photo; 0 means no band. The steerable model
// scores each edge by its brightness: a band on the left asks for a quarter turn clockwise,
// bottom for 180, right for a quarter turn counter-clockwise, top for nothing.
struct Bands {
    int top = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;
};

inline constexpr int PHOTO_SIDE = 400;
inline constexpr int BAND_WIDTH = 100;  // a quarter of the side
inline constexpr int BACKGROUND = 16;

// Writes a PHOTO_SIDE square photo in the format its extension names.
void make_photo(const std::filesystem::path& path, Bands bands);

// The mean grey level of each edge band of the photo as it decodes now (EXIF applied).
Bands measure_bands(const std::filesystem::path& path);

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

// The copy of a fixture model padded past the presence rule's 50,000,000 bytes with an unused
// initializer (made once per test process with Debian's python3-onnx).
std::filesystem::path padded_fixture(const std::string& name);

// Makes `where` name the model file `model` (POSIX: a symbolic link; Windows: a copy).
void link_model(const std::filesystem::path& model, const std::filesystem::path& where);

// A review list's text with the platform's line ends (Windows: CRLF) read as "\n"; a line end
// of the other kind shows as "<bare LF>" or "<bare CR>", so comparing with "\n" texts catches it.
std::string read_list(const std::filesystem::path& path);

// The path separator in the paths a run shows.
#ifdef _WIN32
inline const std::string SEP = "\\";
#else
inline const std::string SEP = "/";
#endif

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
