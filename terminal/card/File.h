// Files of the card's file system as card objects: the plain file with its control parameters and content,
// and the typed files whose content carries the holder's identity, the card data, the picture, a certificate
// or the serial number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "terminal/ByteVector.h"
#include "terminal/card/CardObject.h"

namespace Orv::Middleware::Terminal {

// A file named by its path without the master file ("CD00CD01", "D003"); the last four hexadecimal digits are
// its own identifier.
class File : public ComplexCardObject {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::File";
    // Descriptor byte of a transparent elementary file.
    static constexpr std::uint32_t TransparentDescriptor = 1;

    File(Card* card, std::string path, std::uint32_t descriptor, std::uint8_t shortFileId,
         ByteVector accessRules, std::uint16_t size);
    ~File() override;

    std::uint32_t GetDescriptor() const { return descriptor_; }
    std::uint8_t GetShortFileId() const { return shortFileId_; }
    const ByteVector& GetAccessRules() const { return accessRules_; }
    std::uint16_t GetSize() const { return size_; }
    const ByteVector& GetContent() const { return content_; }
    void SetContent(ByteVector content) { content_ = std::move(content); }

private:
    std::uint32_t descriptor_;
    std::uint8_t shortFileId_;
    ByteVector accessRules_;
    std::uint16_t size_;
    ByteVector content_;
};

// The holder's identity: thirteen text fields held as raw bytes, the content being element 01 around them.
// A setter that stores a different value rebuilds the content and then reports the field's name.
class FileIdentity : public File {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::FileIdentity";
    static constexpr std::string_view Path = "CD00CD01";

    FileIdentity(Card* card, std::string path, std::uint8_t shortFileId, ByteVector accessRules,
                 std::uint16_t size);
    ~FileIdentity() override;

    const std::string& GetFirstName() const { return fields_[0]; }
    const std::string& GetLastName() const { return fields_[1]; }
    const std::string& GetBirthDate() const { return fields_[2]; }
    const std::string& GetBirthPlace() const { return fields_[3]; }
    const std::string& GetGender() const { return fields_[4]; }
    const std::string& GetResidence() const { return fields_[5]; }
    const std::string& GetOib() const { return fields_[6]; }
    const std::string& GetEmployer() const { return fields_[7]; }
    const std::string& GetDepartment() const { return fields_[8]; }
    const std::string& GetFunction() const { return fields_[9]; }
    const std::string& GetReferenceNumber() const { return fields_[10]; }
    const std::string& GetAdditional() const { return fields_[11]; }
    const std::string& GetNationality() const { return fields_[12]; }

    void SetFirstName(const std::string& value) { SetField(0, value); }
    void SetLastName(const std::string& value) { SetField(1, value); }
    void SetBirthDate(const std::string& value) { SetField(2, value); }
    void SetBirthPlace(const std::string& value) { SetField(3, value); }
    void SetGender(const std::string& value) { SetField(4, value); }
    void SetResidence(const std::string& value) { SetField(5, value); }
    void SetOib(const std::string& value) { SetField(6, value); }
    void SetEmployer(const std::string& value) { SetField(7, value); }
    void SetDepartment(const std::string& value) { SetField(8, value); }
    void SetFunction(const std::string& value) { SetField(9, value); }
    void SetReferenceNumber(const std::string& value) { SetField(10, value); }
    void SetAdditional(const std::string& value) { SetField(11, value); }
    void SetNationality(const std::string& value) { SetField(12, value); }

    // Fills the fields from content read from the card, each through its setter; a missing element gives an
    // empty field.
    void Parse(const ByteVector& content);
    // Rebuilds the content from the fields.
    void UpdateContent();

private:
    static constexpr std::size_t FieldCount = 13;
    void SetField(std::size_t index, const std::string& value);

    std::string fields_[FieldCount];
};

// The card's own data: five text fields, the content being element 04 around them.
class FileCardInfo : public File {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::FileCardInfo";
    static constexpr std::string_view Path = "CD00CD03";

    FileCardInfo(Card* card, std::string path, std::uint8_t shortFileId, ByteVector accessRules,
                 std::uint16_t size);
    ~FileCardInfo() override;

    const std::string& GetCardNumber() const { return fields_[0]; }
    const std::string& GetIssueDate() const { return fields_[1]; }
    const std::string& GetExpirationDate() const { return fields_[2]; }
    const std::string& GetIssuer() const { return fields_[3]; }
    const std::string& GetIssuingState() const { return fields_[4]; }

    void SetCardNumber(const std::string& value) { SetField(0, value); }
    void SetIssueDate(const std::string& value) { SetField(1, value); }
    void SetExpirationDate(const std::string& value) { SetField(2, value); }
    void SetIssuer(const std::string& value) { SetField(3, value); }
    void SetIssuingState(const std::string& value) { SetField(4, value); }

    void Parse(const ByteVector& content);
    void UpdateContent();

private:
    static constexpr std::size_t FieldCount = 5;
    void SetField(std::size_t index, const std::string& value);

    std::string fields_[FieldCount];
};

// The holder's picture; the content is element 02 around the picture bytes. Setting it never reports a
// change.
class FilePicture : public File {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::FilePicture";
    static constexpr std::string_view Path = "CD00CD02";

    FilePicture(Card* card, std::string path, std::uint8_t shortFileId, ByteVector accessRules,
                std::uint16_t size);
    ~FilePicture() override;

    const ByteVector& GetPicture() const { return picture_; }
    void SetPicture(const ByteVector& picture);
    // Takes the picture out of element 02; content without it gives an empty picture.
    void Parse(const ByteVector& content);
    void UpdateContent();

private:
    ByteVector picture_;
};

// A certificate file under C000; the content is element 03 around the certificate's DER bytes.
class FileCertificate : public File {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::FileCertificate";

    FileCertificate(Card* card, std::string path, std::uint8_t shortFileId, ByteVector accessRules,
                    std::uint16_t size);
    ~FileCertificate() override;

    const ByteVector& GetCertificate() const { return certificate_; }
    void SetCertificate(const ByteVector& certificate);
    // Takes the certificate out of element 03; content without it (a bare DER certificate, say) gives an
    // empty certificate.
    void Parse(const ByteVector& content);
    void UpdateContent();

private:
    ByteVector certificate_;
};

// The card's serial number file; its content is the serial number itself.
class FileSerialNumber : public File {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::FileSerialNumber";
    static constexpr std::string_view Path = "D003";

    FileSerialNumber(Card* card, std::string path, std::uint8_t shortFileId, ByteVector accessRules,
                     std::uint16_t size);
    ~FileSerialNumber() override;
};

}  // namespace Orv::Middleware::Terminal
