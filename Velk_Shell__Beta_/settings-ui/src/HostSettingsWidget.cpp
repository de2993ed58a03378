#include <VelkSettingsUI/HostSettingsWidget.hpp>

#include "EditorFields.hpp"
#include <VelkSettingsUI/AdvancedTabWidget.hpp>
#include <VelkSettingsUI/ConnectionTabWidget.hpp>
#include <VelkSettingsUI/GeneralTabWidget.hpp>
#include <VelkSettingsUI/LocalShellTabWidget.hpp>

#include <MiscUI/AppKit.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/QtUserInteraction.hpp>

#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QCompleter>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringListModel>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace velk::settings::ui
{

using app::LocalizedStrings;

HostSettingsWidget::HostSettingsWidget(EditorServices services, QWidget* parent)
    : QWidget(parent), services_(services),
      editor_(ProfileEditor::Environment{services.store, services.interaction, services.syncPause}),
      connectionEditing_({services.container, services.interaction, services.defaults}),
      advancedEditing_(services.catalogue)
{
    auto* layout = new QVBoxLayout(this);
    auto* nameRow = new QHBoxLayout;
    nameField = makeField(this, QString(ProfileEditor::NameFieldIdentifier.data()));
    nameField->setPlaceholderText(tr("Name"));
    nameMarker = makeInvalidDataMarker(this, "NameMarker");
    nameRow->addWidget(nameField);
    nameRow->addWidget(nameMarker);
    layout->addLayout(nameRow);
    tagsField = makeField(this, "TagsTokenField");
    tagsField->setPlaceholderText(tr("Tags, separated by commas"));
    layout->addWidget(tagsField);

    auto* tabRow = new QHBoxLayout;
    tabButtons_ = new QButtonGroup(this);
    tabButtons_->setExclusive(true);
    const auto tabButton = [&](const QString& title, const QString& identifier) {
        auto* button = new QPushButton(title, this);
        button->setObjectName(identifier);
        button->setCheckable(true);
        tabButtons_->addButton(button);
        tabRow->addWidget(button);
        // Its key (Alt and the underlined letter) shows the page with the keyboard in it.
        button->installEventFilter(this);
        return button;
    };
    tabRow->addStretch();
    generalTabButton = tabButton(tr("&General"), "General");
    connectionTabButton = tabButton(tr("&Connection"), "Connection");
    advancedTabButton = tabButton(tr("&Advanced"), "Advanced");
    tabRow->addStretch();
    layout->addLayout(tabRow);
    tabs = new QStackedWidget(this);
    layout->addWidget(tabs, 1);

    auto* buttonRow = new QHBoxLayout;
    deleteButton = new QPushButton(qs(LocalizedStrings::commonActionDelete()), this);
    deleteButton->setObjectName("DeleteButton");
    deleteButton->setStyleSheet(QStringLiteral("color: %1;").arg(misc::ui::alertRed().name()));
    saveButton = new QPushButton(this);
    saveButton->setObjectName("SaveButton");
    saveButton->setStyleSheet(
        QStringLiteral("color: %1;").arg(misc::ui::colorFromHex(ProfileEditor::SaveButtonColor).name()));
    saveButton->setDefault(true);
    cancelButton = new QPushButton(qs(LocalizedStrings::commonActionCancel()), this);
    cancelButton->setObjectName("CancelButton");
    buttonRow->addWidget(deleteButton);
    buttonRow->addStretch();
    buttonRow->addWidget(cancelButton);
    buttonRow->addWidget(saveButton);
    layout->addLayout(buttonRow);

    connect(nameField, &QLineEdit::textEdited, this, [this](const QString& text) {
        editor_.controlTextDidChange(ProfileEditor::NameFieldIdentifier);
        if (auto profile = editor_.profile())
            profile->setName(text.toStdString());
        editor_.nameDidChange(text.toStdString());
    });
    connect(tagsField, &QLineEdit::textEdited, this, &HostSettingsWidget::tagsEdited);
    tagCompleter_ = new QCompleter(new QStringListModel(this), this);
    tagCompleter_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    tagCompleter_->setWidget(tagsField);
    connect(tagCompleter_, qOverload<const QString&>(&QCompleter::activated), this,
            [this](const QString& tag) {
                // The completion replaces the token being typed.
                auto text = tagsField->text();
                const auto comma = text.lastIndexOf(QLatin1Char(','));
                text = (comma < 0 ? QString() : text.left(comma + 1) + QLatin1Char(' ')) + tag;
                tagsField->setText(text);
                tagsEdited(text);
            });
    connect(tabButtons_, &QButtonGroup::buttonClicked, this, &HostSettingsWidget::selectConfigTab);
    connect(saveButton, &QPushButton::clicked, this, &HostSettingsWidget::saveDocument);
    connect(cancelButton, &QPushButton::clicked, this, &HostSettingsWidget::cancelHost);
    connect(deleteButton, &QPushButton::clicked, this, &HostSettingsWidget::deleteHost);
    nameValidToken_ =
        editor_.isDescriptiveNameValid.observe([this](bool, bool valid) { nameMarker->setVisible(!valid); });
    editor_.setView(this);
}

HostSettingsWidget::~HostSettingsWidget()
{
    editor_.setView(nullptr);
    editor_.setTabs(nullptr, nullptr, nullptr);
    // The tabs use the editing objects of this widget: they go first.
    delete tabs;
}

void HostSettingsWidget::configure(const ProfilePtr& profile, EditorMode mode, ProfileEditor::GoBack goBack,
                                   const std::shared_ptr<profiles::Tag>& tag, bool localShell)
{
    editor_.configure(profile, mode, std::move(goBack), tag, localShell);
    saveButton->setText(qs(editor_.saveTitle()));
    deleteButton->setVisible(editor_.showsDeleteButton());

    // The first tab: the local-shell editor in place of the General tab for a local shell.
    QWidget* first = nullptr;
    GeneralProfileEditing* firstEditing = nullptr;
    if (editor_.isLocalShell())
    {
        localShellTab = new LocalShellTabWidget(localShellEditing_, services_.themes, tabs);
        first = localShellTab;
        firstEditing = &localShellEditing_;
    }
    else
    {
        generalTab = new GeneralTabWidget(generalEditing_, services_.themes, tabs);
        first = generalTab;
        firstEditing = &generalEditing_;
    }
    first->setObjectName("General");
    connectionTab = new ConnectionTabWidget(connectionEditing_, tabs);
    connectionTab->setObjectName("ConnectionTab");
    advancedTab = new AdvancedTabWidget(advancedEditing_, tabs);
    advancedTab->setObjectName("AdvancedTab");
    tabs->addWidget(first);
    tabs->addWidget(connectionTab);
    tabs->addWidget(advancedTab);
    editor_.setTabs(firstEditing, &connectionEditing_, &advancedEditing_);
    placeButtonsLastInFocusChain();
    selectGeneralTab();
}

void HostSettingsWidget::placeButtonsLastInFocusChain()
{
    // The tabs are made after the buttons, so Tab would reach the page buttons, Cancel and Save before
    // the fields: Tab goes from the tags straight to the shown page's fields, and the buttons follow the
    // last widget of the tabs (the page buttons also answer their own keys).
    QWidget* last = nullptr;
    for (QWidget* next = nextInFocusChain(); next != this; next = next->nextInFocusChain())
        if (tabs->isAncestorOf(next) && (next->focusPolicy() & Qt::TabFocus))
            last = next;
    if (!last)
        return;
    QWidget::setTabOrder(last, generalTabButton);
    QWidget::setTabOrder(generalTabButton, connectionTabButton);
    QWidget::setTabOrder(connectionTabButton, advancedTabButton);
    QWidget::setTabOrder(advancedTabButton, deleteButton);
    QWidget::setTabOrder(deleteButton, cancelButton);
    QWidget::setTabOrder(cancelButton, saveButton);
}

bool HostSettingsWidget::eventFilter(QObject* watched, QEvent* event)
{
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (event->type() != QEvent::Shortcut || !button || !tabButtons_->buttons().contains(button))
        return QWidget::eventFilter(watched, event);
    selectConfigTab(button);
    // The keyboard goes to the page's first field: the page buttons come after the fields when tabbing.
    QWidget* page = tabs->currentWidget();
    for (QWidget* next = page ? page->nextInFocusChain() : nullptr; next && next != page;
         next = next->nextInFocusChain())
        if (page->isAncestorOf(next) && next->isVisibleTo(page) && next->isEnabled() &&
            (next->focusPolicy() & Qt::TabFocus))
        {
            next->setFocus(Qt::ShortcutFocusReason);
            return true;
        }
    button->setFocus(Qt::ShortcutFocusReason);
    return true;
}

void HostSettingsWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    if (std::exchange(appeared_, true))
    {
        // Its tab back in front, or a question about it: the fields keep what the user typed and the
        // keyboard stays where it was.
        editor_.willAppear();
        editor_.didAppear();
        return;
    }
    editor_.willAppear();
    tagsField->setText(qs([&] {
        std::string joined;
        for (const auto& token : editor_.tagTokens)
            joined += (joined.empty() ? "" : ", ") + token;
        return joined;
    }()));
    if (const auto& profile = editor_.profile())
    {
        nameField->setText(qs(profile->name().value_or("")));
        const auto showName = [this] {
            const auto& current = editor_.profile();
            if (!current)
                return;
            if (const auto name = qs(current->name().value_or("")); name != nameField->text())
            {
                nameField->setText(name);
                editor_.nameDidChange(name.toStdString());
            }
        };
        nameSubscription_ = profile->observeProperty("name", showName);
        contextSubscription_ = editor_.context()->observeObjectsDidChange(
            [showName](const derodata::ObjectsDidChange&) { showName(); });
    }
    editor_.didAppear();
    if (generalTab)
        generalTab->reload();
    if (localShellTab)
        localShellTab->reload();
    if (connectionTab)
        connectionTab->reload();
    if (advancedTab)
        advancedTab->reload();
}

