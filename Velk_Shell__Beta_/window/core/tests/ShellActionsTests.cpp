// The terminal tab's command decisions: remote paths from selections, the quick-transfer script run by a
// real sh and bash in a temporary home, and the validation table of the tab's menu items.

#include <VelkWindowCore/ShellActions.hpp>

#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace
{

using namespace velk::window;

TEST(ShellActions, SelectedRemotePath)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> text;
        std::int64_t length;
        std::optional<std::string> folder;
        std::optional<std::string> expected;
    };
    const std::string long1023(1023, 'a');
    const Case cases[] = {
        {"file in folder", "notes.txt", 9, "/srv/www", "/srv/www/notes.txt"},
        {"no folder", "notes.txt", 9, std::nullopt, std::nullopt},
        {"absolute", "/etc/hosts", 10, std::nullopt, "/etc/hosts"},
        {"home relative", "~/a.log", 7, "/srv", "~/a.log"},
        {"escaped blank", "my\\ file", 8, "/srv", "/srv/my file"},
        {"two lines", "a\nb", 3, "/srv", std::nullopt},
        {"empty", "", 0, "/srv", std::nullopt},
        {"1023 units", long1023, 1023, "/", "/" + long1023},
        {"1024 units", std::string(1024, 'a'), 1024, "/srv", std::nullopt},
        {"no text", std::nullopt, 4, "/srv", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(selectedRemotePath(c.text, c.length, c.folder), c.expected) << c.name;
}

TEST(ShellActions, ValidationTable)
{
    ShellActionContext local;
    ShellActionContext connected{true, true, "/srv/a.txt", "/srv"};
    ShellActionContext connectedNoFolder{true, true, std::nullopt, std::nullopt};
    ShellActionContext disconnected{true, false, "/srv/a.txt", "/srv"};

    EXPECT_EQ(validateShellAction("duplicateItem:", local).title, "Duplicate Current Terminal");
    EXPECT_EQ(validateShellAction("downloadFiles:", connected).title, "Download “/srv/a.txt”");
    EXPECT_EQ(validateShellAction("downloadFiles:", disconnected).title, "Download File");
    EXPECT_EQ(validateShellAction("downloadFilesAs:", connected).title, "Download “/srv/a.txt” and Save To…");
    EXPECT_EQ(validateShellAction("downloadFilesAs:", connectedNoFolder).title, "Download File and Save To…");
    EXPECT_EQ(validateShellAction("uploadFiles:", connected).title, "Upload to “/srv”");
    EXPECT_EQ(validateShellAction("uploadFiles:", connectedNoFolder).title, std::nullopt);
    EXPECT_EQ(validateShellAction("uploadFiles:", local).title, "Upload Files…");
    // A local shell has no host: what needs one is disabled there, enabled in an SSH tab connected or not.
    for (const auto* action : {"downloadFiles:", "downloadFilesAs:", "uploadFiles:", "downUploadFiles:",
                               "toggleConnect:", "showInspector:"})
    {
        EXPECT_FALSE(validateShellAction(action, local).enabled) << action;
        EXPECT_TRUE(validateShellAction(action, disconnected).enabled) << action;
        EXPECT_TRUE(validateShellAction(action, connected).enabled) << action;
    }
    EXPECT_TRUE(validateShellAction("duplicateItem:", local).enabled);

    // Quick transfer: only while connected and the folder is unknown; checked once it is known.
    auto quick = validateShellAction("enableQuickTransfer:", connectedNoFolder);
    EXPECT_TRUE(quick.enabled);
    EXPECT_EQ(quick.checked, false);
    quick = validateShellAction("enableQuickTransfer:", connected);
    EXPECT_FALSE(quick.enabled);
    EXPECT_EQ(quick.checked, true);
    EXPECT_FALSE(validateShellAction("enableQuickTransfer:", local).enabled);

    EXPECT_TRUE(validateShellAction("reconnect:", disconnected).enabled);
    EXPECT_FALSE(validateShellAction("reconnect:", local).enabled);
    EXPECT_TRUE(validateShellAction("copy:", local).enabled);
    EXPECT_EQ(validateShellAction("copy:", local).title, std::nullopt);
}

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

std::string quoted(const std::string& text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

TEST(ShellActions, QuickTransferScriptReportsTheFolderAtEachPrompt)
{
    velk::test::TempHome home;
    const auto command = quickTransferCommand();
    ASSERT_TRUE(command.starts_with("sh -c '"));
    ASSERT_TRUE(command.ends_with(" && . \"$HOME/.shrc_Velk_Shell\"\n"));
    EXPECT_EQ(command.find("curl"), std::string::npos);
    EXPECT_EQ(command.find("http"), std::string::npos);

    // The line as bash would run it, twice (the start-up file gets one line), then a prompt in a folder
    // whose name needs escaping.
    const auto folder = home.path() / "50% off é";
    std::filesystem::create_directories(folder);
    const std::string line = command.substr(0, command.size() - 1);
    const auto script =
        line + "; " + line + "; cd " + quoted(folder.string()) + " && HOSTNAME=box; eval \"$PROMPT_COMMAND\"";
    const auto output = run("HOME=" + quoted(home.path().string()) + " bash --norc --noprofile -c " +
                            quoted(script) + " 2>&1");
    std::string expectedPath;
    for (unsigned char c : folder.string())
    {
        if (std::isalnum(c) || std::string_view("/._~-").find(static_cast<char>(c)) != std::string_view::npos)
            expectedPath += static_cast<char>(c);
        else
        {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            expectedPath += hex;
        }
    }
    EXPECT_EQ(output, "\033]7;file://box" + expectedPath + "\007");

    std::ifstream rc(home.path() / ".bashrc");
    std::stringstream text;
    text << rc.rdbuf();
    EXPECT_EQ(text.str(), "[ -f \"$HOME/.shrc_Velk_Shell\" ] && . \"$HOME/.shrc_Velk_Shell\"\n");
    EXPECT_EQ(velk::test::fileMode(home.path() / ".shrc_Velk_Shell") & 0777, 0600U);
}

} // namespace
