// The main window's construction: its widgets, their places and their bindings.
#include "ui/app.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QWindow>
#include <algorithm>

#include "engine/constants.h"
#include "engine/model/paths.h"
#include "run/caution.h"
#include "ui/accessibility.h"
#include "ui/badge.h"
#include "ui/check_box.h"
#include "ui/dialogs.h"
#include "ui/elided_label.h"
#include "ui/filled_label.h"
#include "ui/finished_dialog.h"
#include "ui/flat_button.h"
#include "ui/layout.h"
#include "ui/link_label.h"
#include "ui/palette.h"
#include "ui/progress_bar.h"
#include "ui/qt_path.h"
#include "ui/rounded_frame.h"
#include "ui/run_controller.h"
#include "ui/segmented_button.h"
#include "ui/site.h"
#include "ui/text_variable.h"

namespace tiltora {

namespace {

// These are sizes of the window's content in logical pixels, without the frame. Height has little
// play, 695 to 720, and width runs from 880 to 1040. fit_into() starts from the minimum and
// maximum each time, so they must stay the designed values even when a small screen forces less.
constexpr QSize REQUESTED_SIZE{920, 725};
constexpr QSize MINIMUM_SIZE{880, 695};
constexpr QSize MAXIMUM_SIZE{1040, 720};
constexpr QSize BRAND_MARK_SIZE{84, 60};

const QString DETAILS_PLACEHOLDER =
    QStringLiteral("Details will appear here while the app is working.");

}  // namespace

// The order matters. The text variables come first because threshold() reads caution_var_ and
// _build() connects its widgets to all three. _wire_run() and _name_for_screen_readers() come last
// because the widgets they work on are created by _build(); before it those pointers are null.
App::App(Dialogs& dialogs, Setup setup) : dialogs_(dialogs), setup_(std::move(setup)) {
    install_accessibility();
    setWindowTitle(from_utf8(APP_NAME));
    setMinimumSize(MINIMUM_SIZE);
    setMaximumSize(MAXIMUM_SIZE);
    resize(REQUESTED_SIZE);  // bounded by the maximum: opens 720 high

    QPalette background = palette();
    background.setColor(QPalette::Window, palette::WHITE);
    setPalette(background);
    setAutoFillBackground(true);

    source_var_ = new TextVariable(this);
    // Holding the default label from the start lets the threshold() call two lines down find a
    // level, and gives _caution_card() its opening selection.
    caution_var_ = new TextVariable(this, from_utf8(DEFAULT_CAUTION));
    status_var_ = new TextVariable(this);
    // The controller takes the threshold as a number, not the variable, so the connection below
    // has to pass on each later change of the caution level.
    controller_ = new RunController(this, setup_.run, threshold());
    connect(caution_var_, &TextVariable::changed, this,
            [this] { controller_->set_threshold(threshold()); });

    // The icon is decoration: a missing or unreadable file leaves the toolkit's own.
    const auto icon_file =
        setup_.icon_file.empty() ? resource_path("brennick_icon.ico") : setup_.icon_file;
    // (A QIcon made from a missing file is not null: only its sizes tell.)
    if (const QIcon icon(to_qstring(icon_file)); !icon.availableSizes().isEmpty()) {
        setWindowIcon(icon);
    }

    _build();

    // The log has this window as parent but is in no layout. The explicit hide() matters: a child
    // that was not hidden by hand would appear in the window's corner as soon as the window is
    // shown.
    details_ = new QPlainTextEdit(this);
    details_->hide();
    // This is real content, not the widget's own placeholder feature, so reading the log's text
    // returns this sentence until something replaces it.
    details_->setPlainText(DETAILS_PLACEHOLDER);
    details_->setReadOnly(true);

    setAcceptDrops(true);
    _wire_run();
    _name_for_screen_readers();
}

// Runs once, after _build(). The static names are set directly, while the status text changes
// during the window's life and so is followed through status_var_.
void App::_name_for_screen_readers() {
    folder_entry_->setAccessibleName(QStringLiteral("Photo folder"));
    caution_->setAccessibleName(QStringLiteral("Caution level"));
    progress_->setAccessibleName(QStringLiteral("Progress"));
    connect(status_var_, &TextVariable::changed, progress_,
            [this](const QString& text) { progress_->setAccessibleDescription(text); });
    // The label may show a text shortened in its middle; taking the name from the variable gives
    // the whole text.
    connect(status_var_, &TextVariable::changed, status_label_,
            [this](const QString& text) { status_label_->setAccessibleName(text); });
    // Alt and a letter: the buttons' underlined letters, and the two fields' first letters.
    choose_btn_->set_mnemonic(QLatin1Char('C'));
    run_btn_->set_mnemonic(QLatin1Char('S'));
    about_btn_->set_mnemonic(QLatin1Char('A'));
    details_btn_->set_mnemonic(QLatin1Char('D'));
    undo_last_btn_->set_mnemonic(QLatin1Char('U'));
    // Makes a window-wide shortcut that moves the focus to `target`, and names the keys in its
    // tooltip, such as "Photo folder (Alt+F)". The letters F and L must stay distinct from the
    // buttons' C, S, A, D and U: Qt activates neither of two shortcuts that share the same keys.
    const auto focus_on = [this](QKeyCombination keys, QWidget* target, const QString& what) {
        auto* shortcut = new QShortcut(QKeySequence(keys), this);
        connect(shortcut, &QShortcut::activated, target,
                [target] { target->setFocus(Qt::ShortcutFocusReason); });
        target->setToolTip(what + QStringLiteral(" (") +
                           QKeySequence(keys).toString(QKeySequence::NativeText) +
                           QLatin1Char(')'));
    };
    focus_on(QKeyCombination(Qt::AltModifier, Qt::Key_F), folder_entry_,
             QStringLiteral("Photo folder"));
    focus_on(QKeyCombination(Qt::AltModifier, Qt::Key_L), caution_,
             QStringLiteral("Caution level"));
}

// Example: an area of 1280 x 680 with a frame of 16 x 39 leaves room for 1264 x 641. The minimum
// becomes 880 x 641, the maximum 1040 x 641, and a window of 920 x 720 shrinks to 920 x 641.
void App::fit_into(const QRect& available) {
    QSize frame;
    if (const QWindow* handle = windowHandle()) {
        const QMargins m = handle->frameMargins();
        frame = {m.left() + m.right(), m.top() + m.bottom()};
    }
    // An area smaller than the frame would give a negative size; one pixel each way is the floor,
    // so the limits below stay valid.
    const QSize room = (available.size() - frame).expandedTo({1, 1});
    // Both limits are worked out from the constants and not from the current limits, so a window
    // that was squeezed on a small screen gets its designed range back on a larger one.
    const QSize minimum = MINIMUM_SIZE.boundedTo(room);
    const QSize maximum = MAXIMUM_SIZE.boundedTo(room);
    setMinimumSize(minimum);
    setMaximumSize(maximum);
    // The current size is kept where the limits allow it. A window squeezed to 641 high grows back
    // to the minimum of 695 on a larger screen, not to the 720 it had before.
    resize(size().boundedTo(maximum).expandedTo(minimum));
    // Read after the resize, so a window that fits by shrinking alone is not moved. Before the
    // window is visible its place is left alone.
    if (!available.contains(frameGeometry()) && isVisible()) {
        // Keeps as much of the window in place as the room allows.
        const QRect frame_now = frameGeometry();
        // QRect::right() is the last pixel inside, hence the + 1: in an area from 0 to 1279 a
        // frame 936 wide may start at 344 at most. The std::max keeps the upper bound from falling
        // below the lower one, which std::clamp does not allow; a frame wider than the area is
        // then put at its left edge.
        const int x =
            std::clamp(frame_now.left(), available.left(),
                       std::max(available.left(), available.right() - frame_now.width() + 1));
        const int y =
            std::clamp(frame_now.top(), available.top(),
                       std::max(available.top(), available.bottom() - frame_now.height() + 1));
        // For a window, move() places the frame's corner, which matches the frame geometry that x
        // and y were computed from.
        move(x, y);
    }
}

// The native window handle, and with it the screen signal, is needed here, so the wiring waits for
// the first show instead of happening in the constructor. Later shows only fit again.
void App::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QWindow* handle = windowHandle();
    if (handle == nullptr)
        return;
    // Asks for the screen at the time of the call, so one function serves for showing, for a
    // change of screen and for a change of the screen's area.
    const auto fit_screen = [this] {
        if (const QScreen* now = screen())
            fit_into(now->availableGeometry());
    };
    // Without this flag each further show would add another connection to screenChanged, and one
    // change would fit the window several times.
    if (!fitting_wired_) {
        fitting_wired_ = true;
        // Drops the connection to the previous screen first, so that changes there no longer reach
        // this window. On the first call there is nothing to drop, and disconnect() simply returns
        // false. fit_screen is captured by value because this function outlives showEvent() inside
        // the connection.
        const auto follow = [this, fit_screen](QScreen* now) {
            disconnect(screen_connection_);
            if (now != nullptr)
                screen_connection_ =
                    connect(now, &QScreen::availableGeometryChanged, this, fit_screen);
            fit_screen();
        };
        connect(handle, &QWindow::screenChanged, this, follow);
        // screenChanged reports later changes only, so the screen the window opens on is taken up
        // by hand.
        follow(handle->screen());
    } else {
        fit_screen();
    }
}

