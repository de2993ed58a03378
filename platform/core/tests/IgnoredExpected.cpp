// Must not compile: an ignored Expected is an error (see the velkcore_ignored_expected test).
#include <VelkCore/Expected.hpp>

velk::Expected<void> save();

void caller() { save(); }
