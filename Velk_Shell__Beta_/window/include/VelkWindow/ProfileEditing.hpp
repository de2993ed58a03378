#pragma once
// What quitting and closing a window ask of a content view controller that edits a profile (the profile
// editor implements it; the window layer only asks). Main thread.

#include <string>

namespace velk::window
{

class SaveBeforeClosing
{
  public:
    virtual ~SaveBeforeClosing() = default;
    // Without unsaved changes: cancels the editing and answers true. With some: asks the user (save,
    // cancel, discard) and answers false when the user cancelled or the profile did not validate.
    virtual bool askToSaveChanges(const std::string& message, const std::string& saveButtonTitle,
                                  bool passSelfAsSender) = 0;
    // Whether askToSaveChanges would ask the user (something is not saved yet).
    [[nodiscard]] virtual bool hasUnsavedChanges() const = 0;
};

} // namespace velk::window