// Both deletions are done here while the members still exist; left to QWidget's destructor, child
// objects would go only after App's own members had been destroyed.
App::~App() {
    // First, so that a run still going reaches nothing of this window from here on.
    delete controller_;
    // The QPointer is null when the details window is already gone, and deleting null does
    // nothing.
    delete _details_window.data();
}

RunObserver& App::observer() {
    return controller_->observer();
}

bool App::running() const {
    return controller_->running();
}

// The close is accepted without asking, also while a run is going. The window is not deleted here:
// closed() tells whoever listens, and the run is cut off from the window in the destructor.
void App::closeEvent(QCloseEvent* event) {
    // The details window goes with the main window; the program ends.
    if (_details_window)
        _details_window->close();
    event->accept();
    emit closed();
}

RoundedFrame* App::_card(QWidget* parent) {
    return new RoundedFrame(parent, palette::WHITE, 18, palette::border);
}

FilledLabel* App::step_circle(QWidget* parent, int num) {
    return new FilledLabel(parent, QString::number(num), {29, 29}, 15, palette::brand_blue,
                           palette::WHITE, palette::font(14, true));
}

// The shell's grid has one column: header, steps, folder card, caution card, Start button,
// progress bar, status line and footer in rows 0 to 7, and an empty row 8. Qt's Tab order follows
// the order in which widgets are created, so moving a call here also moves its controls in that
// order.
void App::_build() {
    auto* outer = bare_grid(this);
    // The shell scrolls only where the screen is smaller than the window's minimum size
    // (fit_into); elsewhere the window is large enough and no scroll bar shows.
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The shell is stretched to the visible area but not squeezed below its minimum size; scroll
    // bars come in when that minimum no longer fits.
    scroll_->setWidgetResizable(true);
    // Not a Tab stop of its own; it brings the control that Tab reaches into view.
    scroll_->setFocusPolicy(Qt::NoFocus);
    auto* shell = new RoundedFrame(scroll_, palette::page_background, 0);
    scroll_->setWidget(shell);
    QPalette scroll_background = scroll_->palette();
    scroll_background.setColor(QPalette::Window, palette::page_background);
    scroll_->setPalette(scroll_background);
    outer->addWidget(scroll_, 0, 0);

    auto* grid = bare_grid(shell);
    shell_grid_ = grid;
    grid->setColumnStretch(0, 1);
    // The four numbers of a pad are left, right, top and bottom, unlike Qt's own margins, which
    // run left, top, right, bottom.
    place(grid, _header(shell), 0, 0, {30, 30, 7, 2});
    place(grid, _steps(shell), 1, 0, {128, 128, 3, 4});
    place(grid, _folder_card(shell), 2, 0, {42, 42, 4, 4});
    place(grid, _caution_card(shell), 3, 0, {42, 42, 4, 4});

    run_btn_ = new FlatButton(shell, {},
                              {palette::brand_blue, palette::brand_blue_hover, palette::WHITE, 13},
                              palette::font(18, true));
    // The height is fixed and the width follows the window: with 178 kept free on either side, a
    // width of 920 leaves 564. The progress bar below uses the same 178, so that their edges line
    // up.
    run_btn_->setFixedHeight(48);
    run_btn_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The button is created without a text; this call gives it its first face, so it must come
    // after the button exists.
    show_ready_face();
    // Clicks go through _on_run_btn() and not straight to start(), because the same button also
    // asks to stop while a run is going.
    connect(run_btn_, &QPushButton::clicked, this, [this] { _on_run_btn(); });
    place(grid, run_btn_, 4, 0, {178, 178, 7, 3});

    progress_ = new ProgressBar(shell, 8, 4, palette::brand_blue, palette::progress_track);
    progress_->set(0.0);
    place(grid, progress_, 5, 0, {178, 178, 0, 1});

    // A status longer than the window is shortened in its middle, within the cards' width, and
    // shown whole as its tooltip.
    // The label spans the cards' width and centres its text, so that what fits of a text depends
    // on the window's width alone.
    // "Undo Last Run…" stands at its right end while the last run can be given back.
    auto* status_line = new QWidget(shell);
    auto* status_layout = new QHBoxLayout(status_line);
    status_layout->setContentsMargins(0, 0, 0, 0);
    status_layout->setSpacing(8);
    status_label_ = new ElidedLabel(status_line);
    style_label(status_label_, 12, false, palette::body);
    status_label_->setAlignment(Qt::AlignCenter);
    connect(status_var_, &TextVariable::changed, status_label_, &ElidedLabel::set_full_text);
    status_layout->addWidget(status_label_, 1);
    undo_last_btn_ = new FlatButton(
        status_line, QStringLiteral("Undo Last Run…"),
        {palette::transparent, palette::close_hover, palette::assurance, 7, palette::border},
        palette::font(11, true));
    // The width is taken from the size hint, so it follows the text and font given above; both
    // must be set before this line.
    undo_last_btn_->setFixedSize(undo_last_btn_->sizeHint().width() + 4, 24);
    // Hidden by itself as well as with its row: when the row is shown later, the button stays
    // hidden until it is shown in its own right.
    undo_last_btn_->hide();
    connect(undo_last_btn_, &QPushButton::clicked, this, [this] { show_last_undo(); });
    status_layout->addWidget(undo_last_btn_, 0, Qt::AlignVCenter);
    // What place() returns is kept, so that the row can be shown and hidden as a whole. Hidden, it
    // takes no height in the layout.
    status_row_ = place(grid, status_line, 6, 0, {42, 42, 0, 1});
    status_row_->hide();

    // The credit link's text keeps its place 46 from the edge: the link begins a little before
    // it, with room for its focus ring.
    place(grid, _footer(shell), 7, 0, {46 - LinkLabel::RING_ROOM, 46, 10, 10});
    // Height beyond the content stays empty below the footer.
    grid->setRowStretch(8, 1);
}

