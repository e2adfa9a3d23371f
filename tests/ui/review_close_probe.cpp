// Test program: the main window as the program runs it, closed while the review window turns
// photos. It runs the folder given on the command line, opens the review window from the finished
// dialog, chooses the suggestion for every photo, presses Apply, and closes the main window once
// the second photo is turned. Prints "closed during apply" when the turns were still going.
// Usage: ui_review_close_probe FOLDER MODEL_FILE
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "engine/turn/rotate.h"
#include "run/review_jobs.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/finished_dialog.h"
#include "ui/flat_button.h"
#include "ui/program.h"
#include "ui/qt_path.h"
#include "ui/review_window.h"
#include "ui/text_variable.h"

int main(int argc, char** argv) {
    using namespace tiltora;
    if (argc != 3)
        return 2;
    probe_jpegtran();
    QApplication application(argc, argv);
    apply_appearance(application);
    test::ScriptedDialogs dialogs;
    App::Setup setup;
    setup.run.model.model_file = argv[2];
    setup.run.model.url = "http://127.0.0.1:9/never-fetched";
    App window(dialogs, setup);
    window.source_var()->set(from_utf8(argv[1]));

    QTimer::singleShot(0, &window, [&window] { window.start(); });
    QTimer step;
    int stage = 0;
    QObject::connect(&step, &QTimer::timeout, &window, [&] {
        ReviewWindow* review = review_window();
        if (stage == 0 && window.finished_dialog() && !window.running()) {
            window.finished_dialog()->review_btn()->click();
            stage = 1;
        } else if (stage == 1 && review && review->thumbnails_done()) {
            for (std::size_t i = 0; i < review->rows().size(); ++i)
                review->choose(static_cast<int>(i), review->rows()[i].entry.suggestion);
            review->apply();
            stage = 2;
        } else if (stage == 2 && review && review->rows().size() > 1 &&
                   review->rows()[1].stage == ReviewRow::Stage::done) {
            stage = 3;
            std::printf("%s\n", review_work_in_progress() ? "closed during apply" : "apply over");
            std::fflush(stdout);
            window.close();
        }
    });
    step.start(1);
    return run_event_loop(application, window);
}
