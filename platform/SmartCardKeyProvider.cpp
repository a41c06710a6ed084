// Finding the key of a propagated card certificate through the PKCS#11 module.
#include "platform/SmartCardKeyProvider.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

namespace Orv::Middleware::Platform {

namespace {

// A loaded module stays loaded for the life of the process: the signing engine loads the same file, and
// unloading it under the engine would pull the code from under it.
CK_FUNCTION_LIST_PTR LoadModule(const std::string& path) {
    // One lock covers lookup and load, so two threads asking for the same path cannot both load
    // it. The key is the path exactly as given. Failures are not remembered, so a module that
    // could not be loaded is tried again on the next call.
    static std::mutex mutex;
    static std::map<std::string, CK_FUNCTION_LIST_PTR> modules;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto found = modules.find(path); found != modules.end()) return found->second;
    // RTLD_NOW makes an unresolved symbol fail here, where it can be handled, rather than at the
    // first call into the module. RTLD_LOCAL keeps the module's symbols out of the lookups of
    // libraries loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto getFunctionList =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR functions = nullptr;
    if (getFunctionList == nullptr || getFunctionList(&functions) != CKR_OK || functions == nullptr) {
        ::dlclose(handle);
        return nullptr;
    }
    modules[path] = functions;
    return functions;
}

// PKCS#11 token fields have a fixed width, are padded with blanks and have no terminating zero, so
// the size must come from the caller. "ACME    " becomes "ACME", blanks inside the text stay, and
// a field of blanks only becomes empty.
std::string Trimmed(const unsigned char* text, std::size_t size) {
    std::string value(reinterpret_cast<const char*>(text), size);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

// Holds one read-only session on a slot and closes it at scope end. Callers must check IsOpen
// before searching. There is no login here, which is why searches go for certificates and public
// keys rather than for the private key itself.
class Session {
public:
    Session(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID slot) : functions_(functions) {
        // PKCS#11 never hands out 0 as a valid handle, so 0 serves as the mark for a session that
        // did not open.
        if (functions_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_) != CKR_OK)
            handle_ = 0;
    }
    ~Session() {
        if (handle_ != 0) functions_->C_CloseSession(handle_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool IsOpen() const { return handle_ != 0; }

    // The values of the attribute of every object that matches the template.
    std::vector<std::vector<std::uint8_t>> FindValues(CK_ATTRIBUTE* search, CK_ULONG count,
                                                      CK_ATTRIBUTE_TYPE type) {
        std::vector<std::vector<std::uint8_t>> values;
        // A session can run one search at a time, and each started search must be ended. The
        // handles are therefore collected first, the search is closed, and only then are the
        // attributes read.
        if (functions_->C_FindObjectsInit(handle_, search, count) != CKR_OK) return values;
        CK_OBJECT_HANDLE objects[16];
        CK_ULONG found = 0;
        std::vector<CK_OBJECT_HANDLE> all;
        // Handles arrive in batches of up to 16, and an empty batch ends the loop: 20 matches come
        // as 16, then 4, then 0.
        while (functions_->C_FindObjects(handle_, objects, 16, &found) == CKR_OK && found > 0)
            all.insert(all.end(), objects, objects + found);
        functions_->C_FindObjectsFinal(handle_);
        for (CK_OBJECT_HANDLE object : all) {
            // The first call, with a null pointer, only asks for the length; the second fills a
            // buffer of that size. An object that cannot supply the attribute is skipped, and the
            // others are still returned.
            CK_ATTRIBUTE attribute{type, nullptr, 0};
            if (functions_->C_GetAttributeValue(handle_, object, &attribute, 1) != CKR_OK ||
                attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
                continue;
            std::vector<std::uint8_t> value(attribute.ulValueLen);
            attribute.pValue = value.data();
            if (functions_->C_GetAttributeValue(handle_, object, &attribute, 1) == CKR_OK)
                values.push_back(value);
        }
        return values;
    }

private:
    CK_FUNCTION_LIST_PTR functions_;
    CK_SESSION_HANDLE handle_ = 0;
};

}  // namespace

// The length 38 is 32 + 1 + 2 + 1 + 2. A name ending in "/0A/81" gives key id 10 and PIN reference
// "81", which stays text. Hex digits of either case are accepted and kept as they came.
std::optional<SmartCardContainer> ParseSmartCardContainer(const std::string& containerName) {
    // "<32 hex>/<2 hex>/<2 hex>"
    if (containerName.size() != 38 || containerName[32] != '/' || containerName[35] != '/')
        return std::nullopt;
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 0x7F can have.
    const auto isHex = [](const std::string& text) {
        for (char c : text)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        return !text.empty();
    };
    SmartCardContainer container;
    container.hexCardId = containerName.substr(0, 32);
    const std::string suffix = containerName.substr(33, 2);
    container.pinReference = containerName.substr(36, 2);
    if (!isHex(container.hexCardId) || !isHex(suffix) || !isHex(container.pinReference)) return std::nullopt;
    // The hex check has to come first: stoul throws when it finds no digits and would also take a
    // sign or leading blanks. Two hex digits are at most 255, so the value fits the byte.
    container.keyId = static_cast<std::uint8_t>(std::stoul(suffix, nullptr, 16));
    return container;
}

// Works byte by byte, so "A b" becomes "A%20b" and a UTF-8 character outside ASCII becomes one
// escape per byte. Raw bytes such as a key id can be passed too.
std::string EncodePkcs11UriValue(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the terminating zero.
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// The provider name and the container form are checked first, so a certificate of another provider
// never causes the module to be loaded. Each present token is then searched for the certificate by
// key id and exact bytes. A token that is unreadable or refuses a session is passed over, and the
// search goes on with the next.
std::optional<std::string> FindSmartCardKeyUri(const std::string& modulePath, const KeyProviderInfo& info,
                                               const std::vector<std::uint8_t>& certificateDer) {
    if (info.providerName.find(kSmartCardProviderName) == std::string::npos) return std::nullopt;
    const auto container = ParseSmartCardContainer(info.containerName);
    if (!container) return std::nullopt;
    CK_FUNCTION_LIST_PTR functions = LoadModule(modulePath);
    if (functions == nullptr) return std::nullopt;
    // The signing engine may have initialised the module already; that is fine.
    const CK_RV initialized = functions->C_Initialize(nullptr);
    if (initialized != CKR_OK && initialized != CKR_CRYPTOKI_ALREADY_INITIALIZED) return std::nullopt;
    // A search that started the module and finds no key ends it again: a module left running keeps its PC/SC
    // context, which a restart of pcscd kills, into the next search. A key found is used next, and that use
    // ends the module.
    struct Finalize {
        // Armed only when this call did the initialising. If the module was already running,
        // finalising it would end the sessions of whoever started it.
        CK_FUNCTION_LIST_PTR functions;
        bool armed;
        ~Finalize() {
            if (armed) functions->C_Finalize(nullptr);
        }
    } finalize{functions, initialized == CKR_OK};
    // Each successful return must go through this, because it disarms the guard; otherwise the
    // module would be finalised on the way out, before the key is used.
    const auto found = [&finalize](std::string uri) {
        finalize.armed = false;
        return std::optional<std::string>(std::move(uri));
    };

    // The first call gets the number of slots with a token present, the second their ids. If a
    // card appears in between, the buffer is too small and the search ends with no key; if one is
    // removed, the resize drops the unused entries.
    CK_ULONG count = 0;
    if (functions->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return std::nullopt;
    std::vector<CK_SLOT_ID> slots(count);
    if (functions->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return std::nullopt;
    slots.resize(count);

    // The search templates below hold pointers to these three variables, so they must stay alive
    // and unchanged through the loop.
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_OBJECT_CLASS publicKeyClass = CKO_PUBLIC_KEY;
    CK_BYTE keyId = container->keyId;
    std::optional<std::string> fallback;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO token{};
        if (functions->C_GetTokenInfo(slot, &token) != CKR_OK) continue;
        // Opened inside the loop and declared after the guard, so it is closed before C_Finalize
        // can run.
        Session session(functions, slot);
        if (!session.IsOpen()) continue;
        CK_ATTRIBUTE certificateSearch[] = {{CKA_CLASS, &certificateClass, sizeof(certificateClass)},
                                            {CKA_ID, &keyId, 1}};
        bool holdsCertificate = false;
        // Several certificates may share the id, so each one is compared. Matching the whole DER
        // encoding is what rules out another card that uses the same key id.
        for (const auto& value : session.FindValues(certificateSearch, 2, CKA_VALUE))
            holdsCertificate = holdsCertificate || value == certificateDer;
        if (!holdsCertificate) continue;
        const std::string uri =
            "pkcs11:model=" + EncodePkcs11UriValue(Trimmed(token.model, sizeof(token.model))) +
            ";manufacturer=" +
            EncodePkcs11UriValue(Trimmed(token.manufacturerID, sizeof(token.manufacturerID))) +
            ";serial=" + EncodePkcs11UriValue(Trimmed(token.serialNumber, sizeof(token.serialNumber))) +
            ";token=" + EncodePkcs11UriValue(Trimmed(token.label, sizeof(token.label))) +
            ";id=" + EncodePkcs11UriValue(std::string(1, static_cast<char>(keyId))) + ";type=private";
        // A card shows one token per PIN; the key is on the token that also lists its public key.
        CK_ATTRIBUTE publicKeySearch[] = {{CKA_CLASS, &publicKeyClass, sizeof(publicKeyClass)},
                                          {CKA_ID, &keyId, 1}};
        if (!session.FindValues(publicKeySearch, 2, CKA_ID).empty()) return found(uri);
        // The first token with the certificate is remembered, but the loop goes on. If token A has
        // only the certificate and token B has the public key as well, B's URI is returned; A's is
        // used only when no token lists the public key.
        if (!fallback) fallback = uri;
    }
    if (fallback) return found(*fallback);
    return std::nullopt;
}

}  // namespace Orv::Middleware::Platform