// Rows are counted as they are filled: with the brand mark the four text lines take rows 1 to 4,
// without it rows 0 to 3, with no gap left at the top.
QWidget* App::_header(QWidget* parent) {
    auto* header = new QWidget(parent);
    auto* grid = bare_grid(header);
    grid->setColumnStretch(0, 1);
    int row = 0;

    const auto mark_file =
        setup_.mark_file.empty() ? resource_path("brennick_mark.png") : setup_.mark_file;
    // The brand mark is decoration: without a readable image its row is left out.
    if (const QPixmap mark(to_qstring(mark_file)); !mark.isNull()) {
        brand_mark_ = new QLabel(header);
        brand_mark_->setPixmap(mark);
        // The image is stretched to the fixed 84 x 60 whatever its own size, so an image of other
        // proportions would appear distorted.
        brand_mark_->setScaledContents(true);
        brand_mark_->setFixedSize(BRAND_MARK_SIZE);
        place(grid, brand_mark_, row++, 0, {0, 0, 0, 1}, Qt::AlignCenter);
    }
    struct Line {
        QString text;
        int size;
        bool bold;
        QColor colour;
        int below;
    };
    const Line lines[] = {
        {from_utf8(APP_NAME), 27, true, palette::navy, 2},
        {QStringLiteral("Automatic photo rotation for your entire folder of photos"), 14, false,
         palette::body, 5},
        {QStringLiteral("Powered by Brennick"), 11, true, palette::credit, 4},
        {QStringLiteral("✓  Photos are rotated safely with no quality loss. Uncertain photos are "
                        "left unchanged for you to review."),
         12, true, palette::assurance, 0},
    };
    for (const auto& line : lines) {
        place(grid, text_label(header, line.text, line.size, line.bold, line.colour), row++, 0,
              {0, 0, 0, line.below}, Qt::AlignCenter);
    }
    return header;
}

