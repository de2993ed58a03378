#include "VelkHelper/ProcessTable.hpp"

#include <VelkCore/UniqueFd.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace helper
{

namespace
{

// The whole text of an open /proc file, read from its start, so that a file kept open gives its
// current text; none when it cannot be read (as the files of a process that has been reaped).
std::optional<std::string> readFromStart(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;)
    {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
        // The files read here give all they hold to one read that has room for it, so a short read is
        // the end: asking again only to be told so would cost a system call per file.
        if (static_cast<std::size_t>(n) < sizeof buffer)
            break;
    }
    return text;
}

// The whole of a small /proc file; none when it cannot be opened or read.
std::optional<std::string> readProcFile(const std::string& path)
{
    velk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return readFromStart(fd.get());
}

std::optional<std::vector<std::string>> parseArguments(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text.size())
    {
        auto end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size(); // a process that rewrote its arguments may leave the last one open
        arguments.emplace_back(text, start, end - start);
        start = end + 1;
    }
    if (arguments.empty())
        return std::nullopt;
    return arguments;
}

template <class T>
std::optional<T> parseNumber(std::string_view text)
{
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string procPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The children of a process's first thread: all of its children when it has one thread.
std::string mainThreadChildrenPath(pid_t pid)
{
    auto id = std::to_string(pid);
    return "/proc/" + id + "/task/" + id + "/children";
}

// Whether this kernel lists children per thread (CONFIG_PROC_CHILDREN); asked once.
bool kernelListsChildren()
{
    static const bool Lists = ::access("/proc/thread-self/children", R_OK) == 0;
    return Lists;
}

struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

} // namespace

std::optional<std::vector<std::string>> processArguments(pid_t pid)
{
    auto text = readProcFile(procPath(pid, "cmdline"));
    if (!text)
        return std::nullopt;
    return parseArguments(*text);
}

