/*
 * Lets the user settle the doubtful photos of one or more review lists and has the chosen ones
 * turned. ReviewWindow owns the rows; the model, the delegate and the list view hold a reference
 * to it, read the rows there and pass choices back through choose(). _load() builds the rows and
 * starts the thumbnail work, and apply() hands the chosen rows to a background job. _poll(),
 * driven by a timer, carries the results of both into the rows, and _apply_finished() reports the
 * sums. Results name their row by its index, so rows must not be removed or reordered after
 * _load().
 */
#include "ui/review_window.h"

#include <QAbstractListModel>
#include <QCloseEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
#include <thread>

#include "engine/codec/thumbnail.h"
#include "engine/constants.h"
#include "engine/platform/platform.h"
#include "engine/turn/symmetry.h"
#include "run/review_jobs.h"
#include "run/text.h"
#include "ui/dialogs.h"
#include "ui/flat_button.h"
#include "ui/layout.h"
#include "ui/palette.h"
#include "ui/progress_bar.h"
#include "ui/qt_path.h"

namespace tiltora {

namespace fs = std::filesystem;
using Stage = ReviewRow::Stage;

namespace {

// Exactly 1 takes the singular, so an empty count reads "0 photos".
QString count_of(std::size_t n, const char* one, const char* many) {
    return from_utf8(with_commas(n)) + QLatin1Char(' ') + QString::fromUtf8(n == 1 ? one : many);
}

QString wording(int correction) {
    return from_utf8(orientation_wording(correction));
}

// What the row's pill says; empty for rows that offer nothing to choose.
QString choice_text(const ReviewRow& row) {
    // The stage outranks the choice: a refused row still holds its choice, yet has to read "Not
    // turned".
    switch (row.stage) {
        case Stage::done:
            // Dereferencing turned_by relies on _poll(), which fills it in the same step that sets
            // the stage to done.
            return *row.turned_by == 0 ? QStringLiteral("✓  Marked as upright")
                                       : QStringLiteral("✓  Turned");
        case Stage::refused:
            return QStringLiteral("Not turned");
        case Stage::turning:
            return QStringLiteral("Turning…");
        case Stage::inactive:
            return {};
        case Stage::loading:
        case Stage::ready:
            break;
    }
    // Failed and unreadable entries get here while their picture is still loading; the empty text
    // keeps the pill from being drawn.
    if (row.entry.kind != ReviewEntry::Kind::unsure)
        return {};
    // No choice and a choice of 0 are different things: without a choice apply() passes the row
    // over, while 0 is sent along like a turn and ends as "Marked as upright".
    if (!row.choice)
        return QStringLiteral("Leave as it is");
    if (*row.choice == 0)
        return QStringLiteral("Already upright");
    if (*row.choice == row.entry.suggestion)
        return QStringLiteral("Turn as suggested");
    return QStringLiteral("Turn ") + wording(*row.choice);
}

// The correction by which the row's one picture is drawn: as it will stand after "Apply".
int shown_correction(const ReviewRow& row) {
    // The thumbnail is not made anew after a turn, so a done row goes on drawing the earlier
    // picture, rotated by what was applied. row.choice is already reset by then, hence turned_by.
    if (row.stage == Stage::done)
        return *row.turned_by;
    if (row.entry.kind != ReviewEntry::Kind::unsure || row.stage == Stage::inactive)
        return 0;
    // Without a choice the suggestion is previewed: with a suggestion of 90 the result is 90 when
    // nothing is chosen, 180 when 180 is chosen and 0 when the photo is marked as upright.
    return row.choice ? *row.choice : row.entry.suggestion;
}

QString second_line(const ReviewRow& row) {
    switch (row.entry.kind) {
        case ReviewEntry::Kind::unsure:
            return QStringLiteral("Confidence ") + from_utf8(row.entry.percent) +
                   QStringLiteral("%");
        case ReviewEntry::Kind::failed:
            return QStringLiteral("Could not be changed; the photo was left alone.");
        case ReviewEntry::Kind::unreadable:
            break;
    }
    return QStringLiteral("This line of the review list could not be read.");
}

QString suggestion_line(const ReviewRow& row) {
    if (row.entry.kind != ReviewEntry::Kind::unsure)
        return {};
    return QStringLiteral("Suggested: ") + wording(row.entry.suggestion);
}

// How many pictures a row draws: four (all orientations) or two (as it is now and as it will
// stand) for a photo that can still be chosen for, else one (as it is, or as it was turned).
int picture_count(const ReviewRow& row, bool all_four) {
    // Loading, turning and refused rows count as open too, so a row keeps its layout while its
    // thumbnail arrives or its photo is being turned.
    const bool open = row.entry.kind == ReviewEntry::Kind::unsure && row.stage != Stage::inactive &&
                      row.stage != Stage::done;
    if (!open)
        return 1;
    return all_four ? 4 : 2;
}

// Where a row's parts are drawn, in the view's coordinates: the pictures from the left, then
// the texts, with the choice pill below them, so that the texts have the whole width that the
// pictures leave (at 760 px and four pictures still the width of the longest fixed text).
struct RowGeometry {
    QRectF card;
    // The first box_count of these are set; the others stay null rectangles, which contain no
    // point.
    QRectF boxes[4];
    int box_count = 1;
    QRectF text;
    QRectF pill;
};

// Sizes in device-independent pixels. ROW_GAP applies above and below a card, so two neighbouring
// cards stand 8 apart.
constexpr int ROW_GAP = 4;
constexpr int CARD_PAD = 10;
constexpr int BOX_GAP = 8;
constexpr int PILL_WIDTH = 200;
constexpr int PILL_HEIGHT = 28;

// The one source of positions for painting, for mouse hits and for picture_rect() and pill_rect().
// A change made here moves the drawn parts and the clickable areas together; positions worked out
// elsewhere would let them drift apart.
RowGeometry row_geometry(const QRect& rect, int pictures) {
    RowGeometry g;
    g.card = QRectF(rect).adjusted(2, ROW_GAP, -2, -ROW_GAP);
    g.box_count = pictures;
    const qreal top = g.card.top() + CARD_PAD;
    qreal x = g.card.left() + CARD_PAD;
    for (int i = 0; i < g.box_count; ++i) {
        g.boxes[i] = QRectF(x, top, ReviewWindow::THUMB, ReviewWindow::THUMB);
        x += ReviewWindow::THUMB + BOX_GAP;
    }
    // x already stands BOX_GAP past the last picture, so the texts begin 16 px to the right of it.
    const qreal left = x + 8;
    // The floor of 40 keeps the width positive when the pictures fill a narrow card; the height
    // ends 4 px above the pill.
    g.text = QRectF(left, top, std::max<qreal>(g.card.right() - CARD_PAD - left, 40),
                    ReviewWindow::THUMB - PILL_HEIGHT - 4);
    // The pill's foot is level with the pictures' foot: top + THUMB - 28 + 28 = top + THUMB.
    g.pill = QRectF(left, top + ReviewWindow::THUMB - PILL_HEIGHT, PILL_WIDTH, PILL_HEIGHT);
    return g;
}

// Leaves its own pen, brush and font on the painter, as draw_picture() may too, so whatever is
// drawn next has to set what it needs.
void draw_disc(QPainter& p, const QPointF& centre, int number) {
    p.setPen(Qt::NoPen);
    p.setBrush(palette::brand_blue);
    p.drawEllipse(centre, 10, 10);
    p.setPen(palette::WHITE);
    p.setFont(palette::font(11, true));
    p.drawText(QRectF(centre.x() - 10, centre.y() - 10, 20, 20), Qt::AlignCenter,
               QString::number(number));
}

// Draws the thumbnail centred in `box`, turned clockwise by `correction` degrees; the image itself
// is not changed, so the same thumbnail serves all the orientations of a row.
void draw_picture(QPainter& p, const QRectF& box, const ReviewRow& row, int correction) {
    QPainterPath clip;
    clip.addRoundedRect(box, 8, 8);
    p.fillPath(clip, palette::badge_fill);
    // No image means either that it is still being made ("…") or that none came ("?").
    if (row.thumbnail.isNull()) {
        p.setPen(palette::body);
        p.setFont(palette::font(row.stage == Stage::loading ? 18 : 26, true));
        p.drawText(box, Qt::AlignCenter,
                   row.stage == Stage::loading ? QStringLiteral("…") : QStringLiteral("?"));
        return;
    }
    // Sizes without the pixel ratio: a thumbnail of 320 × 240 pixels made for a ratio of 2 counts
    // as 160 × 120 here. Taking the raw pixels would draw it at the wrong scale.
    const QSizeF size = row.thumbnail.deviceIndependentSize();
    // The fit has to use the sides as they stand after the turn: 160 × 120 turned by 90 needs room
    // for 120 × 160.
    const bool swap = swaps_axes(clockwise_turn(correction));
    const qreal w = swap ? size.height() : size.width();
    const qreal h = swap ? size.width() : size.height();
    // The 1.0 keeps a picture smaller than the box at its own size instead of blowing it up.
    const qreal f = std::min({box.width() / w, box.height() / h, 1.0});
    // Keeps the clip and the rotation from reaching the captions, frames and discs that are drawn
    // afterwards.
    p.save();
    // Set before the painter is moved and turned, so that the clip remains the upright rounded
    // box. The image is then drawn around the origin, which translate() has put at the box's
    // centre, and so turns about its own middle.
    p.setClipPath(clip);
    p.translate(box.center());
    p.rotate(correction);
    p.drawImage(
        QRectF(-size.width() * f / 2, -size.height() * f / 2, size.width() * f, size.height() * f),
        row.thumbnail);
    p.restore();
}

}  // namespace

// Presents the window's rows to the view without keeping a copy: whoever alters a row must call
// changed() for it, or the view goes on showing the old state.
class ReviewListModel : public QAbstractListModel {
  public:
    explicit ReviewListModel(ReviewWindow& window) : QAbstractListModel(&window), window_(window) {}

