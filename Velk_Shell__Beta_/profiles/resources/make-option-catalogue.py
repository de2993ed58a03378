#!/usr/bin/env python3
# Writes the ssh option catalogue: share/velk-shell/OptionsInfo.plist and OptionGroups.plist.
# Usage: make-option-catalogue.py <share/velk-shell folder>
import plistlib
YN=['yes','no']
# (name, type, candidates, strict, help)
groups = []
def group(name, *opts): groups.append((name, list(opts)))
O={}
def opt(name, typ='string', cand=None, strict=False, help=''):
    O[name]=(typ,cand,strict,help)
    return name

group('Connection',
 opt('HostName', help='The real host name or address to log into; numeric IPv4 and IPv6 addresses are accepted.'),
 opt('Port', 'integer', help='The port number to connect to on the remote host (default 22).'),
 opt('User', help='The user name to log in as.'),
 opt('AddressFamily','choice',['any','inet','inet6'], help='Which address family to use when connecting: any, inet (IPv4 only) or inet6 (IPv6 only).'),
 opt('BindAddress', help='Use the given address on the local machine as the source address of the connection.'),
 opt('BindInterface', help='Use the address of the given local interface as the source address of the connection.'),
 opt('ConnectTimeout','integer', help='Timeout in seconds used when connecting to the SSH server, instead of the system TCP timeout.'),
 opt('ConnectionAttempts','integer', help='Number of tries (one per second) to make before exiting.'),
 opt('ServerAliveInterval','integer', help='Seconds of silence from the server after which a message is sent through the encrypted channel to request a response.'),
 opt('ServerAliveCountMax','integer', help='Number of server alive messages sent without an answer before the connection is ended.'),
 opt('TCPKeepAlive','choice',YN, help='Whether the system sends TCP keepalive messages to the other side.'),
 opt('IPQoS', help='IPv4 type-of-service or DSCP class for the connection, for interactive and non-interactive sessions.'),
 opt('ProxyJump', help='Connect through one or more jump hosts, given as [user@]host[:port] separated by commas.'),
 opt('ProxyCommand', strict=True, help='Command used to connect to the server; it reads from standard input and writes to standard output.'),
 opt('ProxyUseFdpass','choice',YN, strict=True, help='The proxy command passes back a connected file descriptor instead of relaying data.'),
 opt('Compression','choice',YN, help='Whether to use compression.'),
 opt('RekeyLimit', help='Maximum amount of data (and optionally time) that may be transmitted before the session key is renegotiated.'),
 opt('SessionType','choice',['none','subsystem','default'], help='Session type requested from the server: none (no shell), subsystem or default (shell or command).'),
 opt('RequestTTY','choice',['no','yes','force','auto'], help='Whether to request a pseudo-terminal for the session.'),
 opt('RemoteCommand', help='Command to execute on the remote machine after connecting.'),
 opt('StdinNull','choice',YN, help='Redirect standard input from /dev/null.'),
 opt('ForkAfterAuthentication','choice',YN, strict=True, help='Go to the background just before command execution.'),
 opt('EscapeChar', help='The escape character (default ~); "none" disables it.'),
 opt('EnableEscapeCommandline','choice',YN, help='Enable the command line in the escape menu of interactive sessions.'),
 opt('BatchMode','choice',YN, help='Disable user interaction such as password prompts and host key confirmation.'),
)
group('Canonicalization',
 opt('CanonicalizeHostname','choice',['no','yes','always'], help='Whether host names are rewritten by looking them up in CanonicalDomains.'),
 opt('CanonicalDomains', help='Domain suffixes searched when canonicalizing host names.'),
 opt('CanonicalizeFallbackLocal','choice',YN, help='Whether to fall back to the system resolver when canonicalization fails.'),
 opt('CanonicalizeMaxDots','integer', help='Maximum number of dots in a host name before canonicalization is disabled.'),
 opt('CanonicalizePermittedCNAMEs', help='Rules that say which CNAMEs may be followed when canonicalizing host names.'),
)
group('Authentication',
 opt('PreferredAuthentications', help='Order in which the client tries authentication methods.'),
 opt('PubkeyAuthentication','choice',['yes','no','unbound','host-bound'], help='Whether to try public key authentication.'),
 opt('PasswordAuthentication','choice',YN, help='Whether to use password authentication.'),
 opt('KbdInteractiveAuthentication','choice',YN, help='Whether to use keyboard-interactive authentication.'),
 opt('KbdInteractiveDevices', help='List of methods to use in keyboard-interactive authentication.'),
 opt('NumberOfPasswordPrompts','integer', help='Number of password prompts before giving up.'),
 opt('HostbasedAuthentication','choice',YN, help='Whether to try rhosts-based authentication with public key authentication.'),
 opt('HostbasedAcceptedAlgorithms', help='Signature algorithms used for host-based authentication.'),
 opt('PubkeyAcceptedAlgorithms', help='Signature algorithms used for public key authentication.'),
 opt('IdentityFile', help='File from which the user\'s private key identity is read.'),
 opt('CertificateFile', help='File from which the user\'s certificate is read.'),
 opt('IdentitiesOnly','choice',YN, help='Use only the identities named in the configuration, even when the agent offers more.'),
 opt('IdentityAgent', strict=True, help='Socket of the authentication agent; "none" disables the agent, "SSH_AUTH_SOCK" uses that variable.'),
 opt('AddKeysToAgent','choice',['no','yes','confirm','ask'], help='Whether keys used for authentication are added to the running agent.'),
 opt('ForwardAgent','choice',YN, help='Whether the connection to the authentication agent is forwarded to the remote machine.'),
 opt('PKCS11Provider', strict=True, help='PKCS#11 provider library used to talk to a token holding keys.'),
 opt('SecurityKeyProvider', strict=True, help='Library used to talk to FIDO security keys.'),
 opt('RequiredRSASize','integer', help='Minimum RSA key size in bits accepted for user and host keys.'),
 opt('EnableSSHKeysign','choice',YN, help='Enable the helper program ssh-keysign for host-based authentication.'),
 opt('GSSAPIAuthentication','choice',YN, help='Whether user authentication based on GSSAPI is allowed.'),
 opt('GSSAPIDelegateCredentials','choice',YN, help='Forward (delegate) GSSAPI credentials to the server.'),
 opt('GSSAPIKeyExchange','choice',YN, help='Whether key exchange based on GSSAPI may be used.'),
 opt('GSSAPIKexAlgorithms', help='GSSAPI key exchange algorithms that may be used.'),
 opt('GSSAPIClientIdentity', help='GSSAPI client identity to use when connecting.'),
 opt('GSSAPIServerIdentity', help='GSSAPI server identity expected when connecting.'),
 opt('GSSAPIRenewalForcesRekey','choice',YN, help='Renewed GSSAPI credentials trigger a rekey of the connection.'),
 opt('GSSAPITrustDns','choice',YN, help='Trust DNS to canonicalize the name of the host being connected to for GSSAPI.'),
)
group('Host Keys',
 opt('StrictHostKeyChecking','choice',['ask','yes','accept-new','no','off'], help='Whether unknown or changed host keys are refused, asked about or accepted.'),
 opt('CheckHostIP','choice',YN, help='Also check the host\'s address in the known_hosts file.'),
 opt('UserKnownHostsFile', help='Files holding the user\'s known host keys.'),
 opt('GlobalKnownHostsFile', help='Files holding the system-wide known host keys.'),
 opt('KnownHostsCommand', strict=True, help='Command whose output lists more known host keys.'),
 opt('HashKnownHosts','choice',YN, help='Hash host names and addresses added to known_hosts.'),
 opt('HostKeyAlgorithms', help='Host key signature algorithms the client wants to use, in order of preference.'),
 opt('HostKeyAlias', help='Alias used instead of the real host name when looking up and saving host keys.'),
 opt('NoHostAuthenticationForLocalhost','choice',YN, help='Skip host authentication for localhost.'),
 opt('UpdateHostKeys','choice',['no','yes','ask'], help='Accept extra host keys that the server sends after authentication.'),
 opt('VerifyHostKeyDNS','choice',['no','yes','ask'], help='Verify the remote key with DNS and SSHFP records.'),
 opt('VisualHostKey','choice',YN, help='Show an ASCII art picture of the remote host key fingerprint.'),
 opt('FingerprintHash','choice',['sha256','md5'], help='Hash algorithm used to show key fingerprints.'),
 opt('RevokedHostKeys', help='File of revoked host keys.'),
)
group('Cryptography',
 opt('Ciphers', help='Ciphers allowed, in order of preference.'),
 opt('MACs', help='Message authentication code algorithms, in order of preference.'),
 opt('KexAlgorithms', help='Key exchange algorithms, in order of preference.'),
 opt('CASignatureAlgorithms', help='Algorithms allowed for signing certificates by certificate authorities.'),
)
group('Forwarding',
 opt('LocalForward', help='Forward a local port to a host and port reachable from the remote machine.'),
 opt('RemoteForward', help='Forward a remote port to a host and port reachable from the local machine.'),
 opt('DynamicForward', help='Forward a local port through the connection as a SOCKS proxy.'),
 opt('ExitOnForwardFailure','choice',YN, help='End the connection when a requested forwarding cannot be set up.'),
 opt('ClearAllForwardings','choice',YN, help='Clear all forwardings given in configuration files and on the command line.'),
 opt('GatewayPorts','choice',YN, help='Allow remote hosts to connect to local forwarded ports.'),
 opt('PermitRemoteOpen', help='Destinations allowed for remote dynamic forwarding.'),
 opt('StreamLocalBindMask', help='Octal file creation mask used for Unix-domain socket forwardings.'),
 opt('StreamLocalBindUnlink','choice',YN, help='Remove an existing Unix-domain socket file before creating a new one for a forwarding.'),
 opt('ForwardX11','choice',YN, help='Forward X11 connections through the secure channel.'),
 opt('ForwardX11Timeout', help='Time after which untrusted X11 forwarding is refused (for example 20m).'),
 opt('ForwardX11Trusted','choice',YN, help='Give remote X11 clients full access to the local display.'),
 opt('XAuthLocation', strict=True, help='Full path of the xauth program.'),
 opt('Tunnel','choice',['no','yes','point-to-point','ethernet'], strict=True, help='Request tun device forwarding between the client and the server.'),
 opt('TunnelDevice', strict=True, help='The tun devices to open on the client and the server (local[:remote]).'),
)
group('Multiplexing',
 opt('ControlMaster','choice',['no','yes','ask','auto','autoask'], strict=True, help='Share several sessions over one network connection.'),
 opt('ControlPath', strict=True, help='Path of the control socket used for connection sharing.'),
 opt('ControlPersist', strict=True, help='Keep the master connection open in the background after the first client ends.'),
)
group('Environment',
 opt('SendEnv', help='Local environment variables sent to the server.'),
 opt('SetEnv', help='Environment variables set on the server (NAME=VALUE).'),
 opt('LocalCommand', strict=True, help='Command executed on the local machine after connecting.'),
 opt('PermitLocalCommand','choice',YN, strict=True, help='Allow LocalCommand and the !command escape.'),
)
group('Logging',
 opt('LogLevel','choice',['QUIET','FATAL','ERROR','INFO','VERBOSE','DEBUG','DEBUG1','DEBUG2','DEBUG3'], help='Verbosity of the messages logged by ssh.'),
 opt('LogVerbose', help='Source files, functions and lines whose debug logging is forced on.'),
 opt('SyslogFacility','choice',['DAEMON','USER','AUTH','LOCAL0','LOCAL1','LOCAL2','LOCAL3','LOCAL4','LOCAL5','LOCAL6','LOCAL7'], help='Facility code used when logging to the system log.'),
)
names=[n for g in groups for n in g[1]]
assert len(names)==len(set(names))
info={}
for n,(t,c,s,h) in O.items():
    e={}
    if t!='string': e['type']=t
    else: e['type']='string'
    if c: e['candidates']=c
    if s: e['strict']=True
    e['help']=h.encode('utf-8')
    info[n]=e
import sys
out=sys.argv[1]
with open(out+'/OptionsInfo.plist','wb') as f: plistlib.dump(info,f,sort_keys=True)
with open(out+'/OptionGroups.plist','wb') as f: plistlib.dump([{'name':g,'options':o} for g,o in groups],f)
print(len(names))