QWidget* App::_steps(QWidget* parent) {
    auto* strip = new RoundedFrame(parent, palette::WHITE, 16, palette::border);
    steps_strip_ = strip;
    auto step = [strip](const QString& text) {
        return text_label(strip, text, 14, true, palette::navy);
    };
    auto arrow = [strip] {
        return text_label(strip, QStringLiteral("→"), 21, false, palette::arrow);
    };
    // Cells 1, 3 and 5 share the spare width equally, the others keep their natural width. A
    // grid's column stretch would make the stretched columns' whole widths proportional instead,
    // so each share is a stretchable gap of no natural width beside the cell's content: two
    // gaps of weight 1 on either side of circle 2, one of weight 2 after "Choose folder" and
    // one before the second arrow.
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Adds one element with its own padding. The layout's spacing is 0, so the gaps come from
    // these pads and the stretches alone. The stretches' weights 2, 1, 1 and 2 add up to 6: of 60
    // spare pixels they get 20, 10, 10 and 20.
    auto cell = [&](QWidget* element, Pad pad, Qt::Alignment alignment) {
        row->addWidget(padded(strip, element, pad, alignment));
    };
    cell(step_circle(strip, 1), {18, 8, 6, 6}, Qt::AlignCenter);
    cell(step(QStringLiteral("Choose folder")), {}, Qt::AlignLeft | Qt::AlignVCenter);
    row->addStretch(2);
    cell(arrow(), {13, 13, 0, 0}, Qt::AlignCenter);
    row->addStretch(1);
    cell(step_circle(strip, 2), {0, 8, 0, 0}, Qt::AlignCenter);
    row->addStretch(1);
    cell(step(QStringLiteral("Set caution level")), {}, Qt::AlignLeft | Qt::AlignVCenter);
    row->addStretch(2);
    cell(arrow(), {13, 13, 0, 0}, Qt::AlignRight | Qt::AlignVCenter);
    cell(step_circle(strip, 3), {0, 8, 0, 0}, Qt::AlignCenter);
    cell(step(QStringLiteral("Start")), {0, 18, 0, 0}, Qt::AlignCenter);
    return strip;
}