    int rowCount(const QModelIndex& parent) const override {
        // A flat list: a row has no children, so a valid parent gets 0.
        return parent.isValid() ? 0 : static_cast<int>(window_.rows().size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount({}))
            return {};
        const ReviewRow& row = window_.rows()[static_cast<std::size_t>(index.row())];
        // The delegate paints from the row itself, so this text is for screen readers and the
        // view's own text search. It carries both the suggestion and the note, where the painted
        // row has room for just one of the two.
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            QStringList parts{row.folder + (row.entry.kind == ReviewEntry::Kind::unreadable
                                                ? from_utf8(row.entry.line)
                                                : from_utf8(row.entry.name)),
                              second_line(row)};
            if (const QString suggestion = suggestion_line(row); !suggestion.isEmpty())
                parts << suggestion;
            if (!row.note.isEmpty())
                parts << row.note;
            if (const QString choice = choice_text(row); !choice.isEmpty())
                parts << choice;
            return parts.join(QStringLiteral(". "));
        }
        return {};
    }
    // `row` is an index into the window's rows; naming no roles tells the view that the whole row
    // may have changed.
    void changed(std::size_t row) {
        const QModelIndex at = index(static_cast<int>(row));
        emit dataChanged(at, at);
    }
    void changed_all() {
        // With no rows the last index would be -1, which is no valid index to announce.
        if (rowCount({}) > 0)
            emit dataChanged(index(0), index(rowCount({}) - 1));
    }

  private:
    ReviewWindow& window_;
};

