// The program's start and end around the main window.
#pragma once

class QApplication;

namespace tiltora {

class App;

// Light appearance with a blue accent (darker where the system asks for high contrast), and the
// theme's text size. Before any window is built.
void apply_appearance(QApplication& application);

// Runs the event loop until the main window is closed and returns its exit status. When a run's
// thread is still working then, the process ends at once with that status: the run stops where
// it is (a photo being turned is either untouched or already replaced whole).
int run_event_loop(QApplication& application, App& window);

}  // namespace tiltora
