#pragma once
// Messages for the system log (the journal on a systemd desktop): failures that are absorbed and
// that no user is shown.

#include <syslog.h>

#include <string>

namespace velk::profiles
{

inline void systemLog(const std::string& message) { ::syslog(LOG_ERR, "%s", message.c_str()); }

} // namespace velk::profiles