namespace {

// Paints a whole row by hand, in the order card, pictures, texts, pill, so that later parts lie on
// top of earlier ones.
class ReviewDelegate : public QStyledItemDelegate {
  public:
    ReviewDelegate(ReviewWindow& window, QObject* parent)
        : QStyledItemDelegate(parent), window_(window) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        // The height is the same for all rows, THUMB + 28, which the view's uniform item sizes
        // depend on. It has to match the paddings row_geometry() takes off, or the card's foot
        // would no longer fit the pictures.
        return {600, ReviewWindow::THUMB + 2 * CARD_PAD + 2 * ROW_GAP};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const ReviewRow& row = window_.rows()[static_cast<std::size_t>(index.row())];
        QPainter& p = *painter;
        // The view uses the same painter for the following rows, so its state is put back at the
        // end.
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const RowGeometry g = row_geometry(option.rect, picture_count(row, window_.all_four()));

        const bool current =
            option.state & QStyle::State_HasFocus || (option.state & QStyle::State_Selected);
        // The thicker edge shows that the keys reach the list. It depends on the widget's focus,
        // which is why ReviewListView repaints when focus comes or goes.
        const bool focused = current && window_.list_view->hasFocus();
        p.setPen(QPen(current ? palette::brand_blue : palette::border, focused ? 2.0 : 1.0));
        p.setBrush(palette::WHITE);
        p.drawRoundedRect(g.card.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);

        const bool unsure = row.entry.kind == ReviewEntry::Kind::unsure;
        // A caption along a picture's foot.
        const auto caption = [&p](const QRectF& box, const QString& text) {
            const QRectF strip(box.left(), box.bottom() - 18, box.width(), 18);
            // White at 215 of 255, so that the picture still shows faintly through the strip.
            p.fillRect(strip, QColor(255, 255, 255, 215));
            p.setPen(palette::navy);
            p.setFont(palette::font(10, true));
            p.drawText(strip, Qt::AlignCenter, text);
        };
        const auto frame = [&p](const QRectF& box) {
            p.setPen(QPen(palette::brand_blue, 3.0));
            p.setBrush(Qt::NoBrush);
            // The 3 px line is centred 1.5 px outside the box, so its inner edge just meets the
            // picture and covers nothing of it.
            p.drawRoundedRect(box.adjusted(-1.5, -1.5, 1.5, 1.5), 9, 9);
        };
        if (g.box_count == 4) {
            for (int i = 0; i < 4; ++i) {
                // DRAWN ties a box's position to its correction. The keys 1 to 4 and the mouse
                // look the correction up by the same position, so the number on the disc is the
                // key to press.
                const int correction = ReviewWindow::DRAWN[i];
                draw_picture(p, g.boxes[i], row, correction);
                if (correction == row.entry.suggestion)
                    caption(g.boxes[i], QStringLiteral("Suggested"));
                // An empty choice equals no number, so no box is framed until something is chosen;
                // a choice of 0 does frame its box.
                if (row.choice == correction)
                    frame(g.boxes[i]);
                draw_disc(p, g.boxes[i].topLeft() + QPointF(12, 12), i + 1);
            }
        } else if (g.box_count == 2) {
            // The photo as it is now, and as "Apply" would leave it.
            draw_picture(p, g.boxes[0], row, 0);
            caption(g.boxes[0], QStringLiteral("As it is"));
            const int correction = shown_correction(row);
            draw_picture(p, g.boxes[1], row, correction);
            // With a suggestion of 90, a choice of 180 or 0 reads "Chosen"; a choice of 90, or
            // none at all, reads "Suggested".
            caption(g.boxes[1], correction == row.entry.suggestion ? QStringLiteral("Suggested")
                                                                   : QStringLiteral("Chosen"));
            // The frame marks what Apply will do: the photo as it is while there is no choice,
            // else the right-hand picture, even where the choice is 0 and both look alike.
            frame(g.boxes[row.choice ? 1 : 0]);
        } else {
            draw_picture(p, g.boxes[0], row, shown_correction(row));
        }

        // Name, what the run said, and why nothing can be done where that is so.
        QRectF text = g.text;
        // An unreadable entry is identified by its raw line from the list instead of a photo name.
        const QString name = row.folder + (row.entry.kind == ReviewEntry::Kind::unreadable
                                               ? from_utf8(row.entry.line)
                                               : from_utf8(row.entry.name));
        // Draws one line and moves the top of the shared `text` rectangle below it, so the order
        // of the calls is the order on the card.
        const auto line = [&](const QString& content, const QFont& font, const QColor& colour) {
            p.setFont(font);
            p.setPen(colour);
            const QFontMetrics fm(font);
            const QString shown =
                fm.elidedText(content, Qt::ElideRight, static_cast<int>(text.width()));
            // Counted at each painting, so a row that is painted twice adds its shortened lines
            // twice.
            if (shown != content)
                window_.count_shortened_text();
            p.drawText(text, Qt::AlignLeft | Qt::AlignTop, shown);
            text.setTop(text.top() + fm.height() + 4);
        };
        // Without a pill the texts may use the pictures' full height. The height is set before the
        // top is moved, as setTop() leaves the bottom edge where it is.
        const bool has_pill = !choice_text(row).isEmpty();
        if (!has_pill)
            text.setHeight(ReviewWindow::THUMB);
        text.setTop(text.top() + 2);
        line(name, palette::font(14, true), palette::navy);
        line(second_line(row), palette::font(12), palette::body);
        // Three lines above the pill: the reason why nothing was done, where there is one, in
        // place of the suggestion.
        if (!row.note.isEmpty())
            line(row.note, palette::font(12, true), palette::assurance);
        else if (unsure)
            line(suggestion_line(row), palette::font(12), palette::body);

