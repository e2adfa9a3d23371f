// The dialog that ends a run with photos to review: the summary, a button that opens the review
// list with the system's application (as often as the user likes), "Review Photos…", and "Close",
// the default button, which has the focus when the dialog opens; Enter presses the focused
// button. Modal for the whole program while open; deletes itself when closed. GUI thread only.
// A relative review path is taken as relative to the working folder at the moment the dialog is
// made (where the run resolved its folder); the system's opener gets it absolute.
#pragma once

#include <QDialog>
#include <filesystem>
#include <vector>

#include "ui/reports.h"

namespace tiltora {

class Dialogs;
class FlatButton;

class FinishedDialog : public QDialog {
  public:
    // `reports` goes to the review window. "Review Photos…" opens `review_lists` (a tree's, of
    // which `review_path` is the first) when given, else `review_path`; "Open Needs Review List"
    // opens `review_path`.
    FinishedDialog(QWidget* parent, Dialogs& dialogs, const QString& summary,
                   const std::filesystem::path& review_path, WindowReports reports = {},
                   std::vector<std::filesystem::path> review_lists = {});

    FlatButton* open_btn() const { return open_btn_; }
    FlatButton* review_btn() const { return review_btn_; }  // opens the review window, closes this
    FlatButton* close_btn() const { return close_btn_; }

  private:
    FlatButton* open_btn_ = nullptr;
    FlatButton* review_btn_ = nullptr;
    FlatButton* close_btn_ = nullptr;
};

}  // namespace tiltora
