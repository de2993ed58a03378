/*
 * Keeps Qt controls in step with preference properties. follow shows the current value at once,
 * then reruns the refresh for each reported change, on the control's own thread and only while the
 * control exists. checkBox builds a two-way binding on top of it: the getter drives the box, and
 * user toggles go through the setter.
 */
#include <VelkSettingsUI/PreferenceBindings.hpp>

#include <QCheckBox>
#include <QMetaObject>
#include <QPointer>
#include <QSignalBlocker>
#include <QThread>

namespace velk::settings::ui
{

void PreferenceBindings::follow(QObject* context, std::string_view property,
                                const std::function<void()>& refresh)
{
    refresh();
    QPointer<QObject> guard(context);
    // The setter's thread reports; the control changes on its own thread.
    tokens_.push_back(preferences_.observe(property, [guard, refresh] {
        if (!guard)
            return;
        if (QThread::currentThread() == guard->thread())
            refresh();
        else
            QMetaObject::invokeMethod(guard.data(), refresh, Qt::QueuedConnection);
    }));
}

void PreferenceBindings::checkBox(QCheckBox* box, std::string_view property,
                                  bool (profiles::VelkPreferences::*getter)() const,
                                  void (profiles::VelkPreferences::*setter)(bool))
{
    auto& preferences = preferences_;
    follow(box, property, [box, &preferences, getter] {
        // Blocking the box's signals stops setChecked from emitting toggled, which would write the
        // shown value back through the setter.
        const QSignalBlocker blocker(box);
        box->setChecked((preferences.*getter)());
    });
    QObject::connect(box, &QCheckBox::toggled, box,
                     [&preferences, setter](bool checked) { (preferences.*setter)(checked); });
}

} // namespace velk::settings::ui
