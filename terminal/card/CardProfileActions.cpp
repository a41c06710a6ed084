// The card-profile actions every recognised card registers: which object operation each verb and object type
// runs, and the argument check that comes first. The operations live with the objects they serve.
#include <memory>
#include <string>
#include <string_view>

#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/FileCommands.h"
#include "terminal/card/FileOperations.h"
#include "terminal/card/SecurityDataObjectCommands.h"

namespace Orv::Middleware::Terminal {

namespace {

// The certificate files' tails are 32 bytes.
constexpr std::uint16_t kTailLength = 32;

[[noreturn]] void ThrowArgument(std::string_view message) {
    throw TerminalException(TerminalError::InvalidArgument, std::string(message));
}

// Guards the objects of which a card has one. An identifier given for them is refused rather than
// ignored, so a caller who mixes up object types learns of it at once.
void RequireEmptyIdentifier(const std::string& identifier) {
    if (!identifier.empty()) ThrowArgument("Identifier has to be empty.");
}

// The opposite rule, for security data objects: a card holds several of a kind, so a read without
// a name could not tell which one is meant.
void RequireIdentifier(const std::string& identifier) {
    if (identifier.empty()) ThrowArgument("Empty identifier is not allowed.");
}

// The pointer message names the object kind; a symmetric key is called by its older name.
template <typename T>
constexpr std::string_view PointerMessage();
// The primary template above has no body. A further type passed to registerSdo therefore needs its
// own specialisation here, or the build fails where RequireObject asks for the message.
template <>
constexpr std::string_view PointerMessage<Pin>() {
    return "Invalid Pin pointer.";
}
template <>
constexpr std::string_view PointerMessage<PublicKey>() {
    return "Invalid PublicKey pointer.";
}
template <>
constexpr std::string_view PointerMessage<PrivateKey>() {
    return "Invalid PrivateKey pointer.";
}
template <>
constexpr std::string_view PointerMessage<DiffieHellman>() {
    return "Invalid DiffieHellman pointer.";
}
template <>
constexpr std::string_view PointerMessage<SecurityEnvironment>() {
    return "Invalid SecurityEnvironment pointer.";
}
template <>
constexpr std::string_view PointerMessage<SecretKey>() {
    return "Invalid SymmetricKey pointer.";
}

// Runs before create or update sees the pointer, so a null object ends as InvalidArgument with the
// message of its kind, and the operation is not entered.
template <typename T>
void RequireObject(const std::shared_ptr<T>& object) {
    if (!object) ThrowArgument(PointerMessage<T>());
}

}  // namespace

// Fills the table of actions by verb and object type; apart from the registration itself nothing
// runs here. The lambdas keep a reference or a pointer to this card, so an action must not be run
// once the card is gone. Two local helpers register the repeating patterns, and the types that fit
// neither pattern are registered one by one.
void OrvEidBaseCard::RegisterCardProfileActions() {
    Card& card = *this;

    // Security data objects: Create and Update check the object, Get the identifier.
    auto registerSdo = [this, &card]<typename T>(std::shared_ptr<T> (*read)(Card&, const std::string&),
                                                 void (*create)(Card&, const std::shared_ptr<T>&),
                                                 void (*update)(Card&, const std::shared_ptr<T>&)) {
        // The function pointer is captured by value, because the parameters of registerSdo are
        // gone by the time the action runs. The card is captured by reference, since it outlives
        // this call.
        RegisterAction<ActionType::Create, T>([&card, create](const std::shared_ptr<T>& object) {
            RequireObject(object);
            create(card, object);
        });
        RegisterAction<ActionType::Get, T>([&card, read](const std::string& identifier) {
            RequireIdentifier(identifier);
            return read(card, identifier);
        });
        RegisterAction<ActionType::Update, T>([&card, update](const std::shared_ptr<T>& object) {
            RequireObject(object);
            update(card, object);
        });
    };
    // The typed files share one update and one deletion, which check nothing but the object's presence.
    auto registerTypedFile = [this, &card]<typename T>(
                                 void (*create)(Card&, const std::shared_ptr<T>&),
                                 std::shared_ptr<T> (*read)(Card&, const std::string&)) {
        // Unlike the security data objects, a typed file passes no argument check here: the file
        // or the path reaches the operation just as the caller gave it.
        RegisterAction<ActionType::Create, T>(
            [&card, create](const std::shared_ptr<T>& file) { create(card, file); });
        RegisterAction<ActionType::Get, T>(
            [&card, read](const std::string& identifier) { return read(card, identifier); });
        // Decided at compile time for each T: the picture alone gets an Exists action, while the
        // other typed files are registered without one.
        if constexpr (std::is_same_v<T, FilePicture>) {
            RegisterAction<ActionType::Exists, FilePicture>(
                [&card](const std::string& identifier) { return FilePictureExists(card, identifier); });
        }
        RegisterAction<ActionType::Update, T>(
            [&card](const std::shared_ptr<T>& file) { UpdateCardFile(card, file); });
        // Deletion needs the path alone, so one function serves each T; the type only selects the
        // entry under which the action is found.
        RegisterAction<ActionType::Delete, T>(
            [&card](const std::string& identifier) { DeleteFileAtPath(card, identifier); });
    };

    // The manager receives the card itself because its own methods send commands later through
    // GetCard(). Getting it reads nothing in this action.
    RegisterAction<ActionType::Get, CardManager>([this](const std::string& identifier) {
        RequireEmptyIdentifier(identifier);
        return std::make_shared<CardManager>(this, identifier);
    });
    RegisterAction<ActionType::Get, AppletVersion>([&card](const std::string& identifier) {
        RequireEmptyIdentifier(identifier);
        auto version = std::make_shared<AppletVersion>(identifier);
        // The version is read before the object is handed out. When the read throws, the exception
        // passes to the caller and no object with an empty value is returned.
        version->SetValue(ReadAppletVersion(card));
        return version;
    });
    // Like the card manager, the status object is tied to the card by pointer, in contrast to the
    // version above, which is a plain value filled here.
    RegisterAction<ActionType::Get, AppletStatus>([this](const std::string& identifier) {
        RequireEmptyIdentifier(identifier);
        return std::make_shared<AppletStatus>(this, identifier);
    });

    // Plain files have four operations of their own and do not share UpdateCardFile and
    // DeleteFileAtPath with the typed files.
    RegisterAction<ActionType::Create, File>(
        [&card](const std::shared_ptr<File>& file) { CreateFileObject(card, file); });
    RegisterAction<ActionType::Get, File>(
        [&card](const std::string& identifier) { return GetFileObject(card, identifier); });
    RegisterAction<ActionType::Update, File>(
        [&card](const std::shared_ptr<File>& file) { UpdateFileObject(card, file); });
    RegisterAction<ActionType::Delete, File>(
        [&card](const std::string& identifier) { DeleteFileObject(card, identifier); });

    // T is deduced from the three function pointers, so they must all serve the same object type:
    // a read function of one kind beside a create function of another does not compile.
    registerSdo(&ReadPinSdo, &CreatePinSdo, &UpdatePinSdo);
    registerSdo(&ReadPublicKeySdo, &CreatePublicKeySdo, &UpdatePublicKeySdo);
    registerSdo(&ReadPrivateKeySdo, &CreatePrivateKeySdo, &UpdatePrivateKeySdo);
    registerSdo(&ReadDiffieHellmanSdo, &CreateDiffieHellmanSdo, &UpdateDiffieHellmanSdo);
    registerSdo(&ReadSecurityEnvironmentSdo, &CreateSecurityEnvironmentSdo, &UpdateSecurityEnvironmentSdo);
    registerSdo(&ReadSecretKeySdo, &CreateSecretKeySdo, &UpdateSecretKeySdo);

    // Only creation and reading differ by type and are named here; the helper adds the shared
    // update and deletion.
    registerTypedFile(&CreateFileIdentity, &GetFileIdentity);
    registerTypedFile(&CreateFilePicture, &GetFilePicture);
    registerTypedFile(&CreateFileSerialNumber, &GetFileSerialNumber);
    registerTypedFile(&CreateFileCardInfo, &GetFileCardInfo);

    // Certificates get the same four verbs as a typed file, with the same shared update and
    // deletion, and beside them the collection and the version, which cover the certificates as a
    // set.
    RegisterAction<ActionType::Create, FileCertificate>(
        [&card](const std::shared_ptr<FileCertificate>& file) { CreateFileCertificate(card, file); });
    RegisterAction<ActionType::Get, FileCertificate>(
        [&card](const std::string& identifier) { return GetFileCertificate(card, identifier); });
    RegisterAction<ActionType::Get, SmartObjectCollection<FileCertificate>>(
        [this, &card](const std::string& identifier) {
            RequireEmptyIdentifier(identifier);
            auto collection = std::make_shared<SmartObjectCollection<FileCertificate>>(this, identifier);
            // Each file through the object cache: a certificate read on its own moments ago is not read
            // again.
            collection->SetItems(ReadCertificateSet([&card](const std::string& path) {
                // Both flags are needed: with the cache alone a certificate not yet read would
                // have no source, and with the card alone each collection would read every file
                // anew.
                return card.GetObject<FileCertificate>(path, CacheFlags::FromCache | CacheFlags::FromCard);
            }));
            // Returned only once its items are set. An exception from one of the reads leaves this
            // action before that, so a caller does not receive a half-filled collection.
            return collection;
        });
    RegisterAction<ActionType::Update, FileCertificate>(
        [&card](const std::shared_ptr<FileCertificate>& file) { UpdateCardFile(card, file); });
    RegisterAction<ActionType::Delete, FileCertificate>(
        [&card](const std::string& identifier) { DeleteFileAtPath(card, identifier); });
    RegisterAction<ActionType::Get, CertificatesVersion>([&card](const std::string& identifier) {
        RequireEmptyIdentifier(identifier);
        auto version = std::make_shared<CertificatesVersion>(identifier);
        // The fingerprint is built from the last 32 bytes of the files, not their whole content,
        // which keeps the check short. The tails come through ReadFileTail and not through
        // GetObject as above, so a cached certificate object does not stand in for what the card
        // holds now.
        version->SetValue(CertificatesFingerprint(
            [&card](const std::string& path) { return ReadFileTail(card, path, kTailLength); }));
        return version;
    });
}

}  // namespace Orv::Middleware::Terminal
