// The main window's construction: its widgets, their places and their bindings.
#include "ui/app.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>

#include "engine/constants.h"
#include "engine/paths.h"
#include "run/caution.h"
#include "ui/badge.h"
#include "ui/details_window.h"
#include "ui/dialogs.h"
#include "ui/filled_label.h"
#include "ui/finished_dialog.h"
#include "ui/flat_button.h"
#include "ui/layout.h"
#include "ui/link_label.h"
#include "ui/palette.h"
#include "ui/progress_bar.h"
#include "ui/qt_path.h"
#include "ui/rounded_frame.h"
#include "ui/segmented_button.h"
#include "ui/site.h"
#include "ui/text_variable.h"
#include "ui/window_observer.h"

namespace tiltora {

namespace {

constexpr QSize REQUESTED_SIZE{920, 725};
constexpr QSize MINIMUM_SIZE{880, 695};
constexpr QSize MAXIMUM_SIZE{1040, 720};
constexpr QSize BRAND_MARK_SIZE{84, 60};

const QString DETAILS_PLACEHOLDER =
    QStringLiteral("Details will appear here while the app is working.");

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

App::App(Dialogs& dialogs, Setup setup) : dialogs_(dialogs), setup_(std::move(setup)) {
    setWindowTitle(q(APP_NAME));
    setMinimumSize(MINIMUM_SIZE);
    setMaximumSize(MAXIMUM_SIZE);
    resize(REQUESTED_SIZE);  // bounded by the maximum: opens 720 high

    QPalette background = palette();
    background.setColor(QPalette::Window, palette::WHITE);
    setPalette(background);
    setAutoFillBackground(true);

    source_var = new TextVariable(this);
    caution_var = new TextVariable(this, q(DEFAULT_CAUTION));
    status_var = new TextVariable(this);
    observer_ = std::make_shared<WindowObserver>(*this, threshold());
    connect(caution_var, &TextVariable::changed, this,
            [this] { observer_->set_threshold(threshold()); });

    // The icon is decoration: a missing or unreadable file leaves the toolkit's own.
    const auto icon_file =
        setup_.icon_file.empty() ? resource_path("brennick_icon.ico") : setup_.icon_file;
    // (A QIcon made from a missing file is not null: only its sizes tell.)
    if (const QIcon icon(to_qstring(icon_file)); !icon.availableSizes().isEmpty()) {
        setWindowIcon(icon);
    }

    _build();

    details = new QPlainTextEdit(this);
    details->hide();
    details->setPlainText(DETAILS_PLACEHOLDER);
    details->setReadOnly(true);
}

App::~App() {
    // First, so that a run still going reaches nothing of this window from here on.
    observer_->detach();
    delete _details_window.data();
}

RunObserver& App::observer() {
    return *observer_;
}

FinishedDialog* App::finished_dialog() const {
    return finished_.data();
}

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

void App::_build() {
    auto* outer = bare_grid(this);
    auto* shell = new RoundedFrame(this, palette::page_background, 0);
    outer->addWidget(shell, 0, 0);

    auto* grid = bare_grid(shell);
    grid->setColumnStretch(0, 1);
    place(grid, _header(shell), 0, 0, {30, 30, 7, 2});
    place(grid, _steps(shell), 1, 0, {128, 128, 3, 4});
    place(grid, _folder_card(shell), 2, 0, {42, 42, 4, 4});
    place(grid, _caution_card(shell), 3, 0, {42, 42, 4, 4});

    run_btn = new FlatButton(shell, {},
                             {palette::brand_blue, palette::brand_blue_hover, palette::WHITE, 13},
                             palette::font(18, true));
    run_btn->setFixedHeight(48);
    run_btn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    show_ready_face();
    connect(run_btn, &QPushButton::clicked, this, [this] { start(); });
    place(grid, run_btn, 4, 0, {178, 178, 7, 3});

    progress = new ProgressBar(shell, 8, 4, palette::brand_blue, palette::progress_track);
    progress->set(0.0);
    place(grid, progress, 5, 0, {178, 178, 0, 1});

    status_label = text_label(shell, {}, 12, false, palette::body);
    connect(status_var, &TextVariable::changed, status_label, &QLabel::setText);
    status_row_ = place(grid, status_label, 6, 0, {0, 0, 0, 1}, Qt::AlignCenter);
    status_row_->hide();

    place(grid, _footer(shell), 7, 0, {46, 46, 10, 10});
    // Height beyond the content stays empty below the footer.
    grid->setRowStretch(8, 1);
}

QWidget* App::_header(QWidget* parent) {
    auto* header = new QWidget(parent);
    auto* grid = bare_grid(header);
    grid->setColumnStretch(0, 1);
    int row = 0;

    const auto mark_file =
        setup_.mark_file.empty() ? resource_path("brennick_mark.png") : setup_.mark_file;
    // The brand mark is decoration: without a readable image its row is left out.
    if (const QPixmap mark(to_qstring(mark_file)); !mark.isNull()) {
        brand_mark = new QLabel(header);
        brand_mark->setPixmap(mark);
        brand_mark->setScaledContents(true);
        brand_mark->setFixedSize(BRAND_MARK_SIZE);
        place(grid, brand_mark, row++, 0, {0, 0, 0, 1}, Qt::AlignCenter);
    }
    struct Line {
        QString text;
        int size;
        bool bold;
        QColor colour;
        int below;
    };
    const Line lines[] = {
        {q(APP_NAME), 27, true, palette::navy, 2},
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
    auto* grid = bare_grid(strip);
    auto step = [strip](const QString& text) {
        return text_label(strip, text, 14, true, palette::navy);
    };
    auto arrow = [strip] {
        return text_label(strip, QStringLiteral("→"), 21, false, palette::arrow);
    };
    place(grid, step_circle(strip, 1), 0, 0, {18, 8, 6, 6}, Qt::AlignCenter);
    place(grid, step(QStringLiteral("Choose folder")), 0, 1, {}, Qt::AlignLeft | Qt::AlignVCenter);
    place(grid, arrow(), 0, 2, {13, 13, 0, 0}, Qt::AlignCenter);
    place(grid, step_circle(strip, 2), 0, 3, {0, 8, 0, 0}, Qt::AlignCenter);
    place(grid, step(QStringLiteral("Set caution level")), 0, 4, {},
          Qt::AlignLeft | Qt::AlignVCenter);
    place(grid, arrow(), 0, 5, {13, 13, 0, 0}, Qt::AlignRight | Qt::AlignVCenter);
    place(grid, step_circle(strip, 3), 0, 6, {0, 8, 0, 0}, Qt::AlignCenter);
    place(grid, step(QStringLiteral("Start")), 0, 7, {0, 18, 0, 0}, Qt::AlignCenter);
    for (int column : {1, 3, 5})
        grid->setColumnStretch(column, 1);
    return strip;
}

QWidget* App::_folder_card(QWidget* parent) {
    auto* card = _card(parent);
    auto* grid = bare_grid(card);
    grid->setColumnStretch(1, 1);
    place(grid, new Badge(card, {{82, 82}, QStringLiteral("▱"), 44, {0.5, 0.45}, "1"}), 0, 0,
          {16, 16, 10, 10}, Qt::AlignCenter, 4, 1);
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
    wrap_at(hint, 650);
    place(grid, hint, 2, 1, {0, 0, 0, 4}, Qt::AlignLeft | Qt::AlignTop, 1, 2);

    folder_entry = new QLineEdit(card);
    folder_entry->setPlaceholderText(QStringLiteral("No folder selected"));
    folder_entry->setFont(palette::font(14));
    folder_entry->setFixedHeight(40);
    folder_entry->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: 2px solid %3;"
                       " border-radius: 10px; padding: 0 8px; }")
            .arg(palette::WHITE.name(), palette::navy.name(), palette::field_border.name()));
    connect(folder_entry, &QLineEdit::textChanged, source_var, &TextVariable::set);
    connect(source_var, &TextVariable::changed, folder_entry, [this](const QString& text) {
        if (folder_entry->text() != text)
            folder_entry->setText(text);
    });
    place(grid, folder_entry, 3, 1, {0, 12, 0, 10});

