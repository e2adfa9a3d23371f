// The dialog that ends a run which turned photos, in place of the finished dialog or the
// "Finished" box: the summary, "Open Needs Review List" and "Review Photos…" when the run listed
// photos, "Undo These Changes", the space the kept originals hold and a button that deletes them,
// and "Close". The undo runs on a thread of its own; meanwhile the dialog cannot be closed and the
// program, if its window is closed, ends without waiting (an undo, like a run, changes each photo
// in one atomic step). Modal for the whole program while open; deletes itself when closed. GUI
// thread only, except undo_in_progress().
#pragma once

#include <QDialog>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "ui/reports.h"

class QLabel;

namespace tiltora {

class Dialogs;
class FlatButton;
struct UndoResult;

// What a run that turned photos leaves to undo.
struct UndoOffer {
    std::filesystem::path folder;
    std::uint64_t kept_bytes = 0;
    // The run went through the folders below `folder` too: the undo gives back the whole tree
    // (run/tree_undo.h).
    bool tree = false;
};

class UndoDialog : public QDialog {
  public:
    // `heading`: "Done!" after a finished run. `review_path` empty: the run listed nothing, and
    // the dialog has no button to open a list. `reports` receives the lines that report an undo
    // or a deletion, and the status line that says what is true afterwards. "Close" is the
    // default button and has the focus; Enter presses the focused button.
    // "Review Photos…" opens those of `review_lists` (a tree's, of which `review_path` is the
    // first) that are there when it is pressed; without them, `review_path`.
    UndoDialog(QWidget* parent, Dialogs& dialogs, const QString& heading, const QString& summary,
               const std::filesystem::path& review_path, UndoOffer offer, WindowReports reports,
               std::vector<std::filesystem::path> review_lists = {});

    QLabel* heading_label() const { return heading_label_; }
    QLabel* summary_label() const { return summary_label_; }
    // Null without a review list; hidden once an undo took the list away.
    FlatButton* open_btn() const { return open_btn_; }
    FlatButton* review_btn() const { return review_btn_; }
    FlatButton* undo_btn() const { return undo_btn_; }
    FlatButton* forget_btn() const { return forget_btn_; }
    FlatButton* close_btn() const { return close_btn_; }
    QLabel* undo_label() const { return undo_label_; }  // the space held, then what the undo did

    bool busy() const { return busy_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    void _undo();
    void _forget();
    void _show_outcome(const QStringList& lines, const QString& status);

    Dialogs& dialogs_;
    std::filesystem::path review_path_;
    std::vector<std::filesystem::path> review_lists_;  // review_path_ first
    QLabel* heading_label_ = nullptr;
    QLabel* summary_label_ = nullptr;
    FlatButton* open_btn_ = nullptr;
    FlatButton* review_btn_ = nullptr;
    FlatButton* undo_btn_ = nullptr;
    FlatButton* forget_btn_ = nullptr;
    FlatButton* close_btn_ = nullptr;
    QLabel* undo_label_ = nullptr;
    UndoOffer offer_;
    WindowReports reports_;
    bool busy_ = false;
};

// True while the thread of an undo started from any dialog still runs.
bool undo_in_progress() noexcept;

}  // namespace tiltora
