/*
 * Reports a fatal message on standard error and to syslog at critical level, then aborts.
 */
#include "Fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

namespace misc::detail
{
void fatal(const std::string& message)
{
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    syslog(LOG_CRIT, "%s", message.c_str());
    std::abort();
}
} // namespace misc::detail