        const QString choice = choice_text(row);
        if (!choice.isEmpty()) {
            // Blue stands for a turn that is still to come or under way. The stage is tested as
            // well because a refused row keeps its choice and must not look as if it were about to
            // be turned.
            const bool turn = row.choice && *row.choice != 0 &&
                              (row.stage == Stage::ready || row.stage == Stage::turning);
            // A done row has had its choice reset, so the stage has to speak for it here.
            const bool settled = row.stage == Stage::done || (row.choice && *row.choice == 0);
            QColor fill = palette::WHITE, edge = palette::field_border, ink = palette::body;
            if (turn) {
                fill = palette::brand_blue;
                edge = palette::brand_blue;
                ink = palette::WHITE;
            } else if (settled) {
                fill = palette::badge_fill;
                edge = palette::badge_fill;
                ink = palette::assurance;
            }
            p.setPen(QPen(edge, 1.0));
            p.setBrush(fill);
            p.drawRoundedRect(g.pill.adjusted(0.5, 0.5, -0.5, -0.5), PILL_HEIGHT / 2.0,
                              PILL_HEIGHT / 2.0);
            p.setPen(ink);
            p.setFont(palette::font(12, true));
            p.drawText(g.pill, Qt::AlignCenter, choice);
        }
        p.restore();
    }

  private:
    ReviewWindow& window_;
};

// The list, with the keys of the review: arrows move, Enter takes the suggestion, 1 to 4 pick an
// orientation as drawn, Space leaves the photo as it is, A shows all four orientations. A choice
// moves on to the next photo.
class ReviewListView : public QListView {
  public:
    ReviewListView(ReviewWindow& window, QWidget* parent) : QListView(parent), window_(window) {}

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        // -1 when the list has no current row, as when it is empty.
        const int row = currentIndex().row();
        // The outer optional tells whether the key made a choice at all, the inner one what was
        // chosen, with empty meaning "leave as it is". Space therefore assigns an empty
        // std::optional<int>; assigning std::nullopt would clear the outer one and the key would
        // do nothing.
        std::optional<std::optional<int>> choice;
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                if (row >= 0)
                    choice = std::optional<int>(
                        window_.rows()[static_cast<std::size_t>(row)].entry.suggestion);
                break;
            case Qt::Key_Space:
                choice = std::optional<int>();
                break;
            case Qt::Key_1:
            case Qt::Key_2:
            case Qt::Key_3:
            case Qt::Key_4:
                // The key codes of the digits follow one another: Key_3 - Key_1 = 2 picks
                // DRAWN[2]. This works in the two-picture view too, where no numbers are drawn.
                choice = std::optional<int>(ReviewWindow::DRAWN[event->key() - Qt::Key_1]);
                break;
            case Qt::Key_A:
                // Switches the view for all rows and needs no current row, so it returns before
                // the checks below.
                window_.set_all_four(!window_.all_four());
                event->accept();
                return;
            default:
                // Arrow keys and the like are the base class's work; a key that nobody accepts
                // goes on to the window, whose keyPressEvent() handles Escape.
                QListView::keyPressEvent(event);
                return;
        }
        // Accepted even if the row cannot be chosen for, so that a review key is not passed on to
        // the parent widgets.
        event->accept();
        if (row < 0 || !choice)
            return;
        if (!window_.rows()[static_cast<std::size_t>(row)].choosable())
            return;
        window_.choose(row, *choice);
        // On the last row the cursor stays where it is.
        if (row + 1 < model()->rowCount())
            setCurrentIndex(model()->index(row + 1, 0));
    }

    // A click on a picture chooses what it shows (in the two-picture view: the photo as it is,
    // or turned as suggested); a click on the pill turns the choice over between leaving the
    // photo as it is and turning it as suggested.
    void mousePressEvent(QMouseEvent* event) override {
        // The base class goes first, so that the clicked row is already the current one when its
        // choice changes.
        QListView::mousePressEvent(event);
        const QModelIndex at = indexAt(event->position().toPoint());
        if (!at.isValid() || event->button() != Qt::LeftButton)
            return;
        const ReviewRow& row = window_.rows()[static_cast<std::size_t>(at.row())];
        if (!row.choosable())
            return;
        // The same picture count and geometry as in paint(), so the tested areas are the ones on
        // screen.
        const int pictures = picture_count(row, window_.all_four());
        const RowGeometry g = row_geometry(visualRect(at), pictures);
        const QPointF where = event->position();
        if (g.pill.contains(where)) {
            // Whatever is chosen, a second orientation included, is taken back; with nothing
            // chosen the suggestion is taken. With a suggestion of 90 and a choice of 180, two
            // clicks lead to none and then to 90.
            window_.choose(at.row(), row.choice ? std::optional<int>()
                                                : std::optional<int>(row.entry.suggestion));
            return;
        }
        // The boxes lie BOX_GAP apart, so a click falls into one of them at most.
        for (int i = 0; i < g.box_count; ++i) {
            if (!g.boxes[i].contains(where))
                continue;
            // With two pictures, the right-hand one already shows the choice if there is one. A
            // click on it then changes nothing, so a chosen 180 is not overwritten by a suggested
            // 90.
            if (pictures == 4)
                window_.choose(at.row(), ReviewWindow::DRAWN[i]);
            else if (i == 0)
                window_.choose(at.row(), std::nullopt);
            else if (!row.choice)
                window_.choose(at.row(), row.entry.suggestion);
        }
    }

    // The current row's edge is thicker while the list has the focus, and that needs a repaint
    // here and in focusOutEvent().
    void focusInEvent(QFocusEvent* event) override {
        QListView::focusInEvent(event);
        viewport()->update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QListView::focusOutEvent(event);
        viewport()->update();
    }

  private:
    ReviewWindow& window_;
};