// Three columns: the badge, the texts with the field, and the button. Column 1 takes the spare
// width, so the field grows with the window while the button keeps its size. The texts span
// columns 1 and 2.
QWidget* App::_folder_card(QWidget* parent) {
    auto* card = _card(parent);
    auto* grid = bare_grid(card);
    grid->setColumnStretch(1, 1);
    // The badge spans all five rows of this card; a further row needs a larger span here to keep
    // it centred.
    place(grid, new Badge(card, {{82, 82}, QStringLiteral("▱"), 44, {0.5, 0.45}, "1"}), 0, 0,
          {16, 16, 10, 10}, Qt::AlignCenter, 5, 1);
    place(grid,
          text_label(card, QStringLiteral("Choose your photo folder"), 18, true, palette::navy), 0,
          1, {0, 0, 10, 0}, Qt::AlignLeft | Qt::AlignBottom, 1, 2);
    place(grid,
          text_label(card,
                     QStringLiteral("Select the folder containing the photos you want to check."),
                     14, false, palette::body),
          1, 1, {0, 0, 0, 3}, Qt::AlignLeft | Qt::AlignTop, 1, 2);
    auto* hint = text_label(card,
                            QStringLiteral("Choose one photo folder at a time. To process another "
                                           "folder, simply run Tiltora again."),
                            11, false, palette::body);
    hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // At the minimum width of 880, the cards' margins take 84 and the badge with its pads 114,
    // which leaves about 682 for the text, so 650 still fits.
    wrap_at(hint, 650);
    place(grid, hint, 2, 1, {0, 0, 0, 4}, Qt::AlignLeft | Qt::AlignTop, 1, 2);

    folder_entry_ = new QLineEdit(card);
    folder_entry_->setPlaceholderText(QStringLiteral("No folder selected"));
    folder_entry_->setFont(palette::font(14));
    folder_entry_->setFixedHeight(40);
    // The first arg() fills %1 to %3 at once, and the following ones take the lowest number left,
    // %4 and then %5, so their order counts. The border has the same width with and without focus;
    // only its colour changes, so the text does not shift.
    folder_entry_->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: %4px solid %3;"
                       " border-radius: 10px; padding: 0 8px; }"
                       " QLineEdit:focus { border-color: %5; }")
            .arg(palette::WHITE.name(), palette::navy.name(), palette::field_border.name())
            .arg(palette::FOCUS_RING_WIDTH)
            .arg(palette::focus_ring.name()));
    // A folder dropped on the field goes to the window, which takes its path, not its address.
    folder_entry_->setAcceptDrops(false);
    // textChanged also fires when the program sets the text, so the variable follows both typing
    // and setText(); textEdited below fires for the user's edits only.
    connect(folder_entry_, &QLineEdit::textChanged, source_var_, &TextVariable::set);
    connect(folder_entry_, &QLineEdit::textEdited, this, &App::_on_folder_edited);
    // Enter calls start() itself, which does nothing during a run, so unlike a click on the button
    // it does not ask to stop.
    connect(folder_entry_, &QLineEdit::returnPressed, this, [this] { start(); });
    // The other direction of the binding. While the user types, the field already holds the new
    // text and the comparison ends the round trip; without it setText() would throw the cursor to
    // the end after each keystroke in the middle of a path.
    connect(source_var_, &TextVariable::changed, folder_entry_, [this](const QString& text) {
        if (folder_entry_->text() != text)
            folder_entry_->setText(text);
    });
    place(grid, folder_entry_, 3, 1, {0, 12, 0, 2});

    choose_btn_ =
        new FlatButton(card, QStringLiteral("Choose Folder"),
                       {palette::brand_blue, palette::brand_blue_hover, palette::WHITE, 10},
                       palette::font(15, true));
    choose_btn_->setFixedSize(150, 40);
    connect(choose_btn_, &QPushButton::clicked, this, [this] { browse(); });
    place(grid, choose_btn_, 3, 2, {0, 18, 0, 2}, Qt::AlignCenter);

    auto* choices = new QWidget(card);
    auto* row = new QHBoxLayout(choices);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(18);
    subfolders_box_ = new CheckBox(choices, QStringLiteral("Include subfolders"), 12);
    skip_checked_box_ = new CheckBox(choices, QStringLiteral("Skip photos checked before"), 12);
    row->addWidget(subfolders_box_);
    row->addWidget(skip_checked_box_);
    row->addStretch(1);
    place(grid, choices, 4, 1, {0, 0, 0, 6}, Qt::AlignLeft | Qt::AlignTop, 1, 2);
    return card;
}