void HostSettingsWidget::hideEvent(QHideEvent* event)
{
    if (!event->spontaneous())
        editor_.willDisappear();
    QWidget::hideEvent(event);
}

void HostSettingsWidget::keyPressEvent(QKeyEvent* event)
{
    // Fields pass on the keys they do not use (a line edit's Return, Escape without a popup), as they
    // would to a dialog's default and cancel buttons.
    if (event->modifiers() & ~Qt::KeypadModifier)
    {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key())
    {
        case Qt::Key_Return:
        case Qt::Key_Enter: saveButton->click(); break;
        case Qt::Key_Escape: cancelButton->click(); break;
        default: QWidget::keyPressEvent(event); return;
    }
    event->accept();
}

void HostSettingsWidget::tagsEdited(const QString& text)
{
    // Tokens are separated by commas. A token the user types becomes a lower-case tag name; one that was
    // already there (the profile's own tags, which may have capitals) keeps its name, so typing a new
    // tag after "Team" neither renames nor doubles it.
    const auto& before = editor_.tagTokens;
    auto parts = text.split(QLatin1Char(','));
    std::vector<std::string> tokens;
    for (auto& part : parts)
    {
        auto token = part.trimmed().toStdString();
        if (token.empty())
            continue;
        if (std::find(before.begin(), before.end(), token) == before.end())
        {
            part = qs(ProfileEditor::representedObject(part.toStdString()));
            token = part.trimmed().toStdString();
        }
        tokens.push_back(std::move(token));
    }
    editor_.tagTokens = std::move(tokens);
    if (const auto shown = parts.join(QLatin1Char(',')); shown != text)
    {
        const int cursor = tagsField->cursorPosition();
        tagsField->setText(shown);
        tagsField->setCursorPosition(cursor);
    }
    offerTagCompletions();
}

