#pragma once
// Every test of a program shares one process: variables are put back afterwards.

#include <VelkTestSupport/TempHome.hpp>

using velk::test::ScopedEnv;
