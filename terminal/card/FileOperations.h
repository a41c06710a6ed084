// The object-level file operations behind the card-profile actions of File and the typed files: each checks
// its argument (code -4, nothing sent) and then runs the file commands. The identity, picture,
// card-information and serial-number files live at fixed paths, so their Get takes an empty identifier.
#pragma once

#include <memory>
#include <string>

#include "terminal/card/File.h"

namespace Orv::Middleware::Terminal {

class Card;

// File by path: control parameters and the whole content.
std::shared_ptr<File> GetFileObject(Card& card, const std::string& identifier);
void CreateFileObject(Card& card, const std::shared_ptr<File>& file);
// Also the update of every typed file: the content written to the file named by the object's identifier.
void UpdateFileObject(Card& card, const std::shared_ptr<File>& file);
void DeleteFileObject(Card& card, const std::string& identifier);
// The deletion of every typed file: the file named by the identifier, with no check of it.
void DeleteFileAtPath(Card& card, const std::string& identifier);

std::shared_ptr<FileIdentity> GetFileIdentity(Card& card, const std::string& identifier);
std::shared_ptr<FilePicture> GetFilePicture(Card& card, const std::string& identifier);
std::shared_ptr<FileCardInfo> GetFileCardInfo(Card& card, const std::string& identifier);
std::shared_ptr<FileSerialNumber> GetFileSerialNumber(Card& card, const std::string& identifier);
std::shared_ptr<FileCertificate> GetFileCertificate(Card& card, const std::string& identifier);
// True when the picture file can be selected.
bool FilePictureExists(Card& card, const std::string& identifier);

// Creation of a typed file; the fixed-path files refuse an object whose identifier is not their path.
void CreateFileIdentity(Card& card, const std::shared_ptr<FileIdentity>& file);
void CreateFilePicture(Card& card, const std::shared_ptr<FilePicture>& file);
void CreateFileCardInfo(Card& card, const std::shared_ptr<FileCardInfo>& file);
void CreateFileSerialNumber(Card& card, const std::shared_ptr<FileSerialNumber>& file);
void CreateFileCertificate(Card& card, const std::shared_ptr<FileCertificate>& file);

}  // namespace Orv::Middleware::Terminal
