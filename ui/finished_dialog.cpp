/*
 * Builds a fixed-size modal dialog as one grid column: title, summary, a row with two action
 * buttons, and the closing button. The constructor does all the work and connects the buttons to
 * lambdas that carry copies of the path, the lists and the reports, but only a reference to the
 * dialogs object. That object must therefore outlive this dialog.
 */
#include "ui/finished_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

#include "ui/dialogs.h"
#include "ui/flat_button.h"
#include "ui/layout.h"
#include "ui/palette.h"
#include "ui/qt_path.h"
#include "ui/review_window.h"

namespace tiltora {

FinishedDialog::FinishedDialog(QWidget* parent, Dialogs& dialogs, const QString& summary,
                               const std::filesystem::path& review_path, WindowReports reports,
                               std::vector<std::filesystem::path> review_lists)
    : QDialog(parent) {
    // Filled in before the connections below, because the review button's lambda copies the lists
    // when it is connected; the review window thus gets at least one path.
    if (review_lists.empty())
        review_lists.push_back(review_path);
    setWindowTitle(QStringLiteral("Finished"));
    setFixedSize(520, 245);
    // The dialog must be created with new: closing it deletes it, and pointers to it or its
    // buttons are invalid afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    setSizeGripEnabled(false);
    fill_page_background(this);

    auto* grid = bare_grid(this);
    grid->setColumnStretch(0, 1);
    place(grid, text_label(this, QStringLiteral("Done!"), 24, true, palette::navy), 0, 0,
          {0, 0, 22, 8}, Qt::AlignCenter);

    auto* summary_label = text_label(this, summary, 14, false, palette::summary_text);
    summary_label->setAlignment(Qt::AlignCenter);
    wrap_at(summary_label, 455);
    place(grid, summary_label, 1, 0, {24, 24, 0, 16}, Qt::AlignCenter);

    open_btn_ = new FlatButton(this, QStringLiteral("Open Needs Review List"),
                               {palette::brand_blue, palette::brand_blue_hover, palette::WHITE, 10},
                               palette::font(13, true));
    open_btn_->setFixedSize(215, 38);
    // A failure to open the list is not reported; the dialog stays as it is.
    const std::filesystem::path to_open = absolute_for_opening(review_path);
    connect(open_btn_, &QPushButton::clicked, this,
            [&dialogs, to_open] { dialogs.open_file(to_open); });
    // "Review Photos…" stands beside it and hands over to the review window.
    review_btn_ = new FlatButton(this, QStringLiteral("Review Photos…"), open_btn_->look(),
                                 palette::font(13, true));
    review_btn_->setFixedSize(170, 38);
    connect(review_btn_, &QPushButton::clicked, this, [this, &dialogs, review_lists, reports] {
        // The parent is passed on instead of this dialog, which deletes itself after close() and
        // would take a child window with it.
        open_review_window(parentWidget(), review_lists, dialogs, reports);
        close();
    });
    // Side by side the buttons need 215 + 10 + 170 = 395 of the 520 pixels.
    auto* buttons = new QWidget(this);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(open_btn_);
    row->addWidget(review_btn_);
    place(grid, buttons, 2, 0, {0, 0, 0, 8}, Qt::AlignCenter);

    close_btn_ = new FlatButton(
        this, QStringLiteral("Close"),
        {palette::transparent, palette::close_hover, palette::assurance, 8, palette::border},
        palette::font(palette::DEFAULT_FONT_SIZE));
    close_btn_->setFixedSize(110, 30);
    connect(close_btn_, &QPushButton::clicked, this, &QDialog::close);
    place(grid, close_btn_, 3, 0, {}, Qt::AlignCenter);
    // The empty row below takes the spare height, so the rows above stay together.
    grid->setRowStretch(4, 1);
    close_btn_->setDefault(true);
    close_btn_->setFocus();
}

}  // namespace tiltora
