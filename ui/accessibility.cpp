/*
 * Gives assistive technology a view of two custom-painted widgets through Qt's accessibility
 * factory mechanism. Once the factory is installed, Qt passes it an object whose interface is
 * wanted and gets back an adapter for a segmented control or a progress bar, or null for anything
 * else. The segmented control's adapter creates and registers a child interface per label, keeps
 * their ids, and deletes them in its destructor. The adapters hold no copy of the selection or
 * progress: each query reads the live widget, and a press action goes back to it through select().
 */
#include "ui/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <vector>

#include "ui/progress_bar.h"
#include "ui/segmented_button.h"

namespace tiltora {

namespace {

// One segment of a SegmentedButton: it has no widget of its own, so it answers from its
// control's state.
class SegmentAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    SegmentAccessible(SegmentedButton* control, int index) : control_(control), index_(index) {}

    bool isValid() const override { return control_ != nullptr; }
    QObject* object() const override { return nullptr; }
    // The native handle is null until Qt has created the top-level window, so callers can get null
    // even while the control exists.
    QWindow* window() const override {
        const SegmentedButton* c = control_.data();
        return c != nullptr ? c->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface* parent() const override {
        SegmentedButton* c = control_.data();
        return c != nullptr ? QAccessible::queryAccessibleInterface(c) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    // Only the name is answered; description, value and the other text kinds come back empty.
    QString text(QAccessible::Text t) const override {
        const SegmentedButton* c = control_.data();
        if (c == nullptr || t != QAccessible::Name)
            return {};
        return label(*c);
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        const SegmentedButton* c = control_.data();
        if (c == nullptr)
            return {};
        // segment_rect() is relative to the control, while accessibility geometry is in screen
        // coordinates, so the corner is mapped and the size kept.
        const QRect local = c->segment_rect(index_);
        return {c->mapToGlobal(local.topLeft()), local.size()};
    }
    QAccessible::Role role() const override { return QAccessible::RadioButton; }
    QAccessible::State state() const override {
        QAccessible::State s;
        const SegmentedButton* c = control_.data();
        if (c == nullptr) {
            // The control has been destroyed, so the state is flagged invalid and the other flags
            // keep their defaults.
            s.invalid = true;
            return s;
        }
        s.checkable = true;
        // Selection is matched by text, not by index: with labels A, B, C and value B, only index
        // 1 is checked. Labels must therefore be distinct, or two segments would report checked
        // together.
        s.checked = c->value() == label(*c);
        s.focusable = true;
        // Keyboard focus belongs to the whole control, so it is attributed to the selected
        // segment, in step with focusChild() of the group.
        s.focused = s.checked && c->hasFocus();
        s.disabled = !c->isEnabled();
        s.invisible = !c->isVisible();
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast before the conversion to void* matters: with two base classes, the action
        // interface may sit at a different address from this.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (SegmentedButton* c = control_.data(); c != nullptr && name == pressAction())
            c->select(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    QString label(const SegmentedButton& c) const {
        const QStringList& labels = c.labels();
        // The index was fixed at construction, so a label list that has since become shorter
        // yields an empty name instead of an out-of-range read.
        return index_ < labels.size() ? labels.at(index_) : QString();
    }

    // QPointer resets to null when the control is destroyed, which is what the null checks in the
    // methods above rely on.
    QPointer<SegmentedButton> control_;
    int index_;
};

// The caution control: a group of radio buttons whose value is the selected label.
class SegmentedAccessible final : public QAccessibleWidget {
  public:
    explicit SegmentedAccessible(SegmentedButton* control)
        : QAccessibleWidget(control, QAccessible::Grouping) {
        // The segments are built once, here; labels added to the control later get no child
        // interface.
        for (int i = 0; i < control->labels().size(); ++i) {
            auto* segment = new SegmentAccessible(control, i);
            // The toolkit's registry owns it from here; it goes with this interface.
            segments_.push_back(QAccessible::registerAccessibleInterface(segment));
        }
    }
    ~SegmentedAccessible() override {
        for (const QAccessible::Id id : segments_)
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return static_cast<int>(segments_.size()); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        // Children are looked up by id, so the registry stays the one owner and no raw pointers
        // are stored here.
        return QAccessible::accessibleInterface(segments_[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (int i = 0; i < childCount(); ++i) {
            if (this->child(i) == child)
                return i;
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < childCount(); ++i) {
            // x and y are screen coordinates, matching the global rectangles the segments return.
            if (child(i)->rect().contains(x, y))
                return child(i);
        }
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const auto* control = static_cast<SegmentedButton*>(widget());
        if (!control->hasFocus())
            return nullptr;
        const auto selected = control->labels().indexOf(control->value());
        // indexOf() gives -1 when the current value is not among the labels; then no child has the
        // focus.
        return selected >= 0 ? child(static_cast<int>(selected)) : nullptr;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return static_cast<SegmentedButton*>(widget())->value();
        return QAccessibleWidget::text(t);
    }

  private:
    std::vector<QAccessible::Id> segments_;
};

// The progress bar: its value in per cent; the status line as its description.
class ProgressAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    explicit ProgressAccessible(ProgressBar* bar)
        : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return QString::number(percent()) + QStringLiteral(" %");
        return QAccessibleWidget::text(t);
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override { return percent(); }
    // Ignored, so assistive technology can read the progress but not change it.
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 0; }

  private:
    int percent() const {
        // Scales a fraction to per cent and rounds by adding a half before truncation: 0.424 gives
        // 42.9 and so 42, 0.426 gives 43.1 and so 43. The range 0 to 100 reported above holds only
        // while get() stays within 0 to 1.
        return static_cast<int>(static_cast<ProgressBar*>(widget())->get() * 100.0 + 0.5);
    }
};

// Returning null lets Qt go on to its other factories, so ordinary widgets keep their standard
// interfaces.
QAccessibleInterface* make_interface(const QString&, QObject* object) {
    if (auto* control = qobject_cast<SegmentedButton*>(object))
        return new SegmentedAccessible(control);
    if (auto* bar = dynamic_cast<ProgressBar*>(object))
        return new ProgressAccessible(bar);
    return nullptr;
}

}  // namespace

// Call before anything queries these widgets: Qt caches the interface it made for an object, so
// one queried earlier keeps its generic interface. Repeated calls do nothing.
void install_accessibility() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(make_interface);
}

}  // namespace tiltora
