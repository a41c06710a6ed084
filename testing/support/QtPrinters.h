// Readable GoogleTest output for the Qt values tests compare: a failing EXPECT_EQ on two QStrings shows their
// text, not their bytes. Include this header in every GoogleTest source that compares, or matches on, Qt
// values.
//
// GoogleTest finds a PrintTo overload through argument-dependent lookup, so each one is declared in the
// namespace of its type: the global namespace for Qt's classes (this build's Qt has no namespace of its own).
// Containers of these (QList<QUrl>, QVector<QString>, std::vector<QString>) print element by element through
// them.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QUrl>
#include <QVariant>
#include <ostream>
#include <string>

// Text in double quotes as UTF-8, with C escapes for quotes, backslashes and control characters.
inline void PrintTo(const QString& text, std::ostream* os) {
    static const char kHex[] = "0123456789ABCDEF";
    *os << '"';
    for (const char byte : text.toStdString()) {
        const auto code = static_cast<unsigned char>(byte);
        if (byte == '"' || byte == '\\')
            *os << '\\' << byte;
        else if (byte == '\n')
            *os << "\\n";
        else if (byte == '\t')
            *os << "\\t";
        else if (code < 0x20 || code == 0x7F)
            *os << "\\x" << kHex[code >> 4] << kHex[code & 0xF];
        else
            *os << byte;
    }
    *os << '"';
}
// Bytes as GoogleTest prints a std::string: printable ASCII as it is, everything else escaped.
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << ::testing::PrintToString(bytes.toStdString());
}
inline void PrintTo(const QStringList& texts, std::ostream* os) {
    *os << '{';
    for (int i = 0; i < texts.size(); ++i) {
        if (i > 0) *os << ", ";
        PrintTo(texts[i], os);
    }
    *os << '}';
}
inline void PrintTo(const QUrl& url, std::ostream* os) {
    *os << "QUrl(" << url.toString().toStdString() << ')';
}

inline void PrintTo(const QJsonObject& object, std::ostream* os) {
    *os << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QJsonArray& array, std::ostream* os) {
    *os << QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QJsonValue& value, std::ostream* os) {
    // A value alone is not a document: wrapped in an array, and the brackets taken off again.
    const std::string wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
    *os << (value.isUndefined() ? std::string("undefined") : wrapped.substr(1, wrapped.size() - 2));
}
inline void PrintTo(const QJsonDocument& document, std::ostream* os) {
    *os << document.toJson(QJsonDocument::Compact).toStdString();
}

inline void PrintTo(const QDate& date, std::ostream* os) {
    *os << "QDate(" << date.toString(Qt::ISODate).toStdString() << ')';
}
inline void PrintTo(const QTime& time, std::ostream* os) {
    *os << "QTime(" << time.toString(Qt::ISODateWithMs).toStdString() << ')';
}
inline void PrintTo(const QDateTime& dateTime, std::ostream* os) {
    *os << "QDateTime(" << dateTime.toString(Qt::ISODateWithMs).toStdString() << ')';
}
inline void PrintTo(const QSize& size, std::ostream* os) {
    *os << "QSize(" << size.width() << 'x' << size.height() << ')';
}
inline void PrintTo(const QPoint& point, std::ostream* os) {
    *os << "QPoint(" << point.x() << ',' << point.y() << ')';
}
inline void PrintTo(const QRect& rect, std::ostream* os) {
    *os << "QRect(" << rect.x() << ',' << rect.y() << ' ' << rect.width() << 'x' << rect.height() << ')';
}

// The type and the value: lists, maps, texts and bytes through the printers above, anything else that
// converts to text as that text.
inline void PrintTo(const QVariant& value, std::ostream* os) {
    if (!value.isValid()) {
        *os << "QVariant()";
        return;
    }
    *os << "QVariant(" << value.typeName() << ", ";
    switch (value.userType()) {
        case QMetaType::QString:
            PrintTo(value.toString(), os);
            break;
        case QMetaType::QByteArray:
            PrintTo(value.toByteArray(), os);
            break;
        case QMetaType::QStringList:
            PrintTo(value.toStringList(), os);
            break;
        case QMetaType::QVariantList: {
            const QVariantList list = value.toList();
            *os << '{';
            for (int i = 0; i < list.size(); ++i) {
                if (i > 0) *os << ", ";
                PrintTo(list[i], os);
            }
            *os << '}';
            break;
        }
        case QMetaType::QVariantMap: {
            const QVariantMap map = value.toMap();
            *os << '{';
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                if (it != map.cbegin()) *os << ", ";
                PrintTo(it.key(), os);
                *os << ": ";
                PrintTo(it.value(), os);
            }
            *os << '}';
            break;
        }
        default:
            if (value.canConvert<QString>())
                *os << value.toString().toStdString();
            else
                *os << '?';
    }
    *os << ')';
}
