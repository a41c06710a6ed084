// Widget updates that the card view makes from worker threads as well as from the GUI thread: each is an
// invocation by method name with the automatic connection type (or posted work), so from a worker it is
// queued to the GUI thread and applied in the order issued, and on the GUI thread it takes effect at once.
#pragma once

#include <QImage>
#include <QLabel>
#include <QMetaObject>
#include <QPixmap>
#include <QString>

#include "client/PostedWork.h"

namespace ViewUpdates {

inline void Call(QObject* target, const char* method) {
    if (target != nullptr) QMetaObject::invokeMethod(target, method, Qt::AutoConnection);
}

inline void SetText(QObject* target, const QString& text) {
    if (target != nullptr)
        QMetaObject::invokeMethod(target, "setText", Qt::AutoConnection, Q_ARG(QString, text));
}

inline void SetBool(QObject* target, const char* method, bool value) {
    if (target != nullptr) QMetaObject::invokeMethod(target, method, Qt::AutoConnection, Q_ARG(bool, value));
}

inline void SetValue(QObject* target, int value) {
    if (target != nullptr)
        QMetaObject::invokeMethod(target, "setValue", Qt::AutoConnection, Q_ARG(int, value));
}

// Pixmaps belong to the GUI thread: the picture travels as an image or a resource path and becomes a pixmap
// there.
inline void SetPixmap(QLabel* label, const QImage& image) {
    if (label != nullptr)
        PostedWork::Post(label, [label, image] { label->setPixmap(QPixmap::fromImage(image)); });
}

inline void SetPixmap(QLabel* label, const QString& resourcePath) {
    if (label != nullptr)
        PostedWork::Post(label, [label, resourcePath] { label->setPixmap(QPixmap(resourcePath)); });
}

}  // namespace ViewUpdates
