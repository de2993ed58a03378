#pragma once
// The one persistent container of the application, "VelkSSH": the store file "VelkSSH.sqlite" in the
// application's data folder and the main-queue view context every subsystem reads and writes through.

#include <VelkProfiles/Profile.hpp>

#include <DeroData/PersistentContainer.hpp>
#include <DeroData/Predicate.hpp>

#include <filesystem>
#include <memory>
#include <vector>

namespace velk::profiles
{

class ProfileStack : public derodata::PersistentContainer
{
  public:
    // Created and loaded on first use (from any thread). A store that cannot be loaded ends the program
    // with "Unresolved error " and the error.
    static ProfileStack& shared();
    // $XDG_DATA_HOME/<bundle identifier, or "DeroDataStack">/VelkSSH.sqlite, worked out once.
    static const std::filesystem::path& storeURL();

    // A container over the given store file, loaded; the folder is made when missing.
    static derodata::Expected<std::unique_ptr<ProfileStack>> open(const std::filesystem::path& storeFile);
    // The same, ending the program in an orderly way when the store cannot be loaded.
    static std::unique_ptr<ProfileStack> openOrExit(const std::filesystem::path& storeFile);

    // Creates and saves the default local-shell profile when the store has no local-shell profile.
    // Runs on the view context's queue and waits; callable from any thread but never from inside work
    // the main thread waits for.
    void ensureLocalShellProfile();

    // Priority descending, then name ascending (localized, ignoring case): pinned profiles first.
    static const std::vector<derodata::SortDescriptor>& defaultSortDescriptors();

  private:
    ProfileStack();
};

} // namespace velk::profiles
