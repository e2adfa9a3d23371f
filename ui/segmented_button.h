// A row of mutually exclusive segments in one rounded control. One segment is selected; a click
// selects another and emits `changed` with its label.
#pragma once

#include <QColor>
#include <QStringList>
#include <QWidget>

namespace tiltora {

class SegmentedButton : public QWidget {
    Q_OBJECT
  public:
    struct Look {
        QColor background;
        QColor text;
        QColor selected;
        QColor selected_hover;
        QColor unselected;
        QColor unselected_hover;
        int radius = 0;
        int height = 0;
        QColor selected_text = Qt::transparent;  // transparent: `text`
    };

    SegmentedButton(QWidget* parent, const QStringList& labels, const Look& look,
                    const QFont& font);

    QString value() const;
    // Selects the segment with this label; an unknown label selects nothing. Emits nothing.
    void set_value(const QString& label);
    const QStringList& labels() const { return labels_; }
    // The area of segment `index`, in this widget's coordinates.
    QRect segment_rect(int index) const;
    // Selects segment `index` as a click does, emitting `changed` when it is another one.
    void select(int index);

  signals:
    void changed(const QString& label);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  private:
    int index_at(QPoint pos) const;
    void _announce();

    QStringList labels_;
    Look look_;
    int selected_ = -1;
    int hovered_ = -1;
};

}  // namespace tiltora
