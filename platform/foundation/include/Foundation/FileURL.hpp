#pragma once
// Questions about file locations that the file manager answers on other systems: the desktop's Trash and
// free names for new files; and the percent-encoding that file URLs and Trash records use.

#include <filesystem>
#include <string>
#include <string_view>

namespace foundation
{

// The value of a hexadecimal digit of either case; -1 for any other byte.
[[nodiscard]] int hexDigitValue(char c);

// The text with each "%" and two hexadecimal digits replaced by the byte they name; a "%" not followed by
// two hexadecimal digits stays as it stands.
[[nodiscard]] std::string percentDecoded(std::string_view text);

// Whether the desktop's Trash ($XDG_DATA_HOME/Trash) holds an item trashed from this absolute path, as
// its ".trashinfo" records say. False when it does not or when the Trash cannot be read.
[[nodiscard]] bool isInTrash(const std::filesystem::path& path);

// A path as a ".trashinfo" record's "Path=" line keeps it: every byte but ASCII letters, digits, "-._~"
// and "/" percent-encoded, so a blank, a "%" or a line break in a name cannot change what the record says.
[[nodiscard]] std::string trashInfoPath(const std::filesystem::path& path);

// The path itself when nothing exists there (not even a dangling link), else the first free numbered
// variant: "report.pdf" → "report (1).pdf", "report (2).pdf", …; "archive.tar.gz" → "archive.tar (1).gz";
// "notes" → "notes (1)". Only a suggestion: another process may take the name before the caller does, so
// callers create the file exclusively (O_EXCL) and ask again when it exists.
[[nodiscard]] std::filesystem::path nextAvailableFileURL(const std::filesystem::path& path);

} // namespace foundation