    choose_btn =
        new FlatButton(card, QStringLiteral("Choose Folder"),
                       {palette::brand_blue, palette::brand_blue_hover, palette::WHITE, 10},
                       palette::font(15, true));
    choose_btn->setFixedSize(150, 40);
    connect(choose_btn, &QPushButton::clicked, this, [this] { browse(); });
    place(grid, choose_btn, 3, 2, {0, 18, 0, 10}, Qt::AlignCenter);
    return card;
}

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
    outline_grid->setContentsMargins(1, 1, 1, 1);
    QStringList labels;
    for (const auto& level : CAUTION_LEVELS)
        labels << q(level.label);
    caution = new SegmentedButton(
        outline, labels,
        {palette::WHITE, palette::navy, palette::brand_blue, palette::brand_blue_hover,
         palette::WHITE, palette::segment_hover, 10, 40},
        palette::font(14, true));
    caution->set_value(caution_var->get());
    connect(caution, &SegmentedButton::changed, caution_var, &TextVariable::set);
    connect(caution_var, &TextVariable::changed, caution, [this](const QString& label) {
        if (caution->value() != label)
            caution->set_value(label);
    });
    outline_grid->addWidget(caution, 0, 0);
    place(grid, outline, 2, 1, {0, 18, 0, 10});
    return card;
}

QWidget* App::_footer(QWidget* parent) {
    auto* footer = new QWidget(parent);
    auto* grid = bare_grid(footer);
    credit_link = new LinkLabel(
        footer, QStringLiteral("Powered by Brennick  ·  ") + QString::fromUtf8(MAKER_SITE_NAME),
        palette::footer_link, 10);
    connect(credit_link, &LinkLabel::clicked, this,
            [this] { dialogs_.open_url(QUrl(QString::fromUtf8(MAKER_SITE_URL))); });
    place(grid, credit_link, 0, 0, {0, 0, 2, 0}, Qt::AlignLeft | Qt::AlignVCenter);
    grid->setColumnStretch(1, 1);

    const FlatButton::Look small{palette::transparent, palette::footer_hover,
                                 palette::footer_button, 7};
    about_btn = new FlatButton(footer, QStringLiteral("About"), small, palette::font(10, true));
    about_btn->setFixedSize(58, 24);
    connect(about_btn, &QPushButton::clicked, this, [this] { show_about(); });
    place(grid, about_btn, 0, 2, {8, 4, 0, 0}, Qt::AlignCenter);

    details_btn =
        new FlatButton(footer, QStringLiteral("Show Details"), small, palette::font(10, true));
    details_btn->setFixedSize(86, 24);
    connect(details_btn, &QPushButton::clicked, this, [this] { toggle_details(); });
    place(grid, details_btn, 0, 3, {}, Qt::AlignCenter);
    return footer;
}

void App::browse() {
    const QString chosen =
        dialogs_.choose_folder(this, QStringLiteral("Choose the folder with your scanned photos"));
    if (!chosen.isEmpty())
        source_var->set(chosen);
}

double App::threshold() const {
    const auto label = caution_var->get().toStdString();
    return threshold_for(label).value_or(*threshold_for(DEFAULT_CAUTION));
}

}  // namespace tiltora
