#pragma once

#include <string>
#include <vector>

namespace quillmere::bus {

// Asks the desktop's file manager, through org.freedesktop.FileManager1 on the session bus, to
// open the folders that hold `uris` (file URIs) with those items selected. False when no file
// manager offers the interface or it does not answer within `timeoutMilliseconds`; the caller
// then opens the folder itself.
bool showItemsInFileManager(const std::vector<std::string>& uris, const std::string& startupId = {},
                            int timeoutMilliseconds = 3000);

// "file://" and the percent-encoded absolute path.
std::string fileUri(const std::string& absolutePath);

}  // namespace quillmere::bus
