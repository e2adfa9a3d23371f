// The review window: every photo of a review list (or of the lists of a tree's folders), shown as
// it is now beside the photo as it would be turned (or in all four orientations), with the user's
// choice for each, and "Apply", which turns the chosen photos in place. A click on a picture or on
// the choice pill chooses; so do the keys. Escape closes the window; choices not yet applied are
// asked about first. Thumbnails and turns are made on threads of their own (run/review_jobs.h) that
// the window polls; closing the window never waits for them. GUI thread only.
#pragma once

#include <QImage>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/platform.h"
#include "run/review_file.h"
#include "ui/reports.h"

class QLabel;
class QListView;
class QTimer;

namespace tiltora {

class Dialogs;
class FlatButton;
class ProgressBar;
class ReviewApply;
class ReviewListModel;
class ThumbnailMaker;

// One photo (or one line) of the list as the window shows it.
struct ReviewRow {
    enum class Stage {
        loading,   // the thumbnail is being made
        ready,     // shown; a choice can be made
        inactive,  // nothing to choose: failed in the run, changed, missing, unreadable
        turning,   // being turned by "Apply"
        done,      // turned (or confirmed upright) and taken off the list
        refused,   // "Apply" could not turn it; it stays listed
    };
    ReviewEntry entry;
    std::size_t list = 0;  // which of the window's lists holds the entry
    // The entry's folder from the lists' common folder ("2019/Summer/"), shown before its name
    // when the window has the lists of several folders; empty otherwise.
    QString folder;
    std::filesystem::path photo;  // empty when the line leads to no photo of the folder
    Stage stage = Stage::loading;
    QImage thumbnail;  // as the photo is displayed now
    std::optional<platform::FileIdentity> seen;
    QString note;                  // why no choice can be made, or why Apply did not turn it
    std::optional<int> choice;     // the correction chosen; none: leave as it is
    std::optional<int> turned_by;  // done: the correction applied

    bool choosable() const { return stage == Stage::ready; }
};

class ReviewWindow : public QWidget {
  public:
    // The window for the review list at `review_path`; the photos are in its folder. `dialogs`
    // must outlive it; `reports` receives what an Apply did.
    ReviewWindow(const std::filesystem::path& review_path, Dialogs& dialogs,
                 WindowReports reports = {}, QWidget* parent = nullptr);
    // The window for the review lists of several folders (a tree's), their photos one list after
    // the other; each photo is turned and taken off the list of its own folder.
    ReviewWindow(std::vector<std::filesystem::path> review_paths, Dialogs& dialogs,
                 WindowReports reports = {}, QWidget* parent = nullptr);
    ~ReviewWindow() override;

    // The corrections that 1, 2, 3 and 4 choose, in the order the four orientations are drawn.
    static constexpr int DRAWN[4] = {0, 90, 180, -90};
    // The side of a thumbnail's square, in logical pixels.
    static constexpr int THUMB = 96;

    // The first list; all of them.
    const std::filesystem::path& review_path() const { return review_paths_.front(); }
    const std::vector<std::filesystem::path>& review_paths() const { return review_paths_; }
    const std::vector<ReviewRow>& rows() const { return rows_; }
    // Sets the choice of row `index` (no effect on a row that cannot be chosen for).
    void choose(int index, std::optional<int> correction);
    // Starts turning the chosen photos. False when nothing is chosen or a turn is under way.
    bool apply();
    bool applying() const { return apply_ != nullptr; }
    // Whether every thumbnail has arrived.
    bool thumbnails_done() const;
    bool all_four() const { return all_four_; }
    void set_all_four(bool on);
    QString status_text() const;
    // The hint line's keys and clicks, for what is drawn now.
    QString hint_text() const;
    // Where row `row` draws its picture `index` (counted from the left) and its choice pill, in
    // the list view's viewport; empty when the row draws no such thing.
    QRect picture_rect(int row, int index) const;
    QRect pill_rect(int row) const;
    // Rows with a choice that "Apply" has not yet carried out.
    std::size_t pending_choices() const;
    // Texts drawn shortened to fit their place, since the window opened (the rows' texts are
    // meant to fit whole at every allowed width and scale).
    int shortened_texts() const { return shortened_texts_; }
    void count_shortened_text() { ++shortened_texts_; }

    QLabel* hint_label = nullptr;
    QListView* list_view = nullptr;
    FlatButton* all_four_btn = nullptr;
    FlatButton* apply_btn = nullptr;
    FlatButton* close_btn = nullptr;
    ProgressBar* progress = nullptr;
    QLabel* status_label = nullptr;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void _load();
    void _poll();
    void _prefer_visible();
    void _update_status();
    void _apply_finished(const std::string& list_failure);

    std::vector<std::filesystem::path> review_paths_;  // never empty
    Dialogs& dialogs_;
    WindowReports reports_;
    bool asked_to_close_ = false;
    int shortened_texts_ = 0;
    std::vector<std::vector<ReviewEntry>> entries_;  // of each list
    std::vector<ReviewRow> rows_;
    ReviewListModel* model_ = nullptr;
    std::unique_ptr<ThumbnailMaker> thumbnails_;
    std::unique_ptr<ReviewApply> apply_;
    std::size_t apply_total_ = 0;
    std::size_t turned_now_ = 0, upright_now_ = 0, refused_now_ = 0;
    QTimer* poll_timer_ = nullptr;
    bool all_four_ = false;
    qreal thumb_ratio_ = 1.0;  // device pixels per logical pixel of the thumbnails
};

// Opens the review window for `review_path` as a top-level window owned by `owner` (it closes
// with it), or brings the one open for that list to the front. An open window for another list
// is closed first.
ReviewWindow* open_review_window(QWidget* owner, const std::filesystem::path& review_path,
                                 Dialogs& dialogs, WindowReports reports = {});
// The same for the lists of several folders (none: nothing is opened and null is returned); one
// list is opened as above.
ReviewWindow* open_review_window(QWidget* owner,
                                 const std::vector<std::filesystem::path>& review_paths,
                                 Dialogs& dialogs, WindowReports reports = {});
// The review window while it is open, else null.
ReviewWindow* review_window();

}  // namespace tiltora
