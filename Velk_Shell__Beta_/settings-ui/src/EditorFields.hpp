#pragma once
// Small helpers the profile editor's widgets share for their fields. Main thread.

#include <MiscUI/AppKit.hpp>

#include <QLabel>
#include <QLineEdit>
#include <QString>

#include <optional>
#include <string>

namespace velk::settings::ui
{

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

inline std::optional<std::string> optionalText(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional<std::string>(text.toStdString());
}

inline QLineEdit* makeField(QWidget* parent, const QString& objectName)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(objectName);
    return field;
}

// The invalid-data marker beside a field.
inline QLabel* makeInvalidDataMarker(QWidget* parent, const QString& objectName)
{
    auto* marker = new QLabel(QStringLiteral("\u26A0"), parent);
    marker->setObjectName(objectName);
    marker->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(misc::ui::alertRed().name()));
    marker->setVisible(false);
    return marker;
}

} // namespace velk::settings::ui