// Laid out like the folder card, but with two columns and three rows, which the badge spans.
QWidget* App::_caution_card(QWidget* parent) {
    auto* card = _card(parent);
    auto* grid = bare_grid(card);
    grid->setColumnStretch(1, 1);
    place(grid, new Badge(card, {{82, 88}, QStringLiteral("◇"), 46, {0.5, 0.43}, "2"}), 0, 0,
          {16, 16, 10, 10}, Qt::AlignCenter, 3, 1);
    place(grid,
          text_label(card, QStringLiteral("Choose how cautious the program should be"), 18, true,
                     palette::navy),
          0, 1, {0, 0, 10, 0}, Qt::AlignLeft | Qt::AlignBottom);
    place(grid,
          text_label(card,
                     QStringLiteral("If the program is unsure, it won’t guess. The photo stays "
                                    "unchanged for you to review."),
                     12, false, palette::body),
          1, 1, {0, 0, 0, 4}, Qt::AlignLeft | Qt::AlignTop);

    auto* outline = new RoundedFrame(card, palette::field_border, 13);
    auto* outline_grid = bare_grid(outline);
    // The frame is filled with the border colour, and this margin of 1 lets a thin line of it show
    // around the control.
    outline_grid->setContentsMargins(1, 1, 1, 1);
    // The labels serve as the control's values too: the chosen one goes through caution_var_ to
    // threshold(), which looks the level up by it. Taking them from CAUTION_LEVELS keeps the two
    // in step.
    QStringList labels;
    for (const auto& level : CAUTION_LEVELS)
        labels << from_utf8(level.label);
    caution_ = new SegmentedButton(
        outline, labels,
        {palette::WHITE, palette::navy, palette::brand_blue, palette::brand_blue_hover,
         palette::WHITE, palette::segment_hover, 10, 40, palette::selected_segment_text},
        palette::font(14, true));
    // Set before the connections are made, so the opening selection is not sent back to the
    // variable it came from.
    caution_->set_value(caution_var_->get());
    connect(caution_, &SegmentedButton::changed, caution_var_, &TextVariable::set);
    // Lets a change made through the variable reach the control; the comparison stops the echo of
    // the control's own changes.
    connect(caution_var_, &TextVariable::changed, caution_, [this](const QString& label) {
        if (caution_->value() != label)
            caution_->set_value(label);
    });
    outline_grid->addWidget(caution_, 0, 0);
    place(grid, outline, 2, 1, {0, 18, 0, 10});
    return card;
}

