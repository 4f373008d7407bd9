#pragma once

#include "App/MeetingDeepLink.hpp"

namespace quillmere {

// How an item handed to the application is treated.
enum class OpenedFileKind { notAFile, backupArchive, media, unsupported };

// Classification by extension: "qlmbackup" (exactly) is a backup archive; extensions the
// media libraries cannot decode are unsupported; known audio and video types are media.
OpenedFileKind classifyOpenedItem(const ParsedUrl& url);

}  // namespace quillmere