void HostSettingsWidget::offerTagCompletions()
{
    const auto text = tagsField->text();
    const auto typed = text.mid(text.lastIndexOf(QLatin1Char(',')) + 1).trimmed();
    QStringList completions;
    if (!typed.isEmpty())
        for (const auto& name : editor_.tagCompletions(typed.toStdString()))
            completions << qs(name);
    static_cast<QStringListModel*>(tagCompleter_->model())->setStringList(completions);
    if (completions.isEmpty() || !tagsField->hasFocus())
        tagCompleter_->popup()->hide();
    else
        tagCompleter_->complete();
}

app::ui::TabTitle HostSettingsWidget::tabTitle() const { return app::ui::makeAttributedTitle(titleText_); }

void HostSettingsWidget::saveDocument() { editor_.saveDocument(true); }

void HostSettingsWidget::cancelHost() { editor_.cancelHost(true); }

void HostSettingsWidget::deleteHost() { editor_.deleteHost(); }

void HostSettingsWidget::selectConfigTab(QAbstractButton* button)
{
    if (!button || button->objectName().isEmpty())
        return;
    for (auto* other : tabButtons_->buttons())
        other->setChecked(other == button);
    for (int index = 0; index < tabs->count(); ++index)
    {
        const auto name = tabs->widget(index)->objectName();
        if (name == button->objectName() || name == button->objectName() + "Tab")
            tabs->setCurrentIndex(index);
    }
}

bool HostSettingsWidget::askToSaveChanges(const QString& message, const QString& saveButtonTitle,
                                          bool passSender)
{
    return editor_.askToSaveChanges(message.toStdString(), saveButtonTitle.toStdString(), passSender);
}

std::optional<profiles::WindowHandle> HostSettingsWidget::window() const
{
    if (!isVisible())
        return std::nullopt;
    return app::ui::windowHandle(QWidget::window());
}

void HostSettingsWidget::endEditing()
{
    if (auto* focused = QApplication::focusWidget(); focused && isAncestorOf(focused))
        focused->clearFocus();
}

void HostSettingsWidget::focusNameField()
{
    // The whole name is selected, so typing replaces a new profile's placeholder name.
    nameField->setFocus(Qt::OtherFocusReason);
    nameField->selectAll();
}

void HostSettingsWidget::selectGeneralTab() { selectConfigTab(generalTabButton); }

void HostSettingsWidget::showTitle(const std::string& prefix, const std::string& name)
{
    titleText_ = qs(prefix) + QStringLiteral(" \u2014 ") + qs(name);
    if (isVisible())
        QWidget::window()->setWindowTitle(titleText_);
    if (titleChanged)
        titleChanged(titleText_);
}

} // namespace velk::settings::ui
