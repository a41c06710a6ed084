// The card's file commands: selecting, reading, writing, creating and deleting files of the ISO/IEC 7816-4
// file system under the master file 3F00. Paths are hexadecimal text of the file identifiers below the master
// file, four digits each ("CD00CD01"). None of these routines opens a transaction or a secure channel:
// callers hold the scopes around them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "terminal/ByteVector.h"
#include "terminal/card/File.h"

namespace Orv::Middleware::Terminal {

class Card;

// SELECT of the master file; any answer other than 9000 fails with -5 and the status word.
void SelectMasterFile(Card& card);

// Selects the file by its path and reads its control parameters and content into a new File. Whole mode
// (sized false) reads chunk after chunk until the card reports the end; sized mode reads the content's single
// TLV element and nothing after it.
std::shared_ptr<File> SelectAndReadFile(Card& card, const std::string& path, bool sized);

// Creates the file the object describes under its parent (the path without its last four digits).
void CreateCardFile(Card& card, const std::shared_ptr<File>& file);
// Writes the object's content into its file from offset 0.
void UpdateCardFile(Card& card, const std::shared_ptr<File>& file);
void DeleteCardFile(Card& card, const std::string& path);
// True exactly when the card selects the file (9000).
bool CardFileExists(Card& card, const std::string& path);
// Up to count bytes at content offset L - count, L being the length of the content's TLV element; empty when
// the file cannot be selected, is no longer than 4 bytes, or holds fewer than count value bytes.
ByteVector ReadFileTail(Card& card, const std::string& path, std::uint16_t count);

}  // namespace Orv::Middleware::Terminal
