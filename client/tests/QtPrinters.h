// Readable failure output for Qt values in GoogleTest.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <ostream>

// GoogleTest finds these overloads by argument-dependent lookup, so they must stand in the global
// namespace beside Qt's types; strings print quoted, URLs bare.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << '"' << bytes.toStdString() << '"'; }
inline void PrintTo(const QUrl& url, std::ostream* os) { *os << url.toString().toStdString(); }
