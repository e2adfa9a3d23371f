// The main window: folder field, caution control, Start button, progress bar, status line and
// footer. It lays out and wires; the run behind the Start button is its RunController's.
// Everything here runs on the GUI thread, except where a member says otherwise.
#pragma once

#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <vector>

#include "run/worker.h"
#include "ui/reports.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;

namespace tiltora {

class CheckBox;
class Dialogs;
struct UndoOffer;
class ElidedLabel;
class FilledLabel;
class FinishedDialog;
class FlatButton;
class LinkLabel;
class ProgressBar;
class RoundedFrame;
class RunController;
class SegmentedButton;
class TextVariable;
class UndoDialog;

class App : public QWidget {
    Q_OBJECT
  public:
    struct Setup {
        RunEnvironment run;               // what every run of this window gets besides the folder
        std::filesystem::path icon_file;  // empty: the resource "brennick_icon.ico"
        std::filesystem::path mark_file;  // empty: the resource "brennick_mark.png"
    };

    // `dialogs` must outlive the window.
    explicit App(Dialogs& dialogs, Setup setup = {});
    ~App() override;

    // Text variables bound to the folder field, the caution control and the status line.
    TextVariable* source_var() const { return source_var_; }
    TextVariable* caution_var() const { return caution_var_; }
    TextVariable* status_var() const { return status_var_; }
    // A run is in progress. Any thread.
    bool running() const;

    // The window's parts; owned by the window. brand_mark() is null when the image could not be
    // loaded.
    QLabel* brand_mark() const { return brand_mark_; }
    QWidget* steps_strip() const { return steps_strip_; }
    QLineEdit* folder_entry() const { return folder_entry_; }
    FlatButton* choose_btn() const { return choose_btn_; }
    // Below the folder field: "Include subfolders" (the run goes through the tree of folders
    // below the folder, each folder as a run of its own) and "Skip photos checked before" (the
    // photos an earlier such run judged and that are unchanged since keep that outcome). Both
    // off when the window opens; a run takes them as they are when it starts.
    CheckBox* subfolders_box() const { return subfolders_box_; }
    CheckBox* skip_checked_box() const { return skip_checked_box_; }
    SegmentedButton* caution() const { return caution_; }
    FlatButton* run_btn() const { return run_btn_; }
    ProgressBar* progress() const { return progress_; }
    ElidedLabel* status_label() const { return status_label_; }
    LinkLabel* credit_link() const { return credit_link_; }
    FlatButton* about_btn() const { return about_btn_; }
    FlatButton* details_btn() const { return details_btn_; }
    // "Undo Last Run…"; shown while the folder of the last run keeps originals to give back.
    FlatButton* undo_last_btn() const { return undo_last_btn_; }
    // The undo dialog while it is open, else null.
    UndoDialog* undo_dialog() const;
    // The details log: a read-only text buffer that is never shown in this window.
    QPlainTextEdit* details() const { return details_; }
    RunController& run_controller() const { return *controller_; }

    // The folder chooser behind "Choose Folder".
    void browse();
    // The Start button's handler: checks the folder, asks, and starts a run. Does nothing while
    // a run is going.
    void start();
    // A click on the Start button while a run is going: asks whether to stop after the current
    // photo and, if so, asks the run to stop.
    void ask_stop();
    // Adds one line to the details log and scrolls to its end.
    void append_detail(const QString& text);
    // The threshold of the caution level that caution_var names now.
    double threshold() const;
    // The dialog that ends a run with photos to review; modal until closed.
    void show_finished_with_review(const QString& summary,
                                   const std::filesystem::path& review_path);
    // The dialog that ends a run which turned photos (with "Undo These Changes"); modal until
    // closed. `review_path` is empty when the run listed no photos. `heading`: "Done!" after a
    // run that went to its end.
    void show_undo_dialog(const QString& summary, const std::filesystem::path& review_path,
                          const UndoOffer& offer, const QString& heading = QStringLiteral("Done!"));
    // "Undo Last Run…", beside the status line while the last run's folder can be given back:
    // the undo dialog again, for that folder.
    void show_last_undo();
    // Where the dialogs and windows opened from this one report: the details log and the
    // status line.
    WindowReports reports();
    // "Show Details": opens the details window, or brings the open one to the front.
    void toggle_details();
    // "About": the about box.
    void show_about();

