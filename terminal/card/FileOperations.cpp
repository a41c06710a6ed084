// Argument checks and typed reads of the file operations.
#include "terminal/card/FileOperations.h"

#include <string_view>

#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/FileCommands.h"

namespace Orv::Middleware::Terminal {

namespace {

// The checks below end here before any file command runs, so a refused argument leaves the card
// untouched.
[[noreturn]] void ThrowArgument(const char* message) {
    throw TerminalException(TerminalError::InvalidArgument, message);
}

// Tests for emptiness alone; whether the text is valid hexadecimal is left to the file commands
// that decode it.
void RequireIdentifier(const std::string& identifier) {
    if (identifier.empty()) ThrowArgument("Empty identifier is not allowed.");
}

void RequireEmptyIdentifier(const std::string& identifier) {
    if (!identifier.empty()) ThrowArgument("Identifier has to be empty.");
}

void RequireFile(const std::shared_ptr<File>& file) {
    if (!file) ThrowArgument("Invalid File pointer.");
}

// The null check has to come first because the comparison dereferences the pointer. The text is
// compared exactly, so "cd00cd01" is refused where "CD00CD01" is expected.
void RequirePath(const std::shared_ptr<File>& file, std::string_view path) {
    RequireFile(file);
    if (file->GetIdentifier() != path) ThrowArgument("Invalid identifier.");
}

// Reads the content's single element and hands it to the typed object, which keeps the file's control
// parameters with descriptor 1.
template <typename T>
std::shared_ptr<T> ReadTypedFile(Card& card, const std::string& path) {
    // Sized mode stops at the end of the element, so unused space behind it is not read: a header
    // of 01 82 01 2C announces 300 value bytes and makes 1 + 3 + 300 = 304 bytes to read.
    const std::shared_ptr<File> file = SelectAndReadFile(card, path, true);
    auto typed =
        std::make_shared<T>(&card, path, file->GetShortFileId(), file->GetAccessRules(), file->GetSize());
    typed->Parse(file->GetContent());
    return typed;
}

}  // namespace

// Reads in whole mode, since content at an arbitrary path need not be a TLV element whose length
// could bound the read.
std::shared_ptr<File> GetFileObject(Card& card, const std::string& identifier) {
    RequireIdentifier(identifier);
    return SelectAndReadFile(card, identifier, false);
}

// Sends the control parameters only; the object's content reaches the card through a later
// UpdateFileObject.
void CreateFileObject(Card& card, const std::shared_ptr<File>& file) {
    RequireFile(file);
    CreateCardFile(card, file);
}

// Writes just as many bytes as the content has: old bytes beyond a shorter content stay in the
// file, and empty content selects the file but writes nothing.
void UpdateFileObject(Card& card, const std::shared_ptr<File>& file) {
    RequireFile(file);
    UpdateCardFile(card, file);
}

void DeleteFileObject(Card& card, const std::string& identifier) {
    RequireIdentifier(identifier);
    DeleteCardFile(card, identifier);
}

void DeleteFileAtPath(Card& card, const std::string& identifier) { DeleteCardFile(card, identifier); }

std::shared_ptr<FileIdentity> GetFileIdentity(Card& card, const std::string& identifier) {
    RequireEmptyIdentifier(identifier);
    return ReadTypedFile<FileIdentity>(card, std::string(FileIdentity::Path));
}

std::shared_ptr<FilePicture> GetFilePicture(Card& card, const std::string& identifier) {
    RequireEmptyIdentifier(identifier);
    return ReadTypedFile<FilePicture>(card, std::string(FilePicture::Path));
}

std::shared_ptr<FileCardInfo> GetFileCardInfo(Card& card, const std::string& identifier) {
    RequireEmptyIdentifier(identifier);
    return ReadTypedFile<FileCardInfo>(card, std::string(FileCardInfo::Path));
}

std::shared_ptr<FileSerialNumber> GetFileSerialNumber(Card& card, const std::string& identifier) {
    RequireEmptyIdentifier(identifier);
    const std::string path(FileSerialNumber::Path);
    // Whole mode is needed because the serial number has no TLV header. Sized mode would take its
    // second byte for a length: a number starting 31 05 would be cut after 1 + 1 + 5 = 7 bytes.
    const std::shared_ptr<File> file = SelectAndReadFile(card, path, false);
    auto serial = std::make_shared<FileSerialNumber>(&card, path, file->GetShortFileId(),
                                                     file->GetAccessRules(), file->GetSize());
    serial->SetContent(file->GetContent());
    return serial;
}

std::shared_ptr<FileCertificate> GetFileCertificate(Card& card, const std::string& identifier) {
    RequireIdentifier(identifier);
    return ReadTypedFile<FileCertificate>(card, identifier);
}

// False stands for any status other than 9000 to the SELECT by path, not just a missing file; a
// failing SELECT of the master file throws instead.
bool FilePictureExists(Card& card, const std::string& identifier) {
    RequireEmptyIdentifier(identifier);
    return CardFileExists(card, std::string(FilePicture::Path));
}

void CreateFileIdentity(Card& card, const std::shared_ptr<FileIdentity>& file) {
    RequirePath(file, FileIdentity::Path);
    CreateCardFile(card, file);
}

void CreateFilePicture(Card& card, const std::shared_ptr<FilePicture>& file) {
    RequirePath(file, FilePicture::Path);
    CreateCardFile(card, file);
}

void CreateFileCardInfo(Card& card, const std::shared_ptr<FileCardInfo>& file) {
    RequirePath(file, FileCardInfo::Path);
    CreateCardFile(card, file);
}

void CreateFileSerialNumber(Card& card, const std::shared_ptr<FileSerialNumber>& file) {
    RequirePath(file, FileSerialNumber::Path);
    CreateCardFile(card, file);
}

// Certificates have no fixed path to compare with, so only the pointer is checked here;
// CreateCardFile refuses an identifier that is empty or not a multiple of four digits.
void CreateFileCertificate(Card& card, const std::shared_ptr<FileCertificate>& file) {
    RequireFile(file);
    CreateCardFile(card, file);
}

}  // namespace Orv::Middleware::Terminal
