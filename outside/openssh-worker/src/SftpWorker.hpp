#pragma once
// The sftp kind of the worker: serves SFTPServiceProtocol on the application's connection.

namespace worker
{

// Connects to the helper's service, relays the anonymous endpoint and serves one sftp run. Returns the
// process's exit status.
int runSftpWorker(const char* service);

} // namespace worker