    // Fits the window into `available`, a screen's available area in logical pixels, with its
    // frame: the window's designed sizes where the area holds them, else the area's, with the
    // content scrolling. Called when the window is shown and when its screen or the screen's area
    // changes.
    void fit_into(const QRect& available);
    // What scrolls the window's content where the screen is too small for it.
    QScrollArea* scroll_area() const { return scroll_; }

    // The observer this window's runs report to (RunController::observer()).
    RunObserver& observer();
    // The details window while it is open, else null.
    QWidget* details_window() const { return _details_window; }
    // The finished dialog while it is open, else null.
    FinishedDialog* finished_dialog() const;
    Dialogs& dialogs() const { return dialogs_; }

  signals:
    // The user closed the window: the program ends.
    void closed();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // A folder dragged from the file manager onto the window fills the folder field.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void _build();
    RoundedFrame* _card(QWidget* parent);
    FilledLabel* step_circle(QWidget* parent, int num);
    QWidget* _header(QWidget* parent);
    QWidget* _steps(QWidget* parent);
    QWidget* _folder_card(QWidget* parent);
    QWidget* _caution_card(QWidget* parent);
    QWidget* _footer(QWidget* parent);
    void _wire_run();
    void _name_for_screen_readers();
    void _show_status_line();
    void _on_run_btn();
    void _on_folder_edited(const QString& text);
    // A path pasted with the quotes around it that Windows Explorer's "Copy as path" adds,
    // without them; any other text as it is.
    static QString _without_quotes(const QString& text);
    // The Start button's faces: ready; working (a click asks to stop); stopping.
    void show_ready_face();
    void show_working_face();
    void show_stopping_face();
    void _could_not_finish(const QString& message);
    void _show_undo_left(const UndoOffer& offer);
    // What the last run started here can still give back: its folder's, or its whole tree's.
    std::uint64_t _photos_to_give_back() const;
    // The review lists of the last run when `review_path` is the first of them (the lists of
    // every folder of a tree), else `review_path` alone.
    std::vector<std::filesystem::path> _lists_with(const std::filesystem::path& review_path) const;
    void _refresh_undo_btn();
    // The review list of `folder` when there is one, else empty.
    static std::filesystem::path _review_list_of(const std::filesystem::path& folder);

    Dialogs& dialogs_;
    Setup setup_;
    RunController* controller_ = nullptr;

    TextVariable* source_var_ = nullptr;
    TextVariable* caution_var_ = nullptr;
    TextVariable* status_var_ = nullptr;
    QLabel* brand_mark_ = nullptr;
    QWidget* steps_strip_ = nullptr;
    QLineEdit* folder_entry_ = nullptr;
    FlatButton* choose_btn_ = nullptr;
    CheckBox* subfolders_box_ = nullptr;
    CheckBox* skip_checked_box_ = nullptr;
    SegmentedButton* caution_ = nullptr;
    FlatButton* run_btn_ = nullptr;
    ProgressBar* progress_ = nullptr;
    ElidedLabel* status_label_ = nullptr;
    LinkLabel* credit_link_ = nullptr;
    FlatButton* about_btn_ = nullptr;
    FlatButton* details_btn_ = nullptr;
    FlatButton* undo_last_btn_ = nullptr;
    QPlainTextEdit* details_ = nullptr;

    QGridLayout* shell_grid_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    bool fitting_wired_ = false;
    QMetaObject::Connection screen_connection_;
    QWidget* status_row_ = nullptr;
    QPointer<QWidget> _details_window;
    QPointer<FinishedDialog> finished_;
    QPointer<UndoDialog> undo_dialog_;
    // The folder of the last run started here, whether that run went through its subfolders,
    // and the summary of its last undo offer.
    std::filesystem::path run_folder_;
    bool run_tree_ = false;
    QString undo_summary_;
};

}  // namespace tiltora
