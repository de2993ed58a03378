#pragma once
// Every bench runs in a home of its own, as every test does: HOME, the XDG folders and XDG_RUNTIME_DIR
// in a temporary folder that is removed afterwards, and where nss_wrapper is installed an account
// database that names that home too (for ssh, sshd and the login program). Nothing a bench or a program
// it starts writes lands in the user's home, whatever the bench's own code sets up.

namespace bench
{

// Re-executes this program under the tests' home wrapper, unless it runs under it already; returns only
// then. On failure it says why and exits: a bench never runs in the user's home. Call it first in main,
// before any thread starts.
void runInOwnHome(int argc, char** argv);

} // namespace bench
