#include <VelkWindowCore/ShellActions.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <Misc/ShellString.hpp>

#include <filesystem>

namespace velk::window
{

namespace
{
// One single-quoted shell word: every ' becomes '\'' .
std::string singleQuoted(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}
} // namespace

std::optional<std::string> selectedRemotePath(const std::optional<std::string>& selectedText,
                                              std::int64_t selectedLength,
                                              const std::optional<std::string>& workingDirectory)
{
    if (selectedLength <= 0 || selectedLength >= 1024 || !selectedText)
        return std::nullopt;
    if (selectedText->find('\n') != std::string::npos)
        return std::nullopt;
    auto text = misc::shellUnescaped(*selectedText);
    if (text.starts_with("/") || text.starts_with("~/"))
        return text;
    if (!workingDirectory)
        return std::nullopt;
    return (std::filesystem::path(*workingDirectory) / text).string();
}

std::string quickTransferRcText()
{
    // Byte by byte (C locale), percent-encoding what a file URL cannot hold as it is, so a folder named
    // "50% off" or one with non-ASCII letters reads back as it is.
    return R"(# Written by Velk Shell: reports the working directory before each prompt, so quick download
# and upload know where the shell is.
__velk_shell_report_cwd() {
  local LC_ALL=C __velk_shell_path="$PWD" __velk_shell_url= __velk_shell_rest __velk_shell_char
  while [ -n "$__velk_shell_path" ]; do
    __velk_shell_rest=${__velk_shell_path#?}
    __velk_shell_char=${__velk_shell_path%"$__velk_shell_rest"}
    case $__velk_shell_char in
      [a-zA-Z0-9/._~-]) __velk_shell_url=$__velk_shell_url$__velk_shell_char ;;
      *) __velk_shell_url=$__velk_shell_url$(printf '%%%02X' "'$__velk_shell_char") ;;
    esac
    __velk_shell_path=$__velk_shell_rest
  done
  printf '\033]7;file://%s%s\007' "${HOSTNAME:-$(uname -n)}" "$__velk_shell_url"
}
if [ -n "${ZSH_VERSION-}" ]; then
  case " ${precmd_functions[*]-} " in
    *" __velk_shell_report_cwd "*) ;;
    *) precmd_functions+=(__velk_shell_report_cwd) ;;
  esac
elif [ -n "${BASH_VERSION-}" ]; then
  case ";${PROMPT_COMMAND-};" in
    *";__velk_shell_report_cwd;"*) ;;
    *) PROMPT_COMMAND="__velk_shell_report_cwd${PROMPT_COMMAND:+;$PROMPT_COMMAND}" ;;
  esac
fi
)";
}

std::string quickTransferScript()
{
    const std::string file = "$HOME/" + std::string(QuickTransferRcFile);
    const std::string source = "[ -f \"" + file + "\" ] && . \"" + file + "\"";
    // The file is written whole each time; a start-up file gets the line that reads it only once.
    return "umask 077; printf '%s' " + singleQuoted(quickTransferRcText()) + " > \"" + file +
           "\" || exit 1; for rc in \"$HOME/.bashrc\" \"$HOME/.zshrc\"; do "
           "if [ -f \"$rc\" ] || { [ \"$rc\" = \"$HOME/.bashrc\" ] && command -v bash >/dev/null; }; then "
           "grep -qs '" +
           std::string(QuickTransferRcFile) + "' \"$rc\" || printf '%s\\n' " + singleQuoted(source) +
           " >> \"$rc\"; fi; done";
}

std::string quickTransferCommand()
{
    return "sh -c " + singleQuoted(quickTransferScript()) + " && . \"$HOME/" +
           std::string(QuickTransferRcFile) + "\"\n";
}

ItemValidation validateShellAction(std::string_view action, const ShellActionContext& context)
{
    ItemValidation result;
    const bool named = context.connected && context.remotePath;
    if (action == "duplicateItem:")
        result.title = app::LocalizedStrings::commonActionDuplicateTerminal();
    else if (action == "downloadFiles:")
        result.title = named ? app::formatString(app::LocalizedStrings::commonActionDownloadFile(),
                                                 {*context.remotePath})
                             : app::LocalizedStrings::commonActionDownloadFileFallback();
    else if (action == "downloadFilesAs:")
        result.title = named ? app::formatString(app::LocalizedStrings::commonActionDownloadFileAndSaveTo(),
                                                 {*context.remotePath})
                             : app::LocalizedStrings::commonActionDownloadFileAndSaveToFallback();
    else if (action == "uploadFiles:")
    {
        if (!context.connected)
            result.title = app::LocalizedStrings::commonActionUploadFileFallback();
        else if (context.workingDirectory)
            result.title = app::formatString(app::LocalizedStrings::commonActionUploadFile(),
                                             {*context.workingDirectory});
    }
    else if (action == "enableQuickTransfer:")
    {
        result.enabled = context.connected && !context.workingDirectory;
        result.checked = context.workingDirectory.has_value();
    }
    else if (action == "reconnect:")
        result.enabled = context.isSecureShell;
    // A local shell has no host to connect, inspect or transfer files with.
    if (!context.isSecureShell &&
        (action == "toggleConnect:" || action == "showInspector:" || action == "downUploadFiles:" ||
         action == "downloadFiles:" || action == "downloadFilesAs:" || action == "uploadFiles:"))
        result.enabled = false;
    return result;
}

} // namespace velk::window
