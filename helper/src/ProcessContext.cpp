/*
 * Keeps a tree of ProcessContext nodes that mirrors a process and its descendants, each with a
 * display name taken from its argument list. create builds a node on its queue, arms an exit
 * source, reads the node's command and creates its children recursively from a ProcessTable. poll
 * compares the table's current children and arguments with what each node holds and raises Fork
 * and Exec events, while the exit source raises Exit. handleEvent applies these events on the
 * queue, unlinks exited nodes from their parent and reports to the delegate. displayNames turns an
 * argument vector into a command and a joined command line, showing a script instead of the
 * interpreter that runs it.
 */
#include "VelkHelper/ProcessContext.hpp"

#include <Misc/ShellString.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace helper
{

namespace
{

// Programs that run a script named by their next argument; the title then shows the script. Tried in
// this order, so "nodejs" matches "node" first.
constexpr std::array<std::string_view, 21> Interpreters{
    "python", "ruby", "node", "nodejs", "php", "perl", "awk",  "sed", "tclsh", "rscript", "slsh",
    "sh",     "ash",  "bash", "dash",   "csh", "tcsh", "scsh", "ksh", "zsh",   "fish",
};

// The last non-empty piece of `word` split at '/', none when there is none.
std::optional<std::string> lastPathPiece(std::string_view word)
{
    // Trailing slashes go first, so "/usr/bin/" gives "bin"; an empty word or one of only slashes
    // gives none.
    while (!word.empty() && word.back() == '/')
        word.remove_suffix(1);
    if (word.empty())
        return std::nullopt;
    auto slash = word.rfind('/');
    return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

bool namesInterpreter(std::string_view word)
{
    // Only ASCII is lowered, so "Python3" matches "python", and '3' after the prefix is not a
    // letter.
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return misc::isAsciiUppercaseLetter(c) ? char(c - 'A' + 'a') : char(c);
    });
    for (auto entry : Interpreters)
    {
        // The first entry that is a prefix decides the result: "shasum" matches "sh", is rejected
        // because 'a' is a letter, and no later entry is tried.
        if (!lower.starts_with(entry))
            continue;
        // "perl5.30" and "tclsh8.6" are Interpreters; "shasum" is not.
        return entry.size() == word.size() ||
               !misc::isAsciiLetter(static_cast<unsigned char>(word[entry.size()]));
    }
    return false;
}

bool looksLikePath(std::string_view word)
{
    // Only explicit paths count, so "python script.py" keeps "python" as the command, while
    // "python ./script.py" shows the script.
    return word.starts_with("~/") || word.starts_with("./") || word.starts_with("../") ||
           word.starts_with("/");
}

} // namespace

std::optional<DisplayNames> displayNames(std::vector<std::string> words)
{
    if (words.empty())
        return std::nullopt;
    // Example: ["/usr/bin/python3", "./tools/run.py", "-v"] becomes ["run.py", "-v"], giving
    // command "run.py" and commandArgs "run.py -v".
    auto name = lastPathPiece(words[0]);
    if (!name)
        return std::nullopt;
    words[0] = std::move(*name);
    if (words.size() >= 2 && namesInterpreter(words[0]) && looksLikePath(words[1]))
    {
        // A script word of only slashes gives no piece, and then the interpreter stays as the
        // command.
        if (auto script = lastPathPiece(words[1]))
        {
            words.erase(words.begin());
            words[0] = std::move(*script);
        }
    }
    DisplayNames names;
    names.command = words[0];
    // Words are joined with single spaces and no quoting, so an argument that contains blanks
    // cannot be told apart.
    for (std::size_t i = 0; i < words.size(); ++i)
        names.commandArgs += (i == 0 ? "" : " ") + words[i];
    return names;
}

ProcessContext::ProcessContext(pid_t pid, dispatch::QueuePtr queue,
                               std::weak_ptr<ProcessContextDelegate> delegate,
                               std::weak_ptr<ProcessContext> parent)
    : pid_(pid), queue_(std::move(queue)), delegate_(std::move(delegate)), parent_(std::move(parent))
{
}

std::shared_ptr<ProcessContext> ProcessContext::create(pid_t pid, dispatch::QueuePtr queue,
                                                       std::weak_ptr<ProcessContextDelegate> delegate,
                                                       std::weak_ptr<ProcessContext> parent,
                                                       ProcessTable& table)
{
    queue->assertCurrent();
    std::shared_ptr<ProcessContext> node(
        new ProcessContext(pid, std::move(queue), std::move(delegate), std::move(parent)));
    // weak_from_this only works once the shared_ptr owns the node, so the exit source and the
    // child nodes are set up here rather than in the constructor.
    node->startExitSource();
    node->updateCommand();
    node->updateChildren(table);
    return node;
}

