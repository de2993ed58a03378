#pragma once
#include <VelkProfiles/ImportConflicts.hpp>

#include <QPointer>
#include <QWidget>

#include <string>

namespace velk::window
{

// The replace question of an import as a modal dialog: "Replace", "Skip", "Keep Both" and an
// "Apply to All" check box. Main thread, from a Qt slot.
class QtImportConflictDialog final : public profiles::ImportConflictDialog
{
  public:
    explicit QtImportConflictDialog(QWidget* parent = nullptr) : parent_(parent) {}
    profiles::ReplaceAnswer askToReplace(const std::string& message) override;

  private:
    QPointer<QWidget> parent_;
};

} // namespace velk::window