QWidget* App::_footer(QWidget* parent) {
    auto* footer = new QWidget(parent);
    auto* grid = bare_grid(footer);
    credit_link_ = new LinkLabel(
        footer, QStringLiteral("Powered by Brennick  ·  ") + from_utf8(MAKER_SITE_NAME),
        palette::footer_link, 10);
    connect(credit_link_, &LinkLabel::clicked, this,
            [this] { dialogs_.open_url(QUrl(from_utf8(MAKER_SITE_URL))); });
    place(grid, credit_link_, 0, 0, {0, 0, 2, 0}, Qt::AlignLeft | Qt::AlignVCenter);
    // Column 1 holds nothing and takes the spare width, which pushes the two buttons to the right
    // edge.
    grid->setColumnStretch(1, 1);

    const FlatButton::Look small{palette::transparent, palette::footer_hover,
                                 palette::footer_button, 7};
    about_btn_ = new FlatButton(footer, QStringLiteral("About"), small, palette::font(10, true));
    // The footer buttons' sizes are fixed numbers, not taken from their texts, so a longer text or
    // a larger font needs a new width.
    about_btn_->setFixedSize(58, 24);
    connect(about_btn_, &QPushButton::clicked, this, [this] { show_about(); });
    place(grid, about_btn_, 0, 2, {8, 4, 0, 0}, Qt::AlignCenter);

    details_btn_ =
        new FlatButton(footer, QStringLiteral("Show Details"), small, palette::font(10, true));
    details_btn_->setFixedSize(86, 24);
    connect(details_btn_, &QPushButton::clicked, this, [this] { toggle_details(); });
    place(grid, details_btn_, 0, 3, {}, Qt::AlignCenter);
    return footer;
}

// A label that names no level gives the default level's threshold. The argument of value_or() is
// evaluated on each call, even when the label is known, so DEFAULT_CAUTION must always name an
// existing level.
double App::threshold() const {
    const auto label = caution_var_->get().toStdString();
    return threshold_for(label).value_or(*threshold_for(DEFAULT_CAUTION));
}

}  // namespace tiltora
