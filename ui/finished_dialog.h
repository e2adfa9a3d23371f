// The dialog that ends a run with photos to review: the summary, a button that opens the review
// list with the system's application (as often as the user likes), and "Close". Modal for the
// whole program while open; deletes itself when closed. GUI thread only.
#pragma once

#include <QDialog>
#include <filesystem>

namespace tiltora {

class Dialogs;
class FlatButton;

class FinishedDialog : public QDialog {
  public:
    FinishedDialog(QWidget* parent, Dialogs& dialogs, const QString& summary,
                   const std::filesystem::path& review_path);

    FlatButton* open_btn = nullptr;
    FlatButton* review_btn = nullptr;  // opens the review window and closes the dialog
    FlatButton* close_btn = nullptr;
};

}  // namespace tiltora
