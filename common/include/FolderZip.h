#pragma once
// Packs a folder tree into a zip archive (minizip over zlib). Paths and entry
// names are narrow ANSI-code-page texts; entry names use '\' as separator.
#include <string>

using ZipArchiveHandle = void*;  // an archive opened for writing (minizip's zipFile)

bool ZipFolder(const std::string& folderPath, const std::string& archivePath,
               const std::string& baseEntryName);
bool AddFolderToZip(ZipArchiveHandle archive, const std::string& folderPath,
                    const std::string& baseEntryName);
bool AddFileToZip(ZipArchiveHandle archive, const std::string& entryName, const std::string& filePath);
