// The configuration scripts' shared steps and helpers.
#include "terminal/perso/ScriptFrame.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>

#include "JobDocumentH.h"
#include "terminal/Encoding.h"
#include "terminal/Logger.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/CardFailures.h"
#include "terminal/card/File.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/perso/ScriptData.h"

namespace Orv::Middleware::Terminal {

namespace {

// With 62 characters, 256 % 62 is 8 and the limit below is 248: the bytes 248 to 255 are dropped,
// and each character is hit by exactly four byte values. The limit follows by itself when the
// alphabet changes.
constexpr std::string_view Alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The largest multiple of the alphabet's size that fits a byte: bytes above it are drawn again, so every
// character is equally likely.
constexpr unsigned AcceptBelow = 256 - 256 % Alphabet.size();

// The details that tell where a script stopped.
constexpr char PartlyConfiguredDetail[] = "The card holds part of the job.";
// Both details also serve as markers: ClassifyConfigureFailure compares a failure's detail with
// them, so a throw must use the constants and not a similar text.
constexpr char EarlierRunDetail[] = "The card keeps files of an earlier run.";

// Whether the card answered with this status word, plainly or as the bare answer to a protected command.
bool IsCardRefusal(const TerminalException& failure, std::uint16_t statusWord) {
    return JudgeCardFailure(failure).IsCardAnswer(statusWord);
}

Logger* ScriptLog() {
    static Logger* const log = LogManager::Instance().GetLogger("Terminal");
    return log;
}

}  // namespace

// Draws 64 bytes at a time and keeps those below the limit, about 62 of them on average, until the
// text is long enough. A length of 0 returns an empty text without drawing. A failing generator
// throws, so a short text is never returned.
std::string GenerateRandomString(std::size_t length) {
    std::string text;
    // With the room reserved, the text does not move while it grows, so no partial copies stay
    // behind in memory that GeneratedPinValue cannot wipe.
    text.reserve(length);
    std::uint8_t pool[64];
    while (text.size() < length) {
        if (RAND_bytes(pool, sizeof pool) != 1)
            throw TerminalException(TerminalError::InternalError, "Unable to generate random data.");
        for (const std::uint8_t byte : pool) {
            if (byte >= AcceptBelow) continue;
            text.push_back(Alphabet[byte % Alphabet.size()]);
            if (text.size() == length) break;
        }
    }
    OPENSSL_cleanse(pool, sizeof pool);
    return text;
}

// Leading white space and one sign are skipped, and reading stops at the first character that is
// not a digit: "12ab" gives 12 and "-1" gives 255.
std::uint8_t ReadTypeAttribute(const std::string& type) {
    std::size_t at = 0;
    while (at < type.size() && std::isspace(static_cast<unsigned char>(type[at])) != 0) ++at;
    bool negative = false;
    if (at < type.size() && (type[at] == '+' || type[at] == '-')) negative = type[at++] == '-';
    // Only the low eight bits count, so the number is kept modulo 256 however long it is.
    unsigned value = 0;
    // Masking in each round cannot overflow and gives the same low byte as the full number: "257"
    // runs through 2 and 25, and 257 is then cut to 1.
    for (; at < type.size() && std::isdigit(static_cast<unsigned char>(type[at])) != 0; ++at)
        value = (value * 10 + static_cast<unsigned>(type[at] - '0')) & 0xFF;
    // The second mask is for a negative zero, where 256 - 0 would not fit the byte.
    return static_cast<std::uint8_t>(negative ? (256 - value) & 0xFF : value);
}

// The result refers into the job card, which must therefore stay alive as long as the chip data is
// used.
const JobDocument::Job_Card_ContactChipData& RequireChipData(const JobDocument::Job_Card& jobCard) {
    if (jobCard.ContactChipData == nullptr)
        throw TerminalException(TerminalError::InvalidArgument, "Job card holds no chip data.");
    return *jobCard.ContactChipData;
}

std::string JobText(const std::string* text) { return text != nullptr ? *text : std::string(); }

ByteVector Hex(std::string_view text) { return StringToBytes(text, Encoding::Hex); }

ScriptFrame::ScriptFrame(Card& card) : card_(card) {}

void ScriptFrame::Progress(const std::string& text) const {
    ScriptLog()->Write(LogLevel::Informational, text);
}

// A failure without one of the two markers counts as untouched. That holds only if a script sends
// its card commands inside OnCard, which adds the marker.
ConfigureStop ClassifyConfigureFailure(const TerminalException& failure) {
    if (failure.GetDetail() == EarlierRunDetail) return ConfigureStop::CardKeepsEarlierRun;
    if (failure.GetDetail() == PartlyConfiguredDetail) return ConfigureStop::CardPartlyConfigured;
    return ConfigureStop::CardUntouched;
}

// A failure that already carries a marker passes unchanged, so the more specific detail from
// DeleteEarlierFile survives. Other terminal failures are thrown anew with the same code and
// message, and their own detail is replaced by the marker.
void ScriptFrame::OnCard(const std::function<void()>& steps) const {
    try {
        steps();
    } catch (const TerminalException& e) {
        if (ClassifyConfigureFailure(e) != ConfigureStop::CardUntouched) throw;
        throw TerminalException(e.GetCode(), e.GetMessage(), PartlyConfiguredDetail);
    }
}

void ScriptFrame::DeleteFile(const std::string& progress, const std::string& path) const {
    Progress(progress);
    card_.DeleteObject<File>(path);
}

void ScriptFrame::DeleteFileIfPresent(const std::string& progress, const std::string& path) const {
    Progress(progress);
    try {
        card_.DeleteObject<File>(path);
    } catch (const TerminalException& e) {
        // Just the card's "not found" answer is swallowed; a lost connection or another refusal
        // still ends the script.
        if (!IsCardRefusal(e, StatusWords::NotFound)) throw;
    }
}

// CreateQuietly asks this to tell an object left by an earlier run from a real failure to create.
bool ScriptFrame::AlreadyOnCard(const TerminalException& failure) {
    return IsCardRefusal(failure, StatusWords::FileExists);
}

// Called by CreateQuietly between its two attempts to create a file; when it throws, the second
// attempt is not made.
void ScriptFrame::DeleteEarlierFile(const std::string& path) const {
    try {
        card_.DeleteObject<File>(path);
    } catch (const TerminalException& e) {
        // Only the card's refusal is for good; a lost connection, a broken secure channel or a passing card
        // error leaves a card that a new run can finish.
        if (!JudgeCardFailure(e).IsCardAnswer()) throw;
        // The card's own message is kept inside the new text, while the detail marks the card as
        // one that no later run can complete.
        throw TerminalException(
            TerminalError::OperationNotAllowed,
            "Card refuses to delete file " + path + " of an earlier run (" + e.GetMessage() + ").",
            EarlierRunDetail);
    }
}

void ScriptFrame::Begin() const { Progress("Configure..."); }

void ScriptFrame::SetConfigured() const {
    Progress("Set applet status to CONFIGURED.");
    SetAppletStatus(AppletConfigured);
}

// Without the status object nothing is changed and the call throws. SetConfigured reaches this
// inside OnCard, so the caller then sees a partly configured card.
void ScriptFrame::SetAppletStatus(std::uint8_t status) const {
    const auto object = card_.GetObject<AppletStatus>("", CacheFlags::FromCache | CacheFlags::FromCard);
    if (!object) throw TerminalException(TerminalError::InternalError, "Applet status not available.");
    object->SetStatus(status);
}

namespace {
// OrvEidCardScript.cpp has a constant of the same name for its empty certificate files; the two
// values must stay equal.
constexpr std::size_t ContentHeaderSize = 4;  // tag, 82, two length bytes
}  // namespace

// The caller owns the returned bytes, the copy that is not wiped here.
ByteVector GeneratedPinValue(std::size_t length) {
    std::string text = GenerateRandomString(length);
    ByteVector value = StringToBytes(text, Encoding::Raw);
    WipeText(text);
    return value;
}

std::uint16_t SizeWithHeader(std::size_t length, const char* what) {
    // The largest length accepted is 65531, which gives a size of 65535. Testing before the
    // addition keeps the cast below from cutting the sum.
    if (length > 0xFFFF - ContentHeaderSize)
        ScriptData::RejectJob(std::string(what) + " too large for its card file.");
    return static_cast<std::uint16_t>(length + ContentHeaderSize);
}

// Missing PIN or asymmetric key lists are accepted, and just the entries that exist are tested.
// The symmetric list must be there with at least one entry, because WriteJobAdministratorKeys
// dereferences it and takes its first element.
void CheckJobLists(const JobDocument::Job_Card_ContactChipData& chip) {
    if (chip.Pins != nullptr) {
        for (const auto& pin : chip.Pins->Pin)
            if (pin.InitialValue == nullptr) ScriptData::RejectJob("Job PIN holds no initial value.");
    }
    if (chip.AsymmetricKeys != nullptr) {
        for (const auto& key : chip.AsymmetricKeys->AsymmetricKey)
            if (key.PrivateKey == nullptr) ScriptData::RejectJob("Job asymmetric key holds no private key.");
    }
    if (chip.SymmetricKeys == nullptr || chip.SymmetricKeys->SymmetricKey.empty())
        ScriptData::RejectJob("Job card holds no administrator key set.");
}

// The encryption key goes into value 91 and the MAC key into 90, and swapping the two arguments
// would still compile. When the object is already on the card, the create step leaves it as it is
// and the personalize step writes these values into it.
void ScriptFrame::WriteSecretKey(const std::string& name, const std::string& reference,
                                 const std::string& rules, const ByteVector& encryptionKey,
                                 const ByteVector& macKey) const {
    auto key = std::make_shared<SecretKey>(&card_, reference, Hex(rules), ScriptData::DeviceKeySize,
                                           DefaultHeaderWord, DefaultHeaderWord);
    key->SetValue91(encryptionKey);
    key->SetValue90(macKey);
    CreateAndPersonalize(name, key, "object");
}

// The references 10 and 0C are the ones the templates of environments #6 and #7 to #12 name.
void ScriptFrame::WriteDeviceKeySets(const DeviceKeyPair& perso, const DeviceKeyPair& user) const {
    WriteSecretKey("SDO.DevPerso", "10", ScriptData::DevPersoRules, perso.encryptionKey.Get(),
                   perso.macKey.Get());
    WriteSecretKey("SDO.DevUser", "0C", ScriptData::DeviceKeyRules, user.encryptionKey.Get(),
                   user.macKey.Get());
}

void ScriptFrame::WriteJobAdministratorKeys(const JobDocument::Job_Card_ContactChipData& chip,
                                            const std::string& rules) const {
    const auto& keySets = chip.SymmetricKeys->SymmetricKey;
    // With two entries of type 3, the second round finds SDO.DevAdmin on the card, keeps it and
    // writes the same keys again.
    for (const auto& entry : keySets) {
        if (entry.type != 3)
            throw TerminalException(TerminalError::OperationNotAllowed, "Symmetric key type not supported.");
        const SecretBytes encryptionKey(ScriptData::JobBytes(keySets.front().EncKey));
        const SecretBytes macKey(ScriptData::JobBytes(keySets.front().MacKey));
        WriteSecretKey("SDO.DevAdmin", "0A", rules, encryptionKey.Get(), macKey.Get());
    }
}

// The reference is the number as one hex byte while the name shows it in decimal, so environment
// 10 is created as 0A and logged as SDO.SE#10.
void ScriptFrame::WriteEnvironments(std::span<const int> numbers) const {
    for (const int number : numbers) {
        const ScriptData::Environment& row = ScriptData::EnvironmentRow(number);
        const std::string reference =
            BytesToString(ByteVector{static_cast<std::uint8_t>(number)}, Encoding::Hex);
        const std::string name = "SDO.SE#" + std::to_string(number);
        auto environment = std::make_shared<SecurityEnvironment>(
            &card_, reference, Hex(ScriptData::EnvironmentRules), Hex(row.list));
        Create("Create " + name + " object.", environment);
        // Rows 1 to 5 hold no templates, so their environments are complete once created.
        if (row.crt.empty()) continue;
        environment->SetValue7B(Hex(row.crt));
        Personalize("Personalize " + name + " object.", environment);
    }
}

}  // namespace Orv::Middleware::Terminal
