// Batch lines and transport arguments of the sftp kind.

#include <OpenSSHWorkerCore/SftpRun.hpp>

#include <algorithm>

namespace worker
{

// Splits a line into words, shell fashion. Runs of spaces or tabs separate words, and a backslash
// takes the next character literally. Single quotes keep everything up to the closing quote, and
// double quotes do the same but also allow backslash escapes. Example: `get -p "a b" c` gives verb
// "get", flags "p" and args ["a b", "c"].
velk::Expected<BatchCommand> parseBatchLine(std::string_view line)
{
    // A NUL, CR or LF anywhere rejects the whole line before any splitting, so no word can ever
    // carry one of them.
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos ||
        line.find('\n') != std::string_view::npos)
        return velk::fail(velk::Error::decode("read a batch line", "control character in the line"));
    std::vector<std::string> words;
    std::vector<bool> quoted; // a quoted word is never a flag: "-name" is a path
    std::size_t i = 0;
    while (i < line.size())
    {
        if (line[i] == ' ' || line[i] == '\t')
        {
            ++i;
            continue;
        }
        std::string word;
        bool wasQuoted = false;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
        {
            char c = line[i++];
            // Any quote or escape character marks the whole word, even if it wraps only part of
            // it, so `'-'x` still counts as quoted and is never taken as a flag.
            if (c == '\\' || c == '"' || c == '\'')
                wasQuoted = true;
            if (c == '\\')
            {
                // A lone backslash at the end has nothing to escape, so the line fails instead of
                // dropping it.
                if (i == line.size())
                    return velk::fail(velk::Error::decode("read a batch line", "a backslash ends the line"));
                word.push_back(line[i++]);
            }
            else if (c == '"' || c == '\'')
            {
                bool closed = false;
                while (i < line.size())
                {
                    char q = line[i++];
                    if (q == c)
                    {
                        closed = true;
                        break;
                    }
                    // Inside double quotes a backslash takes the next character as it is; inside
                    // single quotes it stays a literal backslash.
                    if (q == '\\' && c == '"' && i < line.size())
                        q = line[i++];
                    word.push_back(q);
                }
                if (!closed)
                    return velk::fail(velk::Error::decode("read a batch line", "unterminated quote"));
            }
            else
                word.push_back(c);
        }
        // A pair of empty quotes such as `""` still yields an empty word, because the inner loop
        // was entered on the quote character.
        words.push_back(std::move(word));
        quoted.push_back(wasQuoted);
    }
    BatchCommand command;
    // A blank or whitespace-only line gives a command with an empty verb, no flags and no args.
    if (words.empty())
        return command;
    command.verb = words.front();
    std::size_t w = 1;
    // Flags are the unquoted "-…" words before the paths.
    for (; w < words.size() && !quoted[w] && words[w].size() > 1 && words[w][0] == '-'; ++w)
    {
        // "--" ends the flags and is itself dropped, so any later "-x" words become paths; a lone
        // "-" has size 1 and is already a path.
        if (words[w] == "--")
        {
            ++w;
            break;
        }
        // Letters from all flag words are joined without separators: "-r -P" gives "rP".
        command.flags += words[w].substr(1);
    }
    command.args.assign(words.begin() + static_cast<std::ptrdiff_t>(w), words.end());
    return command;
}

// Turns sftp-style command-line words into arguments for an ssh transport that runs the sftp
// subsystem on the destination host. The four fixed options in front turn off X11 and agent
// forwarding, local commands and all forwardings.
velk::Expected<std::vector<std::string>> sftpTransportArguments(const std::vector<std::string>& sftpArguments)
{
    std::vector<std::string> out{"-oForwardX11 no", "-oPermitLocalCommand no", "-oClearAllForwardings yes",
                                 "-oForwardAgent no"};
    std::optional<std::string> destination;
    for (std::size_t i = 0; i < sftpArguments.size(); ++i)
    {
        const std::string& a = sftpArguments[i];
        // An option's value is either glued to it ("-ifile") or the next word, which this lambda
        // consumes by advancing i.
        auto value = [&]() -> velk::Expected<std::string> {
            if (a.size() > 2)
                return a.substr(2);
            if (i + 1 >= sftpArguments.size())
                return velk::fail(velk::Error::logic("read the sftp arguments", a + " needs a value"));
            return sftpArguments[++i];
        };
        // Once a destination has been seen, any further word fails, so the destination must be the
        // last word.
        if (destination)
            return velk::fail(velk::Error::logic("read the sftp arguments", "words after the destination"));
        // Any word that does not start with '-', or a lone "-", becomes the destination.
        if (a.size() < 2 || a[0] != '-')
        {
            destination = a;
            continue;
        }
        char flag = a[1];
        // Value-less flags may repeat their letter ("-vvv") and are passed on unchanged, but a mix
        // such as "-vC" is refused.
        if (flag == '4' || flag == '6' || flag == 'C' || flag == 'v')
        {
            if (a.find_first_not_of(flag, 1) != std::string::npos)
                return velk::fail(velk::Error::logic("read the sftp arguments", "unknown option " + a));
            out.push_back(a);
            continue;
        }
        auto v = value();
        if (!v)
            return velk::fail(v.error());
        switch (flag)
        {
            case 'F': out.insert(out.end(), {"-F", *v}); break;
            case 'i': out.insert(out.end(), {"-i", *v}); break;
            case 'o': out.insert(out.end(), {"-o", *v}); break;
            // The values of -J and -P are passed on as single ProxyJump and Port options.
            case 'J': out.insert(out.end(), {"-oProxyJump " + *v}); break;
            case 'P': out.insert(out.end(), {"-oPort " + *v}); break;
            case 'c': out.insert(out.end(), {"-c", *v}); break;
            default: return velk::fail(velk::Error::logic("read the sftp arguments", "unknown option " + a));
        }
    }
    if (!destination || destination->empty())
        return velk::fail(velk::Error::logic("read the sftp arguments", "no destination"));

    // [user@]host[:path], the host possibly an IPv6 address in brackets; the path part is not used.
    std::string rest = *destination;
    std::string user;
    // The user is whatever precedes the last '@' before any '['; with no '[' it is the last '@' in
    // the whole word. Example: "a@b@host:/x" gives user "a@b" and host "host".
    if (auto at = rest.rfind('@', rest.find('[') == std::string::npos ? std::string::npos : rest.find('['));
        at != std::string::npos)
    {
        user = rest.substr(0, at);
        rest = rest.substr(at + 1);
    }
    std::string host;
    // A bracketed host is what lies inside the brackets, so "[::1]:/tmp" gives "::1"; otherwise
    // the host ends at the first ':'.
    if (rest.starts_with('['))
    {
        auto close = rest.find(']');
        if (close == std::string::npos)
            return velk::fail(velk::Error::logic("read the sftp arguments", "unclosed bracket"));
        host = rest.substr(1, close - 1);
    }
    else
        host = rest.substr(0, rest.find(':'));
    // A host or user starting with '-' is refused, as is an empty host such as that of
    // "user@:path".
    if (host.empty() || host[0] == '-' || (!user.empty() && user[0] == '-'))
        return velk::fail(velk::Error::logic("read the sftp arguments", "bad destination"));
    if (!user.empty())
        out.insert(out.end(), {"-l", user});
    // "-s" asks ssh for the named subsystem, and "--" ends ssh's options before the host.
    out.insert(out.end(), {"-s", "--", host, "sftp"});
    return out;
}

} // namespace worker