// Expects `rgb` to hold width × height × 3 bytes without gaps. QImage pads its lines to a multiple
// of 4 bytes (a width of 101 gives 303 bytes in the source and 304 in the image), so the lines are
// copied one by one.
QImage to_image(const Thumbnail& thumbnail, qreal ratio) {
    QImage image(thumbnail.width, thumbnail.height, QImage::Format_RGB888);
    const auto row_bytes = static_cast<std::size_t>(thumbnail.width) * 3;
    for (int y = 0; y < thumbnail.height; ++y) {
        std::copy_n(thumbnail.rgb.data() + row_bytes * static_cast<std::size_t>(y), row_bytes,
                    image.scanLine(y));
    }
    image.setDevicePixelRatio(ratio);
    return image;
}

// The review window opened last. QPointer turns null by itself when the window is deleted, which
// WA_DeleteOnClose does after closing.
QPointer<ReviewWindow> open_window;

}  // namespace

ReviewWindow::ReviewWindow(const fs::path& review_path, Dialogs& dialogs, WindowReports reports,
                           QWidget* parent)
    : ReviewWindow(std::vector<fs::path>{review_path}, dialogs, std::move(reports), parent) {}

// An empty list of paths is replaced by a single empty path, so that review_paths_ has at least
// one element, which common_folder() relies on.
ReviewWindow::ReviewWindow(std::vector<fs::path> review_paths, Dialogs& dialogs,
                           WindowReports reports, QWidget* parent)
    : QWidget(parent, Qt::Window),
      review_paths_(review_paths.empty() ? std::vector<fs::path>{fs::path()}
                                         : std::move(review_paths)),
      dialogs_(dialogs),
      reports_(std::move(reports)) {
    setWindowTitle(from_utf8(APP_NAME) + QStringLiteral(" — Review Photos"));
    // The window deletes itself once a close is accepted, so a plain pointer to it must not be
    // used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(760, 420);
    resize(900, 660);
    fill_page_background(this);

    auto* grid = bare_grid(this);
    grid->setColumnStretch(0, 1);
    place(grid, text_label(this, QStringLiteral("Review Photos"), 20, true, palette::navy), 0, 0,
          {20, 20, 18, 0}, Qt::AlignLeft | Qt::AlignVCenter);
    // Its text is set by set_all_four(), called at the end of the constructor.
    hint_label = text_label(this, QString(), 12, false, palette::body);
    hint_label->setWordWrap(true);
    // Across the window's width, wrapping only where the window is too narrow for it.
    hint_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    place(grid, hint_label, 1, 0, {20, 20, 0, 6});

    auto* view = new ReviewListView(*this, this);
    list_view = view;
    model_ = new ReviewListModel(*this);
    view->setModel(model_);
    view->setItemDelegate(new ReviewDelegate(*this, view));
    // True because ReviewDelegate::sizeHint() gives the same size for all rows; the view need not
    // measure thousands of them.
    view->setUniformItemSizes(true);
    view->setFrameShape(QFrame::NoFrame);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    // The rows are tall, so scrolling by whole rows would jump; a step of the wheel or arrow moves
    // by multiples of 24 px instead.
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->verticalScrollBar()->setSingleStep(24);
    QPalette list_palette = view->palette();
    list_palette.setColor(QPalette::Base, palette::page_background);
    view->setPalette(list_palette);
    place(grid, view, 2, 0, {18, 18, 0, 10});
    grid->setRowStretch(2, 1);

    auto* bar = new QWidget(this);
    auto* bar_grid = bare_grid(bar);
    bar_grid->setColumnStretch(0, 1);
    progress = new ProgressBar(bar, 8, 4, palette::brand_blue, palette::progress_track);
    // apply() shows it when there is something to measure.
    progress->hide();
    bar_grid->addWidget(progress, 0, 0);
    status_label = text_label(bar, QString(), 12, false, palette::body);
    status_label->setWordWrap(true);
    bar_grid->addWidget(status_label, 1, 0);
    const FlatButton::Look quiet{palette::transparent, palette::close_hover, palette::assurance, 8,
                                 palette::border};
    all_four_btn = new FlatButton(bar, QStringLiteral("All Four Orientations"), quiet,
                                  palette::font(palette::DEFAULT_FONT_SIZE));
    all_four_btn->setFixedSize(180, 30);
    connect(all_four_btn, &QPushButton::clicked, this, [this] { set_all_four(!all_four_); });
    place(bar_grid, all_four_btn, 0, 1, {12, 0, 0, 0}, Qt::AlignCenter, 2);
    apply_btn = new FlatButton(bar, QStringLiteral("Apply"),
                               {palette::brand_blue, palette::brand_blue_hover, palette::WHITE, 10},
                               palette::font(13, true));
    apply_btn->setFixedSize(130, 38);
    connect(apply_btn, &QPushButton::clicked, this, [this] { apply(); });
    place(bar_grid, apply_btn, 0, 2, {10, 0, 0, 0}, Qt::AlignCenter, 2);
    close_btn = new FlatButton(bar, QStringLiteral("Close"), quiet,
                               palette::font(palette::DEFAULT_FONT_SIZE));
    close_btn->setFixedSize(110, 30);
    connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
    place(bar_grid, close_btn, 0, 3, {10, 0, 0, 0}, Qt::AlignCenter, 2);
    place(grid, bar, 3, 0, {20, 20, 0, 16});

    // Ticks 25 times a second while work is going on. _poll() stops it when nothing is left to
    // wait for, and _load() and apply() start it.
    poll_timer_ = new QTimer(this);
    poll_timer_->setInterval(40);
    connect(poll_timer_, &QTimer::timeout, this, [this] { _poll(); });
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { _prefer_visible(); });

    // Comes after the widgets, the model and the timer, since it uses the model, the timer and the
    // status label.
    _load();
    set_all_four(false);
    if (!rows_.empty())
        view->setCurrentIndex(model_->index(0));
    // The review keys are handled by the list, so it takes the focus at once and no click is
    // needed first.
    view->setFocus();
}

