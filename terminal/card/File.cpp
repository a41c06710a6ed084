// File objects and the content formats of the typed files: one-byte tags, BER lengths up to 82 HH LL.
#include "terminal/card/File.h"

#include <array>
#include <utility>

#include "terminal/Encoding.h"
#include "terminal/TlvBuilder.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr std::array<const char*, 13> IdentityProperties = {
    "FirstName", "LastName",   "BirthDate", "BirthPlace",      "Gender",     "Residence",   "Oib",
    "Employer",  "Department", "Function",  "ReferenceNumber", "Additional", "Nationality",
};

constexpr std::array<const char*, 5> CardInfoProperties = {
    "CardNumber", "IssueDate", "ExpirationDate", "Issuer", "IssuingState",
};

constexpr std::string_view IdentityTag = "01";
constexpr std::string_view PictureTag = "02";
constexpr std::string_view CertificateTag = "03";
constexpr std::string_view CardInfoTag = "04";

// The tag of the field at index (01 for the first) as two hex digits.
std::string FieldTag(std::size_t index) {
    const auto tag = static_cast<std::uint8_t>(index + 1);
    return HexText(&tag, 1);
}

// Outer tag around one element per field, the fields' tags numbered from 01 in order; every field is written,
// also when empty. The outer tags are used as containers although their constructed bit is clear.
template <std::size_t N>
ByteVector EncodeTextFields(std::string_view outerTag, const std::string (&fields)[N]) {
    TlvBuilder builder;
    builder.Open(outerTag);
    for (std::size_t i = 0; i < N; ++i) builder.Add(FieldTag(i), StringToBytes(fields[i], Encoding::Raw));
    builder.Close();
    return builder.GetData();
}

// Stores a changed text field and its rebuilt content together, then reports the change. The content is built
// before anything is stored, so a value too large to encode leaves field and content as they were.
template <std::size_t N>
void SetTextField(File& file, std::string (&fields)[N], std::string_view outerTag, std::size_t index,
                  const std::string& value, const char* propertyName) {
    if (fields[index] == value) return;
    std::string previous = std::exchange(fields[index], value);
    ByteVector content;
    try {
        content = EncodeTextFields(outerTag, fields);
    } catch (...) {
        fields[index] = std::move(previous);
        throw;
    }
    file.SetContent(std::move(content));
    file.MarkChanged(propertyName);
}

// Each field in table order from its path below the outer tag, through the setter.
template <typename T, std::size_t N>
void ParseTextFields(T& file, const ByteVector& content, std::string_view outerTag,
                     void (T::*setField)(std::size_t, const std::string&)) {
    const TlvBuilder reader(content);
    for (std::size_t i = 0; i < N; ++i) {
        std::string path(outerTag);
        path += '/';
        path += FieldTag(i);
        (file.*setField)(i, BytesToString(reader.GetValue(path), Encoding::Raw));
    }
}

ByteVector EncodeSingle(std::string_view tag, const ByteVector& value) {
    TlvBuilder builder;
    builder.Add(tag, value);
    return builder.GetData();
}

}  // namespace

File::File(Card* card, std::string path, std::uint32_t descriptor, std::uint8_t shortFileId,
           ByteVector accessRules, std::uint16_t size)
    : ComplexCardObject(card, std::move(path)),
      descriptor_(descriptor),
      shortFileId_(shortFileId),
      accessRules_(std::move(accessRules)),
      size_(size) {}

File::~File() = default;

FileIdentity::FileIdentity(Card* card, std::string path, std::uint8_t shortFileId, ByteVector accessRules,
                           std::uint16_t size)
    : File(card, std::move(path), TransparentDescriptor, shortFileId, std::move(accessRules), size) {}

FileIdentity::~FileIdentity() = default;

void FileIdentity::SetField(std::size_t index, const std::string& value) {
    SetTextField(*this, fields_, IdentityTag, index, value, IdentityProperties[index]);
}

void FileIdentity::Parse(const ByteVector& content) {
    ParseTextFields<FileIdentity, FieldCount>(*this, content, IdentityTag, &FileIdentity::SetField);
}

void FileIdentity::UpdateContent() { SetContent(EncodeTextFields(IdentityTag, fields_)); }

FileCardInfo::FileCardInfo(Card* card, std::string path, std::uint8_t shortFileId, ByteVector accessRules,
                           std::uint16_t size)
    : File(card, std::move(path), TransparentDescriptor, shortFileId, std::move(accessRules), size) {}

FileCardInfo::~FileCardInfo() = default;

void FileCardInfo::SetField(std::size_t index, const std::string& value) {
    SetTextField(*this, fields_, CardInfoTag, index, value, CardInfoProperties[index]);
}

void FileCardInfo::Parse(const ByteVector& content) {
    ParseTextFields<FileCardInfo, FieldCount>(*this, content, CardInfoTag, &FileCardInfo::SetField);
}

void FileCardInfo::UpdateContent() { SetContent(EncodeTextFields(CardInfoTag, fields_)); }

FilePicture::FilePicture(Card* card, std::string path, std::uint8_t shortFileId, ByteVector accessRules,
                         std::uint16_t size)
    : File(card, std::move(path), TransparentDescriptor, shortFileId, std::move(accessRules), size) {}

FilePicture::~FilePicture() = default;

void FilePicture::SetPicture(const ByteVector& picture) {
    SetContent(EncodeSingle(PictureTag, picture));
    picture_ = picture;
}

void FilePicture::Parse(const ByteVector& content) { SetPicture(TlvBuilder(content).GetValue(PictureTag)); }

void FilePicture::UpdateContent() { SetContent(EncodeSingle(PictureTag, picture_)); }

FileCertificate::FileCertificate(Card* card, std::string path, std::uint8_t shortFileId,
                                 ByteVector accessRules, std::uint16_t size)
    : File(card, std::move(path), TransparentDescriptor, shortFileId, std::move(accessRules), size) {}

FileCertificate::~FileCertificate() = default;

void FileCertificate::SetCertificate(const ByteVector& certificate) {
    SetContent(EncodeSingle(CertificateTag, certificate));
    certificate_ = certificate;
}

void FileCertificate::Parse(const ByteVector& content) {
    SetCertificate(TlvBuilder(content).GetValue(CertificateTag));
}

void FileCertificate::UpdateContent() { SetContent(EncodeSingle(CertificateTag, certificate_)); }

FileSerialNumber::FileSerialNumber(Card* card, std::string path, std::uint8_t shortFileId,
                                   ByteVector accessRules, std::uint16_t size)
    : File(card, std::move(path), TransparentDescriptor, shortFileId, std::move(accessRules), size) {}

FileSerialNumber::~FileSerialNumber() = default;

}  // namespace Orv::Middleware::Terminal
