// A text value that widgets are bound to: setting it updates every bound widget, and a bound
// input widget sets it when the user edits. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

namespace tiltora {

class TextVariable : public QObject {
    Q_OBJECT
  public:
    explicit TextVariable(QObject* parent, const QString& value = {})
        : QObject(parent), value_(value) {}

    const QString& get() const { return value_; }
    void set(const QString& value) {
        if (value == value_)
            return;
        value_ = value;
        emit changed(value_);
    }

  signals:
    void changed(const QString& value);

  private:
    QString value_;
};

}  // namespace tiltora