// Names the keys that ReviewListView::keyPressEvent() handles, so the two must change together.
// The digits are mentioned just for four pictures, where their numbers are drawn.
QString ReviewWindow::hint_text() const {
    return all_four_ ? QStringLiteral(
                           "Click a picture or the choice to choose.     1–4: the "
                           "orientation as drawn     Enter: as suggested     Space: "
                           "leave as it is     A: fewer pictures")
                     : QStringLiteral(
                           "Click a picture or the choice to choose.     Enter: turn "
                           "as suggested     Space: leave as it is     A: all four "
                           "orientations");
}

// In the coordinates of the list's viewport, like the mouse positions. A row or picture that does
// not exist gives an empty rectangle.
QRect ReviewWindow::picture_rect(int row, int index) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size())
        return {};
    const RowGeometry g =
        row_geometry(list_view->visualRect(model_->index(row)),
                     picture_count(rows_[static_cast<std::size_t>(row)], all_four_));
    return index >= 0 && index < g.box_count ? g.boxes[index].toRect() : QRect();
}

QRect ReviewWindow::pill_rect(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size() ||
        choice_text(rows_[static_cast<std::size_t>(row)]).isEmpty())
        return {};
    return row_geometry(list_view->visualRect(model_->index(row)),
                        picture_count(rows_[static_cast<std::size_t>(row)], all_four_))
        .pill.toRect();
}

// A choice of 0 counts as well, since it too is waiting for Apply; done rows drop out because
// their choice has been reset.
std::size_t ReviewWindow::pending_choices() const {
    std::size_t pending = 0;
    for (const ReviewRow& row : rows_)
        pending += row.choosable() && row.choice ? 1 : 0;
    return pending;
}

void ReviewWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ReviewWindow::closeEvent(QCloseEvent* event) {
    // While "Apply" turns photos the window closes at once (the turning thread finishes the
    // photo in hand); choices not yet applied are asked about first.
    const std::size_t pending = applying() ? 0 : pending_choices();
    // asked_to_close_ stays set once a close has been accepted, so a further close event does not
    // ask the same question again.
    if (pending > 0 && !asked_to_close_) {
        const QString text =
            (pending == 1
                 ? QStringLiteral("1 photo has a choice")
                 : from_utf8(with_commas(pending)) + QStringLiteral(" photos have a choice")) +
            QStringLiteral(
                " that is not applied yet. Closing the window leaves them as they "
                "are, and they stay on the review list.\n\nClose without applying?");
        // Ignoring the event keeps the window open with its choices, and WA_DeleteOnClose does not
        // take effect.
        if (!dialogs_.ask_yes_no(this, QStringLiteral("Close without applying?"), text)) {
            event->ignore();
            return;
        }
    }
    asked_to_close_ = true;
    QWidget::closeEvent(event);
}

// Defined here, where the job types that the window holds by pointer are complete.
ReviewWindow::~ReviewWindow() = default;

namespace {

// The folder that holds every one of `folders` (lexically).
fs::path common_folder(const std::vector<fs::path>& folders) {
    // Needs at least one folder. The comparison goes by path components, not letters: /p/ab/x and
    // /p/ac share /p, not /p/a. With a single folder the result is that folder.
    fs::path common = folders.front();
    for (const fs::path& folder : folders) {
        fs::path shared;
        auto a = common.begin();
        auto b = folder.begin();
        for (; a != common.end() && b != folder.end() && *a == *b; ++a, ++b)
            shared /= *a;
        common = shared;
    }
    return common;
}

}  // namespace

void ReviewWindow::_load() {
    QString trouble;
    std::vector<fs::path> folders;
    // A list lies in the folder of the photos it names, so its parent path is where they are
    // looked up.
    for (const fs::path& list : review_paths_)
        folders.push_back(list.parent_path());
    const fs::path common = common_folder(folders);
    std::vector<fs::path> wanted;
    std::vector<std::optional<std::int64_t>> list_times;
    // Kept for each list, in the order of review_paths_, because apply() passes a list on together
    // with its entries.
    entries_.assign(review_paths_.size(), {});
    for (std::size_t l = 0; l < review_paths_.size(); ++l) {
        const fs::path& list = review_paths_[l];
        // Several lists: each row names its folder, and a trouble names its list.
        const bool many = review_paths_.size() > 1;
        const QString which =
            many ? QStringLiteral(" (") + to_qstring(list) + QLatin1Char(')') : QString();
        // A failure is caught for each list on its own, so the other lists still load; the failed
        // one adds no rows. A later failure replaces the message of an earlier one.
        try {
            entries_[l] = read_review_list(list);
        } catch (const std::exception& e) {
            trouble = QStringLiteral("The review list could not be read") + which +
                      QStringLiteral(": ") + from_utf8(valid_utf8(e.what()));
        }
        std::map<std::string, fs::path> photos;
        // If the folder cannot be read the map stays empty, and the list's rows come up inactive.
        try {
            photos = photos_by_listed_name(folders[l]);
        } catch (const std::exception& e) {
            trouble = QStringLiteral("The folder could not be read") + which +
                      QStringLiteral(": ") + from_utf8(valid_utf8(e.what()));
        }
        QString folder;
        if (many) {
            // With lists in /p/a and /p/b/c the common folder is /p and the rows begin with "a/"
            // and "b/c/"; the empty component adds the closing separator. A list in the common
            // folder itself gives "." and gets no prefix.
            const fs::path relative = folders[l].lexically_relative(common);
            if (!relative.empty() && relative != ".")
                folder = from_utf8(display_text(relative / ""));
        }
        std::optional<std::int64_t> list_time;
        if (const auto identity = platform::file_identity(list))
            list_time = identity->modified;
        for (const ReviewEntry& entry : entries_[l]) {
            ReviewRow row;
            row.entry = entry;
            row.list = l;
            row.folder = folder;
            if (entry.kind != ReviewEntry::Kind::unreadable) {
                if (const auto found = photos.find(entry.name); found != photos.end())
                    row.photo = found->second;
            }
            if (row.photo.empty()) {
                row.stage = Stage::inactive;
                if (entry.kind != ReviewEntry::Kind::unreadable)
                    row.note = QStringLiteral("The photo is not in the folder any more.");
            }
            // These three grow in step, so that an index means the same photo in each. A row
            // without a photo must add its empty path too, or the later thumbnails would land on
            // the wrong rows.
            wanted.push_back(row.photo);
            list_times.push_back(list_time);
            rows_.push_back(std::move(row));
        }
    }
    model_->changed_all();
    // The processors the process may use (its affinity mask), as for a run, at most four: each
    // thumbnail in the making holds its decoded picture, a gigabyte for a large scan.
    const int threads = static_cast<int>(std::clamp(platform::usable_processors(), 1u, 4u));
    // Sharp up to 200 %; beyond, 2,000 thumbnails would cost more memory than they are worth.
    thumb_ratio_ = std::clamp(devicePixelRatioF(), 1.0, 2.0);
    // The edge is asked for in real pixels and rounded up, so that it does not fall short of the
    // box; to_image() later gives the image the same ratio.
    thumbnails_ = std::make_unique<ThumbnailMaker>(
        std::move(wanted), static_cast<int>(std::ceil(THUMB * thumb_ratio_)), std::move(list_times),
        threads);
    poll_timer_->start();
    // A trouble takes the place of the count until the next choice has _update_status() write the
    // line again.
    if (!trouble.isEmpty())
        status_label->setText(trouble);
    else
        _update_status();
}