std::optional<ProcessStatus> parseProcessStatus(const std::string& text)
{
    // "pid (comm) state ppid pgrp ..." — comm may hold blanks and parentheses: the last ')' ends it.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest(text);
    rest.remove_prefix(close + 1);
    while (!rest.empty())
    {
        auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // Fields after comm, counted from 0: state, ppid, pgrp, … num_threads is the 18th, starttime the 20th.
    if (fields.size() < 20 || fields[0].size() != 1)
        return std::nullopt;
    auto parent = parseNumber<pid_t>(fields[1]);
    auto group = parseNumber<pid_t>(fields[2]);
    auto session = parseNumber<pid_t>(fields[3]);
    auto threads = parseNumber<long>(fields[17]);
    auto start = parseNumber<unsigned long long>(fields[19]);
    if (!parent || !group || !session || !threads || !start)
        return std::nullopt;
    return ProcessStatus{fields[0][0], *parent, *group, *session, *threads, *start};
}

std::optional<ProcessStatus> processStatus(pid_t pid)
{
    auto text = readProcFile(procPath(pid, "stat"));
    if (!text)
        return std::nullopt;
    return parseProcessStatus(*text);
}

std::vector<SessionMember> sessionMembers(pid_t session)
{
    std::vector<SessionMember> members;
    Dir proc(::opendir("/proc"));
    if (!proc)
        return members;
    while (auto* entry = ::readdir(proc.get()))
    {
        auto pid = parseNumber<pid_t>(entry->d_name);
        if (!pid)
            continue;
        auto status = processStatus(*pid);
        if (status && status->session == session && status->state != 'Z')
            members.push_back({*pid, status->processGroup});
    }
    return members;
}

ProcessTable::ProcessTable(ProcessFiles& files) : files_(&files)
{
    for (auto& [pid, kept] : files_->processes_)
        kept.seen = kept.checked = false;
}

ProcessTable::~ProcessTable()
{
    if (files_ != nullptr)
        std::erase_if(files_->processes_, [](const auto& entry) { return !entry.second.seen; });
}

std::optional<std::string> ProcessTable::read(pid_t pid, Leaf leaf)
{
    auto path = [&] {
        switch (leaf)
        {
            case Leaf::Stat: return procPath(pid, "stat");
            case Leaf::Children: return mainThreadChildrenPath(pid);
            case Leaf::Arguments: return procPath(pid, "cmdline");
        }
        return std::string();
    };
    if (files_ == nullptr)
        return readProcFile(path());

    auto& processes = files_->processes_;
    auto it = processes.find(pid);
    if (it != processes.end() && !it->second.checked)
    {
        // Kept files are used only once their stat shows that their process is still there: a kept
        // stat that cannot be read was of a process that has been reaped, and the pid may be another's.
        auto text = readFromStart(it->second.stat.get());
        if (!text)
        {
            processes.erase(it);
            it = processes.end();
        }
        else
        {
            it->second.seen = it->second.checked = true;
            if (leaf == Leaf::Stat)
                return text;
        }
    }
    if (it == processes.end())
    {
        if (processes.size() >= ProcessFiles::MaxProcesses)
            return readProcFile(path());
        velk::UniqueFd stat(::open(procPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
        auto text = stat ? readFromStart(stat.get()) : std::nullopt;
        if (!text)
            return leaf == Leaf::Stat ? std::nullopt : readProcFile(path());
        it = processes.try_emplace(pid).first;
        it->second.stat = std::move(stat);
        it->second.seen = it->second.checked = true;
        if (leaf == Leaf::Stat)
            return text;
    }
    auto& kept = it->second;
    auto& fd = leaf == Leaf::Stat ? kept.stat : leaf == Leaf::Children ? kept.children : kept.arguments;
    if (!fd)
        fd.reset(::open(path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    auto text = readFromStart(fd.get());
    if (!text && leaf != Leaf::Stat)
        fd.reset(); // opened again when next asked for
    return text;
}

std::optional<ProcessStatus> ProcessTable::status(pid_t pid)
{
    if (auto known = statuses_.find(pid); known != statuses_.end())
        return known->second;
    auto text = read(pid, Leaf::Stat);
    auto status = text ? parseProcessStatus(*text) : std::nullopt;
    if (status)
        statuses_.emplace(pid, *status);
    return status;
}

std::optional<std::vector<std::string>> ProcessTable::arguments(pid_t pid)
{
    auto text = read(pid, Leaf::Arguments);
    if (!text)
        return std::nullopt;
    return parseArguments(*text);
}

std::optional<std::vector<pid_t>> ProcessTable::childrenOf(pid_t pid)
{
    if (auto it = children_.find(pid); it != children_.end())
        return it->second;
    auto children = listChildren(pid);
    children_.emplace(pid, children);
    return children;
}

std::optional<std::vector<pid_t>> ProcessTable::listChildren(pid_t pid)
{
    if (kernelListsChildren())
    {
        // A process with one thread has one children file, the one named after the process: reading
        // it directly spares listing the process's threads. Its status is most often at hand already,
        // read when its parent's children were listed.
        auto status = this->status(pid);
        if (status && status->threads == 1)
        {
            if (auto text = read(pid, Leaf::Children))
            {
                std::vector<pid_t> children;
                addLiveChildren(*text, children);
                return children;
            }
        }
        return listChildrenOfThreads(pid);
    }

    if (!byParent_)
        scan();
    if (::access(procPath(pid, "stat").c_str(), F_OK) != 0)
        return std::nullopt;
    std::vector<pid_t> children;
    if (auto it = byParent_->find(pid); it != byParent_->end())
    {
        for (const auto& entry : it->second)
            children.push_back(entry.pid);
    }
    return children;
}

std::optional<std::vector<pid_t>> ProcessTable::listChildrenOfThreads(pid_t pid)
{
    Dir tasks(::opendir(procPath(pid, "task").c_str()));
    if (!tasks)
        return std::nullopt;
    std::vector<pid_t> children;
    while (auto* entry = ::readdir(tasks.get()))
    {
        auto tid = parseNumber<pid_t>(entry->d_name);
        if (!tid)
            continue;
        auto text =
            readProcFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(*tid) + "/children");
        if (text)
            addLiveChildren(*text, children);
    }
    return children;
}

void ProcessTable::addLiveChildren(std::string_view listing, std::vector<pid_t>& children)
{
    while (!listing.empty())
    {
        auto end = listing.find(' ');
        if (auto child = parseNumber<pid_t>(listing.substr(0, end)))
        {
            auto status = this->status(*child);
            if (status && status->state != 'Z')
                children.push_back(*child);
        }
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    }
}

void ProcessTable::scan()
{
    byParent_.emplace();
    Dir proc(::opendir("/proc"));
    if (!proc)
        return;
    while (auto* entry = ::readdir(proc.get()))
    {
        auto pid = parseNumber<pid_t>(entry->d_name);
        if (!pid)
            continue;
        auto status = processStatus(*pid);
        if (!status || status->state == 'Z')
            continue;
        (*byParent_)[status->parent].push_back(Entry{*pid, status->startTime});
    }
    for (auto& [parent, children] : *byParent_)
    {
        std::sort(children.begin(), children.end(), [](const Entry& a, const Entry& b) {
            return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
        });
    }
}

} // namespace helper
