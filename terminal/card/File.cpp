// File objects and the content encoding of the typed files (one-byte tags, BER lengths up to 82 HH LL).
#include "terminal/card/File.h"

#include <array>
#include <utility>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr std::array<const char*, 13> IdentityProperties = {
    "FirstName", "LastName",   "BirthDate", "BirthPlace", "Gender",          "Residence",   "Oib",
    "Employer",  "Department", "Function",  "ReferenceNumber", "Additional", "Nationality",
};

constexpr std::array<const char*, 5> CardInfoProperties = {
    "CardNumber", "IssueDate", "ExpirationDate", "Issuer", "IssuingState",
};

constexpr std::uint8_t IdentityTag = 0x01;
constexpr std::uint8_t PictureTag = 0x02;
constexpr std::uint8_t CertificateTag = 0x03;
constexpr std::uint8_t CardInfoTag = 0x04;

void AppendLength(ByteVector& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    } else {
        throw TerminalException(TerminalError::InvalidArgument, "Tag value to large.");
    }
}

template <typename Bytes>
void AppendElement(ByteVector& out, std::uint8_t tag, const Bytes& value) {
    out.push_back(tag);
    AppendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

// Outer tag around one element per field, the fields' tags numbered from 01 in order; every field is written,
// also when empty.
template <std::size_t N>
ByteVector EncodeTextFields(std::uint8_t outerTag, const std::string (&fields)[N]) {
    ByteVector inner;
    for (std::size_t i = 0; i < N; ++i) AppendElement(inner, static_cast<std::uint8_t>(i + 1), fields[i]);
    ByteVector content;
    AppendElement(content, outerTag, inner);
    return content;
}

// Stores a changed text field and its rebuilt content together, then reports the change. The content is built
// before anything is stored, so a value too large to encode leaves field and content as they were.
template <std::size_t N>
void SetTextField(File& file, std::string (&fields)[N], std::uint8_t outerTag, std::size_t index,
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

ByteVector EncodeSingle(std::uint8_t tag, const ByteVector& value) {
    ByteVector content;
    AppendElement(content, tag, value);
    return content;
}

}  // namespace

File::File(Card* card, std::string path, std::uint32_t descriptor, std::uint8_t shortFileId, ByteVector accessRules,
           std::uint16_t size)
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

void FileIdentity::UpdateContent() { SetContent(EncodeTextFields(IdentityTag, fields_)); }

FileCardInfo::FileCardInfo(Card* card, std::string path, std::uint8_t shortFileId, ByteVector accessRules,
                           std::uint16_t size)
    : File(card, std::move(path), TransparentDescriptor, shortFileId, std::move(accessRules), size) {}

FileCardInfo::~FileCardInfo() = default;

void FileCardInfo::SetField(std::size_t index, const std::string& value) {
    SetTextField(*this, fields_, CardInfoTag, index, value, CardInfoProperties[index]);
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

void FilePicture::UpdateContent() { SetContent(EncodeSingle(PictureTag, picture_)); }

FileCertificate::FileCertificate(Card* card, std::string path, std::uint8_t shortFileId, ByteVector accessRules,
                                 std::uint16_t size)
    : File(card, std::move(path), TransparentDescriptor, shortFileId, std::move(accessRules), size) {}

FileCertificate::~FileCertificate() = default;

void FileCertificate::SetCertificate(const ByteVector& certificate) {
    SetContent(EncodeSingle(CertificateTag, certificate));
    certificate_ = certificate;
}

void FileCertificate::UpdateContent() { SetContent(EncodeSingle(CertificateTag, certificate_)); }

FileSerialNumber::FileSerialNumber(Card* card, std::string path, std::uint8_t shortFileId, ByteVector accessRules,
                                   std::uint16_t size)
    : File(card, std::move(path), TransparentDescriptor, shortFileId, std::move(accessRules), size) {}

FileSerialNumber::~FileSerialNumber() = default;

}  // namespace Orv::Middleware::Terminal
