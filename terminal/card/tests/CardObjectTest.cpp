/*
 * Checks the in-memory objects that describe a card's contents: files, keys, PINs and their
 * collections, built with a null first argument where the constructor takes one. Text setters of
 * the typed files store a value, rebuild the encoded content and report a change, whereas picture
 * and certificate setters rebuild without reporting. Security data objects keep optional byte
 * strings that tell absent from empty. Table-driven helpers run the same check over the fields of
 * a class, with a recorder subscribed to the object to catch each report.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/TerminalException.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/CardObject.h"
#include "terminal/card/File.h"
#include "terminal/card/SecurityDataObject.h"

namespace Orv::Middleware::Terminal {
namespace {

// Collects the property names an object reports.
struct ChangeRecorder {
    // Repeats are kept, so a property reported twice shows up as two entries.
    std::vector<std::string> names;
    // Declared after names on purpose: members are destroyed in reverse order, so the subscription
    // ends before the vector that its callback writes to.
    ScopedConnection connection;
    // The callback captures this, so a recorder must stay where it was built; a copy or a move
    // would leave it writing to the old object.
    explicit ChangeRecorder(CardObject& object)
        : connection(object.ConnectChanged([this](const std::string& name) { names.push_back(name); })) {}
};

// Takes int so that literals such as 0x8C can be listed without a cast; each value is cut to its
// low eight bits.
ByteVector Bytes(std::initializer_list<int> values) {
    ByteVector out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The names must be constant texts with the "class " prefix. A name taken from typeid would differ
// between compilers.
TEST(CardObjectTypeNameTest, NamesAreFixedTexts) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {AppletStatus::TypeName, "AppletStatus"},
        {AppletVersion::TypeName, "AppletVersion"},
        {CardManager::TypeName, "CardManager"},
        {CertificatesVersion::TypeName, "CertificatesVersion"},
        {DiffieHellman::TypeName, "DiffieHellman"},
        {File::TypeName, "File"},
        {FileCardInfo::TypeName, "FileCardInfo"},
        {FileCertificate::TypeName, "FileCertificate"},
        {FileIdentity::TypeName, "FileIdentity"},
        {FilePicture::TypeName, "FilePicture"},
        {FileSerialNumber::TypeName, "FileSerialNumber"},
        {Pin::TypeName, "Pin"},
        {PrivateKey::TypeName, "PrivateKey"},
        {PublicKey::TypeName, "PublicKey"},
        {SecretKey::TypeName, "SecretKey"},
        {SecurityEnvironment::TypeName, "SecurityEnvironment"},
    };
    for (const auto& [typeName, className] : cases) {
        EXPECT_EQ(typeName, "class Orv::Middleware::Terminal::" + std::string(className));
    }
    // The element type inside the angle brackets carries the "class " prefix too.
    EXPECT_EQ(SmartObjectCollection<FileCertificate>::TypeName,
              "class Orv::Middleware::Terminal::SmartObjectCollection<class "
              "Orv::Middleware::Terminal::FileCertificate>");
}

TEST(CardObjectTest, MarkChangedSetsTheFlagForGoodAndTellsSubscribersOnce) {
    CardObject object("01");
    EXPECT_FALSE(object.IsChanged());
    ChangeRecorder recorder(object);
    object.MarkChanged("Additional");
    EXPECT_TRUE(object.IsChanged());
    // Reading a property between the two checks shows that access does not reset the flag.
    EXPECT_EQ(object.GetIdentifier(), "01");
    EXPECT_TRUE(object.IsChanged());
    EXPECT_EQ(recorder.names, std::vector<std::string>{"Additional"});

    // Ending the subscription silences the recorder but not the object: MarkChanged still works
    // with nobody listening, and the list stays at one name.
    recorder.connection.Disconnect();
    object.MarkChanged("FirstName");
    EXPECT_EQ(recorder.names.size(), 1u);
    EXPECT_TRUE(object.IsChanged());
}

TEST(FileTest, ConstructorsKeepTheControlParameters) {
    // Each argument has its own value, so a constructor that mixed up two parameters would fail
    // one of the checks.
    File file(nullptr, "C000C001", 0x38, 0x05, Bytes({0x8C, 0x01, 0x00}), 0x0800);
    EXPECT_EQ(file.GetIdentifier(), "C000C001");
    EXPECT_EQ(file.GetDescriptor(), 0x38u);
    EXPECT_EQ(file.GetShortFileId(), 0x05);
    EXPECT_EQ(file.GetAccessRules(), Bytes({0x8C, 0x01, 0x00}));
    EXPECT_EQ(file.GetSize(), 0x0800);
    // The size is the declared one from the control parameters. It does not reserve or fill
    // content, which stays empty until it is set.
    EXPECT_TRUE(file.GetContent().empty());
    file.SetContent(Bytes({1, 2}));
    EXPECT_EQ(file.GetContent(), Bytes({1, 2}));

    FileSerialNumber serial(nullptr, "D003", 0, {}, 8);
    // The typed files have no descriptor parameter and set the value 1 themselves.
    EXPECT_EQ(serial.GetDescriptor(), 1u);
    FileIdentity identity(nullptr, "CD00CD01", 1, {}, 0x400);
    EXPECT_EQ(identity.GetDescriptor(), 1u);
    // A new typed file has no content at all, not an encoding of empty fields. That encoding first
    // appears when a setter changes something.
    EXPECT_TRUE(identity.GetContent().empty());
    EXPECT_FALSE(identity.IsChanged());
}

// Pairs a property name with its setter and getter as member pointers, so that one check serves
// several classes. The position in the table matters: the entry at index j must be the field that
// is encoded with tag j + 1.
template <typename T>
struct TextField {
    const char* property;
    void (T::*set)(const std::string&);
    const std::string& (T::*get)() const;
};

// Each setter reports its own property name once, only when the value differs, and keeps the content in step.
template <typename T>
void CheckTextFields(const std::vector<TextField<T>>& fields, std::uint8_t outerTag) {
    // Each field gets a new file, so what was set in one round can't hide a setter that writes to
    // the wrong place in another.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(fields[i].property);
        T file(nullptr, "path", 0, {}, 0);
        ChangeRecorder recorder(file);
        (file.*fields[i].set)("");
        // The field starts out empty, so setting it to empty is no change and must stay silent.
        EXPECT_TRUE(recorder.names.empty());
        EXPECT_FALSE(file.IsChanged());

        (file.*fields[i].set)("Ana");
        (file.*fields[i].set)("Ana");
        // The second, equal value adds no report, which leaves exactly one name.
        EXPECT_EQ(recorder.names, std::vector<std::string>{fields[i].property});
        EXPECT_EQ((file.*fields[i].get)(), "Ana");
        for (std::size_t j = 0; j < fields.size(); ++j) {
            if (j != i) {
                EXPECT_EQ((file.*fields[j].get)(), "");
            }
        }

        // Each field takes a tag and a length byte, and "Ana" adds three more. With 13 fields the
        // outer length is 2 * 13 + 3 = 29, with 5 fields it is 13, so both fit the one-byte form.
        ByteVector expected{outerTag, static_cast<std::uint8_t>(2 * fields.size() + 3)};
        for (std::size_t j = 0; j < fields.size(); ++j) {
            expected.push_back(static_cast<std::uint8_t>(j + 1));
            if (j == i) {
                expected.insert(expected.end(), {3, 'A', 'n', 'a'});
            } else {
                // An empty field is still written, as its tag and a zero length. With the issuer
                // set, the card info reads 04 0D, 01 00, 02 00, 03 00, 04 03 41 6E 61, 05 00.
                expected.push_back(0);
            }
        }
        EXPECT_EQ(file.GetContent(), expected);
    }
}

TEST(TypedFileTest, IdentitySettersReportTheirPropertyAndRebuildTheContent) {
    using F = FileIdentity;
    // The order follows the tags 01 to 0D inside the outer tag 01. Moving a row would make the
    // expected content wrong even if the class is unchanged.
    CheckTextFields<F>({{"FirstName", &F::SetFirstName, &F::GetFirstName},
                        {"LastName", &F::SetLastName, &F::GetLastName},
                        {"BirthDate", &F::SetBirthDate, &F::GetBirthDate},
                        {"BirthPlace", &F::SetBirthPlace, &F::GetBirthPlace},
                        {"Gender", &F::SetGender, &F::GetGender},
                        {"Residence", &F::SetResidence, &F::GetResidence},
                        {"Oib", &F::SetOib, &F::GetOib},
                        {"Employer", &F::SetEmployer, &F::GetEmployer},
                        {"Department", &F::SetDepartment, &F::GetDepartment},
                        {"Function", &F::SetFunction, &F::GetFunction},
                        {"ReferenceNumber", &F::SetReferenceNumber, &F::GetReferenceNumber},
                        {"Additional", &F::SetAdditional, &F::GetAdditional},
                        {"Nationality", &F::SetNationality, &F::GetNationality}},
                       0x01);
}

TEST(TypedFileTest, CardInfoSettersReportTheirPropertyAndRebuildTheContent) {
    using F = FileCardInfo;
    // The outer tag 04 and the issuer's inner tag 04 are the same number at different levels,
    // which matters when reading the expected bytes.
    CheckTextFields<F>({{"CardNumber", &F::SetCardNumber, &F::GetCardNumber},
                        {"IssueDate", &F::SetIssueDate, &F::GetIssueDate},
                        {"ExpirationDate", &F::SetExpirationDate, &F::GetExpirationDate},
                        {"Issuer", &F::SetIssuer, &F::GetIssuer},
                        {"IssuingState", &F::SetIssuingState, &F::GetIssuingState}},
                       0x04);
}

TEST(TypedFileTest, LongValuesUseTheLongLengthForms) {
    FileIdentity identity(nullptr, "CD00CD01", 1, {}, 0);
    identity.SetAdditional(
        std::string(300, 'x'));  // element 0C 82 01 2C, the whole 12*2 + 4 + 300 = 328 bytes
    const ByteVector& content = identity.GetContent();
    // The first 4 bytes are the outer tag and its long length form 82 01 48, where 0x0148 is 328.
    ASSERT_EQ(content.size(), 4u + 328u);
    EXPECT_EQ(ByteVector(content.begin(), content.begin() + 4), Bytes({0x01, 0x82, 0x01, 0x48}));
    // Offset 26 is the 4-byte header plus 11 empty fields of 2 bytes before tag 0C. The length
    // 0x012C is 300.
    EXPECT_EQ(ByteVector(content.begin() + 26, content.begin() + 30), Bytes({0x0C, 0x82, 0x01, 0x2C}));

    FileCardInfo info(nullptr, "CD00CD03", 1, {}, 0);
    info.SetIssuer(std::string(200, 'y'));  // 0x81 form inside, 4*2 + 3 + 200 = 211 outside
    // Lengths from 128 to 255 take the form 81 and one byte, so both the 211 outside and the 200
    // inside need it.
    EXPECT_EQ(ByteVector(info.GetContent().begin(), info.GetContent().begin() + 3), Bytes({0x04, 0x81, 211}));
    // Offset 9 is the 3-byte header plus three empty fields of 2 bytes each.
    EXPECT_EQ(ByteVector(info.GetContent().begin() + 9, info.GetContent().begin() + 12),
              Bytes({0x04, 0x81, 200}));
}

// A setter that can't encode its value must leave the value, the content and the subscribers as
// they were. Otherwise the text and the encoded content would disagree after the exception.
TEST(TypedFileTest, ValueTooLargeToEncodeChangesNothing) {
    FileIdentity identity(nullptr, "CD00CD01", 1, {}, 0);
    identity.SetFirstName("Ana");
    // Taken as a copy, so that a rebuild inside the object can't change the value it is compared
    // with.
    const ByteVector before = identity.GetContent();
    ChangeRecorder recorder(identity);
    try {
        // Two length bytes reach up to 65535, so 65536 is the smallest value that no longer fits.
        identity.SetAdditional(std::string(65536, 'x'));
        FAIL() << "expected an exception";
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -4);
        EXPECT_EQ(e.GetMessage(), "Tag value to large.");
    }
    EXPECT_EQ(identity.GetAdditional(), "");
    EXPECT_EQ(identity.GetContent(), before);
    EXPECT_TRUE(recorder.names.empty());

    // The fields fit one by one but not together.
    FileCardInfo info(nullptr, "CD00CD03", 1, {}, 0);
    info.SetCardNumber(std::string(40000, 'a'));
    // The limit holds for the outer element as well. Two values of 40000 bytes pass one by one,
    // but together they exceed 65535, so the second setter fails and has to undo its change.
    EXPECT_THROW(info.SetIssuer(std::string(40000, 'b')), TerminalException);
    EXPECT_EQ(info.GetIssuer(), "");
    // The outer header of 4 bytes, the card number's own tag and length of 4, its 40000 bytes, and
    // four empty fields of 2 bytes each.
    EXPECT_EQ(info.GetContent().size(), 4u + 4u + 40000u + 4u * 2u);

    FilePicture picture(nullptr, "CD00CD02", 2, {}, 0);
    picture.SetPicture(Bytes({1}));
    EXPECT_THROW(picture.SetPicture(ByteVector(65536, 0)), TerminalException);
    EXPECT_EQ(picture.GetPicture(), Bytes({1}));
    // The picture set before the failed call is still there, both as a value and in its encoded
    // form.
    EXPECT_EQ(picture.GetContent(), Bytes({0x02, 0x01, 0x01}));
}

TEST(TypedFileTest, PictureAndCertificateAlwaysRebuildAndNeverReport) {
    FileCertificate certificate(nullptr, "C000C001", 1, {}, 0);
    ChangeRecorder recorder(certificate);
    ByteVector der(300, 0x30);
    certificate.SetCertificate(der);
    ByteVector expected = Bytes({0x03, 0x82, 0x01, 0x2C});
    expected.insert(expected.end(), der.begin(), der.end());
    EXPECT_EQ(certificate.GetCertificate(), der);
    EXPECT_EQ(certificate.GetContent(), expected);

    // Overwrites the encoded content behind the certificate's back. Setting the same certificate
    // again must restore it, so this setter can't skip equal values as the text setters do.
    certificate.SetContent(Bytes({0xFF}));
    certificate.SetCertificate(der);  // same value: rebuilt all the same
    EXPECT_EQ(certificate.GetContent(), expected);
    certificate.SetCertificate({});
    // An empty certificate is encoded as its tag with length zero; the content does not become
    // empty.
    EXPECT_EQ(certificate.GetContent(), Bytes({0x03, 0x00}));

    FilePicture picture(nullptr, "CD00CD02", 2, {}, 0);
    ChangeRecorder pictureRecorder(picture);
    picture.SetPicture(Bytes({0xFF, 0xD8}));
    EXPECT_EQ(picture.GetContent(), Bytes({0x02, 0x02, 0xFF, 0xD8}));

    EXPECT_TRUE(recorder.names.empty());
    EXPECT_TRUE(pictureRecorder.names.empty());
    // Neither the flag nor a report reveals a new picture or certificate, so code that relies on
    // IsChanged does not notice these setters.
    EXPECT_FALSE(certificate.IsChanged());
    EXPECT_FALSE(picture.IsChanged());
}

// The getter returns an optional, which lets the check tell a field that was never set from one
// that was set to no bytes.
template <typename T>
struct BytesField {
    const char* name;
    void (T::*set)(const ByteVector&);
    const std::optional<ByteVector>& (T::*get)() const;
};

// Each optional byte string is absent until set, becomes present also when set empty, is replaced whole, and
// touches no other field of its object.
template <typename T>
void CheckOptionalBytes(const std::function<std::shared_ptr<T>()>& make,
                        const std::vector<BytesField<T>>& fields) {
    // A new object per field keeps the others absent, so a setter that touched a neighbour would
    // be seen.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(fields[i].name);
        auto object = make();
        ChangeRecorder recorder(*object);
        for (const auto& field : fields) EXPECT_FALSE(((*object).*field.get)().has_value());

        ((*object).*fields[i].set)({});
        // Setting an empty value makes the field present. Code that tests has_value must not take
        // that for a field with bytes in it.
        ASSERT_TRUE(((*object).*fields[i].get)().has_value());
        EXPECT_TRUE(((*object).*fields[i].get)()->empty());

        ((*object).*fields[i].set)(Bytes({1, 2, 3}));
        ((*object).*fields[i].set)(Bytes({9}));
        // The value is replaced, not extended: after 1, 2, 3 and then 9 only the 9 is left.
        EXPECT_EQ(((*object).*fields[i].get)(), Bytes({9}));
        for (std::size_t j = 0; j < fields.size(); ++j) {
            if (j != i) {
                EXPECT_FALSE(((*object).*fields[j].get)().has_value()) << fields[j].name;
            }
        }
        // These setters change the object without any report and without raising the changed flag,
        // unlike the text setters of the typed files.
        EXPECT_TRUE(recorder.names.empty());
        EXPECT_FALSE(object->IsChanged());
    }
}

TEST(SecurityDataObjectTest, OptionalByteStrings) {
    CheckOptionalBytes<Pin>(
        [] { return std::make_shared<Pin>(nullptr, "01", ByteVector{}, 3, 3, 0xFF00, 0xFF00, 0, 0, 0); },
        {{"Value", &Pin::SetValue, &Pin::GetValue}});
    using K = PrivateKey;
    // Listing the five parts together is what exposes a mix-up: if SetP also wrote Q, the round
    // for P would find Q present.
    CheckOptionalBytes<K>(
        [] { return std::make_shared<K>(nullptr, "01", ByteVector{}, 256, 0x9E, 0xFF00, 0xFF00); },
        {{"P", &K::SetP, &K::GetP},
         {"Q", &K::SetQ, &K::GetQ},
         {"QInv", &K::SetQInv, &K::GetQInv},
         {"Dp", &K::SetDp, &K::GetDp},
         {"Dq", &K::SetDq, &K::GetDq}});
    using U = PublicKey;
    CheckOptionalBytes<U>(
        [] { return std::make_shared<U>(nullptr, "01", ByteVector{}, 256, 0xFF00, 0xFF00); },
        {{"Modulus", &U::SetModulus, &U::GetModulus},
         {"Exponent", &U::SetExponent, &U::GetExponent},
         {"Value5F4C", &U::SetValue5F4C, &U::GetValue5F4C},
         {"Value5F20", &U::SetValue5F20, &U::GetValue5F20}});
    using S = SecretKey;
    CheckOptionalBytes<S>(
        [] { return std::make_shared<S>(nullptr, "01", ByteVector{}, 16, 0xFF00, 0xFF00); },
        {{"Value90", &S::SetValue90, &S::GetValue90}, {"Value91", &S::SetValue91, &S::GetValue91}});
    using E = SecurityEnvironment;
    CheckOptionalBytes<E>([] { return std::make_shared<E>(nullptr, "01", ByteVector{}, Bytes({0xB6})); },
                          {{"Value7B", &E::SetValue7B, &E::GetValue7B}});
    using D = DiffieHellman;
    CheckOptionalBytes<D>([] { return std::make_shared<D>(nullptr, "01", ByteVector{}, 256); },
                          {{"Value98", &D::SetValue98, &D::GetValue98},
                           {"Value99", &D::SetValue99, &D::GetValue99},
                           {"Value97", &D::SetValue97, &D::GetValue97}});
}

TEST(SecurityDataObjectTest, ConstructorsAndOptionalBytes) {
    // Neighbouring numbers differ, for example 5 maximum and 4 remaining tries, so a swapped pair
    // of parameters would be noticed.
    Pin pin(nullptr, "02", Bytes({0x8C}), 5, 4, 0x1234, 0x5678, 0xA1, 0xA2, 0xA3);
    EXPECT_EQ(pin.GetIdentifier(), "02");
    EXPECT_EQ(pin.GetAccessRules(), Bytes({0x8C}));
    EXPECT_EQ(pin.GetMaxTries(), 5);
    EXPECT_EQ(pin.GetRemainingTries(), 4);
    EXPECT_EQ(pin.GetWord9C(), 0x1234);
    EXPECT_EQ(pin.GetWord9D(), 0x5678);
    EXPECT_EQ(pin.GetA5Byte01(), 0xA1);
    EXPECT_EQ(pin.GetA5Byte02(), 0xA2);
    EXPECT_EQ(pin.GetA5Byte03(), 0xA3);
    EXPECT_FALSE(pin.GetMaxLength().has_value());
    EXPECT_FALSE(pin.GetMinLength().has_value());
    pin.SetMaxLength(0);
    pin.SetMinLength(4);
    // Zero is a value of its own here. A length that was set to 0 must not read like one that was
    // never set.
    EXPECT_EQ(pin.GetMaxLength(), std::optional<std::uint8_t>(0));
    EXPECT_EQ(pin.GetMinLength(), std::optional<std::uint8_t>(4));

    PrivateKey key(nullptr, "01", {}, 256, 0x9E, 0xFF00, 0xFF01);
    EXPECT_EQ(key.GetKeySize(), 256);
    EXPECT_EQ(key.GetByte9E(), 0x9E);
    // The private key's constructor takes no try counters, so both start at zero. The differing
    // words FF00 and FF01 show that GetWord9D returns the last argument.
    EXPECT_EQ(key.GetMaxTries(), 0);
    EXPECT_EQ(key.GetRemainingTries(), 0);
    EXPECT_EQ(key.GetWord9D(), 0xFF01);
    EXPECT_FALSE(key.GetValueTemplateByte().has_value());
    key.SetValueTemplateByte(0);
    EXPECT_EQ(key.GetValueTemplateByte(), std::optional<std::uint8_t>(0));

    SecurityEnvironment environment(nullptr, "03", {}, Bytes({0xB6, 0x00}));
    EXPECT_EQ(environment.GetCrtData(), Bytes({0xB6, 0x00}));
    EXPECT_EQ(environment.GetMaxTries(), 0);
    DiffieHellman dh(nullptr, "04", {}, 0x100);
    EXPECT_EQ(dh.GetSize(), 0x100);
    EXPECT_EQ(dh.GetRemainingTries(), 0);
}

TEST(SimpleCardObjectTest, DefaultsAndSettersWithoutNotification) {
    AppletVersion version("");
    CertificatesVersion fingerprint("");
    EXPECT_EQ(version.GetVersion(), Version());
    EXPECT_EQ(fingerprint.GetValue(), 0);
    ChangeRecorder versionRecorder(version);
    ChangeRecorder fingerprintRecorder(fingerprint);

    version.SetVersion(Version(1, 2, 3, 4, "beta"));
    // Differs only in the text: the versions are not equal, so it replaces the held one.
    version.SetVersion(Version(1, 2, 3, 4, ""));
    // The text part follows the four numbers after a space, and the space remains when the text is
    // empty.
    EXPECT_EQ(version.GetVersion().ToString(), "1.2.3.4 ");
    fingerprint.SetValue(0x5A);
    EXPECT_EQ(fingerprint.GetValue(), 0x5A);

    EXPECT_TRUE(versionRecorder.names.empty());
    EXPECT_TRUE(fingerprintRecorder.names.empty());
    EXPECT_FALSE(version.IsChanged());
}

// Passing the same two entries again in the other order must give two items, not four, and in the
// order of the latest call.
TEST(SmartObjectCollectionTest, SetItemsReplacesTheWholeListInOrder) {
    SmartObjectCollection<FileCertificate> collection(nullptr, "");
    auto first = std::make_shared<FileCertificate>(nullptr, "C000C002", 0, ByteVector{}, 0);
    auto second = std::make_shared<FileCertificate>(nullptr, "C000C001", 0, ByteVector{}, 0);
    collection.SetItems({first, second});
    collection.SetItems({second, first});
    ASSERT_EQ(collection.GetItems().size(), 2u);
    // Compares shared pointers, so the collection has to hold the very objects it was given and
    // not equal copies.
    EXPECT_EQ(collection.GetItems()[0], second);
    EXPECT_EQ(collection.GetItems()[1], first);
    collection.SetItems({});
    EXPECT_TRUE(collection.GetItems().empty());
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
