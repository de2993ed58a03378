#pragma once
// A small model shaped like the application's: profiles with tags (many to many) and forwardings
// (one to many, cascading), plus a fresh temporary folder per test.

#include <DeroData/PersistentContainer.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace derodata::testing
{

class Profile : public ManagedObject
{
  protected:
    void awakeFromInsert() override
    {
        setPrimitiveValue("uuid", Uuid::random());
        setPrimitiveValue("port", std::int64_t{22});
    }
};

std::shared_ptr<const Model> makeModel();

using TempDir = velk::test::TempDir;

// A container over <dir>/VelkSSH.sqlite, loaded; aborts the test on a load error.
std::unique_ptr<PersistentContainer> openContainer(const TempDir& dir,
                                                   std::shared_ptr<const Model> model = makeModel());

} // namespace derodata::testing