// Runs on the GUI thread, so it may touch rows and widgets freely; the jobs' results reach the
// rows through here.
void ReviewWindow::_poll() {
    if (thumbnails_) {
        for (ThumbnailResult& result : thumbnails_->take_results()) {
            ReviewRow& row = rows_[result.index];
            if (!result.thumbnail.rgb.empty())
                row.thumbnail = to_image(result.thumbnail, thumb_ratio_);
            // The file's identity as found when the thumbnail was made. apply() sends it with the
            // turn and passes over rows that have none.
            row.seen = result.identity;
            const bool unsure = row.entry.kind == ReviewEntry::Kind::unsure;
            // Just an unsure entry with a picture becomes ready: a failed entry may show its
            // photo, but there is nothing to choose for it.
            if (result.state == ThumbnailResult::State::shown && unsure) {
                row.stage = Stage::ready;
            } else {
                row.stage = Stage::inactive;
                // Without a reason a note set earlier stays, such as the one from _load() about a
                // missing photo.
                if (!result.reason.empty())
                    row.note = from_utf8(result.reason);
            }
            model_->changed(result.index);
        }
    }
    if (apply_) {
        ReviewApply::Progress progress_now = apply_->poll();
        for (const ReviewOutcome& outcome : progress_now.outcomes) {
            ReviewRow& row = rows_[outcome.index];
            // The count and turned_by are both taken from row.choice, so the choice may be reset
            // only after them.
            if (outcome.done) {
                (row.choice && *row.choice != 0 ? turned_now_ : upright_now_) += 1;
                row.stage = Stage::done;
                row.turned_by = row.choice;
                row.choice.reset();
                row.note.clear();
            } else {
                // The choice is kept; the pill reads "Not turned" and the reason takes the
                // suggestion's place on the card.
                ++refused_now_;
                row.stage = Stage::refused;
                row.note = from_utf8(outcome.reason);
            }
            model_->changed(outcome.index);
        }
        progress->set(apply_total_ ? static_cast<double>(progress_now.finished) /
                                         static_cast<double>(apply_total_)
                                   : 1.0);
        if (progress_now.over) {
            // The job is released first because choose() and apply() refuse to act while it
            // exists. progress_now is a value of its own, so the failure text is still there for
            // the next call.
            apply_.reset();
            _apply_finished(progress_now.list_failure);
        } else {
            // finished + 1 is the photo in hand; the cap keeps the line at "10 of 10" when all ten
            // are finished but the job is not yet over.
            status_label->setText(
                QStringLiteral("Turning photo ") +
                from_utf8(with_commas(std::min(progress_now.finished + 1, apply_total_))) +
                QStringLiteral(" of ") + from_utf8(with_commas(apply_total_)) +
                QStringLiteral("…"));
        }
    }
    // Thumbnails may still be coming after an Apply has ended, and the other way round, so both
    // must be over.
    if (!apply_ && (!thumbnails_ || thumbnails_->done()))
        poll_timer_->stop();
}

// Asks for thumbnails from the topmost visible row on. The point 4 px inside the corner also hits
// a row that is partly scrolled out; in an empty list it hits none.
void ReviewWindow::_prefer_visible() {
    const QModelIndex first = list_view->indexAt(QPoint(4, 4));
    if (thumbnails_ && first.isValid())
        thumbnails_->prefer_from(static_cast<std::size_t>(first.row()));
}

// Keys and mouse both end up here. Nothing changes while a job exists, since it was given its
// choices when it started; std::nullopt takes a choice back.
void ReviewWindow::choose(int index, std::optional<int> correction) {
    if (index < 0 || static_cast<std::size_t>(index) >= rows_.size() || apply_)
        return;
    ReviewRow& row = rows_[static_cast<std::size_t>(index)];
    if (!row.choosable())
        return;
    row.choice = correction;
    model_->changed(static_cast<std::size_t>(index));
    _update_status();
}

