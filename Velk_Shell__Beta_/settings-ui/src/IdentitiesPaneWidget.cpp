#include <VelkSettingsUI/IdentitiesPaneWidget.hpp>

#include <VelkAppUI/QtUserInteraction.hpp>

#include <MiscUI/TableRows.hpp>
#include <MiscUI/Workspace.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace velk::settings::ui
{

void DesktopWorkspace::activateFileViewerSelecting(const std::vector<std::filesystem::path>& files)
{
    QList<QUrl> urls;
    for (const auto& file : files)
        urls << QUrl::fromLocalFile(QString::fromStdString(file.string()));
    misc::ui::Workspace::shared().revealItems(urls);
}

IdentitiesPaneWidget::IdentitiesPaneWidget(IdentitiesPane::Environment environment, QWidget* parent)
    : QWidget(parent), environment_(environment), pane_(environment)
{
    auto* layout = new QVBoxLayout(this);
    tableView = new QTableWidget(0, 3, this);
    tableView->setObjectName("IdentitiesTableView");
    tableView->setHorizontalHeaderLabels({tr("Name"), tr("Type"), tr("Path")});
    tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView->verticalHeader()->hide();
    tableView->horizontalHeader()->setStretchLastSection(true);
    tableView->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(tableView);

    auto* buttons = new QHBoxLayout;
    const auto button = [&](const QString& title, const QString& name) {
        auto* made = new QPushButton(title, this);
        made->setObjectName(name);
        buttons->addWidget(made);
        return made;
    };
    connect(button(tr("Import Private Keys\u2026"), "ImportPrivateKeysButton"), &QPushButton::clicked, this,
            &IdentitiesPaneWidget::importPrivateKeys);
    connect(button(tr("Import Certificates\u2026"), "ImportCertificatesButton"), &QPushButton::clicked, this,
            &IdentitiesPaneWidget::importCertificates);
    connect(button(QString::fromStdString(app::LocalizedStrings::commonActionDelete()), "DeleteButton"),
            &QPushButton::clicked, this, [this] { deleteIdentities(); });
    connect(button(QString::fromStdString(app::LocalizedStrings::commonActionReveal()), "RevealButton"),
            &QPushButton::clicked, this, [this] { showInFileManager(); });
    buttons->addStretch();
    layout->addLayout(buttons);

    connect(tableView, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
        const auto index = tableView->indexAt(point);
        if (!index.isValid())
            return;
        const auto row = static_cast<std::size_t>(index.row());
        QMenu menu(this);
        auto* remove = menu.addAction(QString::fromStdString(app::LocalizedStrings::commonActionDelete()));
        auto* reveal = menu.addAction(QString::fromStdString(app::LocalizedStrings::commonActionReveal()));
        auto* chosen = menu.exec(tableView->viewport()->mapToGlobal(point));
        if (chosen == remove)
            deleteIdentities(row);
        else if (chosen == reveal)
            showInFileManager(row);
    });
    token_ = environment_.container.identities.observe([this](const auto&, const auto&) { reload(); });
    reload();
}

void IdentitiesPaneWidget::reload()
{
    const auto identities = environment_.container.identities.value();
    tableView->setRowCount(static_cast<int>(identities.size()));
    for (int row = 0; row < static_cast<int>(identities.size()); ++row)
    {
        const auto& record = identities[static_cast<std::size_t>(row)];
        tableView->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(record.name)));
        tableView->setItem(
            row, 1, new QTableWidgetItem(QString::fromStdString(record.typeName.value_or(record.type))));
        tableView->setItem(row, 2, new QTableWidgetItem(QString::fromStdString(record.path)));
    }
}

RowSet IdentitiesPaneWidget::selectedRows() const
{
    RowSet rows;
    for (int row : misc::ui::selectedRowIndexes(*tableView))
        rows.insert(static_cast<std::size_t>(row));
    return rows;
}

void IdentitiesPaneWidget::selectRows(const RowSet& rows)
{
    tableView->clearSelection();
    auto* selection = tableView->selectionModel();
    for (auto row : rows)
        selection->select(tableView->model()->index(static_cast<int>(row), 0),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    if (!rows.empty())
        tableView->scrollTo(tableView->model()->index(static_cast<int>(*rows.begin()), 0));
}

RowSet IdentitiesPaneWidget::targetRows(std::optional<std::size_t> clickedRow) const
{
    RowSet rows;
    for (int row :
         misc::ui::clickedOrSelectedRowIndexes(*tableView, clickedRow ? static_cast<int>(*clickedRow) : -1))
        rows.insert(static_cast<std::size_t>(row));
    return rows;
}

void IdentitiesPaneWidget::importIdentities(profiles::IdentityKind kind)
{
    if (auto selection = pane_.importIdentities(kind, app::ui::windowHandle(window()), selectedRows()))
        selectRows(*selection);
}

void IdentitiesPaneWidget::importPrivateKeys() { importIdentities(profiles::IdentityKind::privateKey); }

void IdentitiesPaneWidget::importCertificates() { importIdentities(profiles::IdentityKind::certificate); }

void IdentitiesPaneWidget::deleteIdentities(std::optional<std::size_t> clickedRow)
{
    if (auto selection = pane_.deleteRows(targetRows(clickedRow)))
        selectRows(*selection);
}

void IdentitiesPaneWidget::showInFileManager(std::optional<std::size_t> clickedRow)
{
    pane_.showInFileManager(targetRows(clickedRow));
}

} // namespace velk::settings::ui