ProcessContext::~ProcessContext()
{
    // Cancelling the source on destruction stops exit events for a node that is no longer held.
    if (source_)
        source_->cancel();
}

void ProcessContext::startExitSource()
{
    // A process that is already gone has no source; its parent's next listing drops the node.
    auto source = dispatch::ProcessSource::create(pid_, queue_);
    if (!source)
        return;
    source_ = std::move(*source);
    // The handler holds only a weak pointer, so the source does not keep its node alive; each exit
    // gets a fresh ProcessTable because none is at hand here.
    source_->setEventHandler([weak = weak_from_this()] {
        if (auto self = weak.lock())
        {
            ProcessTable table;
            self->handleEvent(Exit, table);
        }
    });
    source_->resume();
}

std::shared_ptr<ProcessContext> ProcessContext::find(pid_t pid)
{
    // Searches depth first and walks children from last to first, returning the first node that
    // matches.
    if (pid_ == pid)
        return shared_from_this();
    for (auto it = children_.rbegin(); it != children_.rend(); ++it)
    {
        if (auto found = (*it)->find(pid))
            return found;
    }
    return nullptr;
}

void ProcessContext::poll(ProcessTable& table)
{
    std::uint32_t events = 0;
    // The comparison depends on order, so a reordered listing also counts as Fork; an unreadable
    // listing raises nothing.
    auto listed = table.childrenOf(pid_);
    if (listed)
    {
        std::vector<pid_t> current;
        for (const auto& child : children_)
            current.push_back(child->pid_);
        if (current != *listed)
            events |= Fork;
    }
    auto arguments = table.arguments(pid_);
    // Exec is raised only when arguments could be read and differ from the stored ones.
    if (arguments && arguments != arguments_)
        events |= Exec;
    if (events != 0)
        handleEvent(events, table);

    auto children = children_; // handling a child's event may change this list
    for (const auto& child : children)
        child->poll(table);
}

void ProcessContext::handleEvent(std::uint32_t events, ProcessTable& table)
{
    queue_->assertCurrent();
    auto keepAlive = shared_from_this(); // leaving the parent's list must not end this call
    if (events & Fork)
        updateChildren(table);
    if (events & Exit)
    {
        if (auto parent = parent_.lock())
        {
            auto& siblings = parent->children_;
            // The first sibling equal to this node under operator== is removed.
            auto it = std::find_if(siblings.begin(), siblings.end(),
                                   [&](const auto& node) { return *node == *this; });
            if (it != siblings.end())
                siblings.erase(it);
        }
        if (auto delegate = delegate_.lock())
            delegate->processContextDidExit(*this);
    }
    if (events & Exec)
        updateCommand();
    // The delegate hears of a change for every handled event, including an exit.
    if (auto delegate = delegate_.lock())
        delegate->processContextDidChange(*this);
}

void ProcessContext::updateChildren(ProcessTable& table)
{
    auto listed = table.childrenOf(pid_);
    // A missing or empty listing drops every child node.
    if (!listed || listed->empty())
    {
        children_.clear();
        return;
    }
    std::vector<std::shared_ptr<ProcessContext>> children;
    children.reserve(listed->size());
    // The list is rebuilt in listed order: known pids keep their existing nodes and sources, and
    // new pids get nodes created recursively with this node as parent.
    for (pid_t pid : *listed)
    {
        auto it = std::find_if(children_.begin(), children_.end(),
                               [&](const auto& node) { return node->pid_ == pid; });
        if (it != children_.end())
            children.push_back(*it);
        else
            children.push_back(create(pid, queue_, delegate_, weak_from_this(), table));
    }
    children_ = std::move(children);
}

void ProcessContext::updateCommand() { updateCommand(processArguments(pid_)); }

void ProcessContext::updateCommand(std::optional<std::vector<std::string>> arguments)
{
    arguments_ = std::move(arguments);
    // When the arguments or display names cannot be had, command_ and commandArgs_ keep their
    // earlier values.
    if (!arguments_)
        return;
    if (auto names = displayNames(*arguments_))
    {
        command_ = std::move(names->command);
        commandArgs_ = std::move(names->commandArgs);
    }
}

} // namespace helper