void ReviewWindow::set_all_four(bool on) {
    all_four_ = on;
    // The button names the view that a click leads to, not the one on show.
    all_four_btn->setText(on ? QStringLiteral("Now and Suggested")
                             : QStringLiteral("All Four Orientations"));
    hint_label->setText(hint_text());
    // The row height does not depend on the number of pictures, so a repaint is enough and the
    // scroll position holds.
    list_view->viewport()->update();
}

bool ReviewWindow::thumbnails_done() const {
    return !thumbnails_ || thumbnails_->done();
}

QString ReviewWindow::status_text() const {
    return status_label->text();
}

// The first number counts all rows, including done and inactive ones: 1,200 rows with 3 choices
// read "1,200 photos listed for review. 3 chosen." This also replaces the summary of the last
// Apply.
void ReviewWindow::_update_status() {
    std::size_t chosen = 0;
    for (const ReviewRow& row : rows_)
        chosen += row.choosable() && row.choice ? 1 : 0;
    QString text =
        count_of(rows_.size(), "photo", "photos") + QStringLiteral(" listed for review. ");
    if (rows_.empty())
        text = QStringLiteral("No photos are listed for review.");
    else if (chosen == 0)
        text += QStringLiteral("Choose what to do with each, then press Apply.");
    else
        text += from_utf8(with_commas(chosen)) + QStringLiteral(" chosen.");
    status_label->setText(text);
}

// Returns true if a job was started, false if one is running or nothing is chosen.
bool ReviewWindow::apply() {
    if (apply_)
        return false;
    std::vector<ReviewTurn> turns;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        ReviewRow& row = rows_[i];
        // `seen` and `choice` are dereferenced below, so a row lacking either is passed over and
        // keeps its stage.
        if (!row.choosable() || !row.choice || !row.seen)
            continue;
        // The row's index goes along so that _poll() can match an outcome to its row; the line and
        // the list's number tell which entry the turn belongs to.
        turns.push_back({i, row.photo, *row.seen, *row.choice, row.entry.line, row.list});
        row.stage = Stage::turning;
        model_->changed(i);
    }
    if (turns.empty()) {
        status_label->setText(QStringLiteral(
            "Nothing is chosen yet: press Enter to turn a photo as suggested, or 1–4 to pick an "
            "orientation."));
        return false;
    }
    // Must be read before `turns` is moved into the job below.
    apply_total_ = turns.size();
    turned_now_ = upright_now_ = refused_now_ = 0;
    std::vector<ReviewApply::List> lists;
    for (std::size_t l = 0; l < review_paths_.size(); ++l)
        lists.push_back({review_paths_[l], entries_[l]});
    // Read and computed ahead on as many threads as the processors the process may use, as in
    // a run; the photos change one at a time, in order.
    apply_ = std::make_unique<ReviewApply>(std::move(lists), std::move(turns),
                                           platform::usable_processors());
    apply_btn->setEnabled(false);
    apply_btn->setText(QStringLiteral("Turning…"));
    progress->set(0);
    progress->show();
    // Needed because _poll() stops the timer once the thumbnails are done.
    poll_timer_->start();
    return true;
}

void ReviewWindow::_apply_finished(const std::string& list_failure) {
    // What this Apply did, and what the list holds now.
    const std::size_t turned = turned_now_, upright = upright_now_, refused = refused_now_;
    // Everything not done counts as left, whether refused, inactive or without a choice: of 10
    // rows with 4 done and 1 refused, 6 are left.
    std::size_t left = 0;
    for (const ReviewRow& row : rows_)
        left += row.stage == Stage::done ? 0 : 1;
    QString text = count_of(turned, "photo", "photos") + QStringLiteral(" turned. ");
    if (upright > 0)
        text += from_utf8(with_commas(upright)) + QStringLiteral(" marked as upright. ");
    if (refused > 0)
        text += from_utf8(with_commas(refused)) + QStringLiteral(" could not be turned. ");
    text += from_utf8(with_commas(left)) + QStringLiteral(" left for review.");
    if (!list_failure.empty())
        text += QStringLiteral(" The review list could not be updated: ") + from_utf8(list_failure);
    status_label->setText(text);
    // The same sentence goes to this window, the details log and the main window's status line, so
    // it is still to be read after this window is closed.
    reports_.detail(QStringLiteral("Review: ") + text);
    reports_.status(QStringLiteral("Review applied: ") + text);
    apply_btn->setText(QStringLiteral("Apply"));
    apply_btn->setEnabled(true);
}

ReviewWindow* open_review_window(QWidget* owner, const fs::path& review_path, Dialogs& dialogs,
                                 WindowReports reports) {
    return open_review_window(owner, std::vector<fs::path>{review_path}, dialogs,
                              std::move(reports));
}

// Returns the window to use, or null when there is no list. The caller does not own it: it belongs
// to `owner` and deletes itself on closing.
ReviewWindow* open_review_window(QWidget* owner, const std::vector<fs::path>& review_paths,
                                 Dialogs& dialogs, WindowReports reports) {
    if (review_paths.empty())
        return nullptr;
    if (ReviewWindow* open = open_window.data(); open != nullptr) {
        // The same lists in the same order: the open window is brought to the front with its
        // choices intact, and `reports` goes unused.
        if (open->review_paths() == review_paths) {
            if (open->isMinimized())
                open->showNormal();
            open->raise();
            open->activateWindow();
            return open;
        }
        open->close();
    }
    auto* window = new ReviewWindow(review_paths, dialogs, std::move(reports), owner);
    open_window = window;
    window->show();
    window->activateWindow();
    return window;
}

// Null when no review window is open.
ReviewWindow* review_window() {
    return open_window.data();
}

}  // namespace tiltora
