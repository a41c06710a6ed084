// What the card classes' configuration scripts share: the step kinds (progress text, then at most one
// card-model call), hex constants and access rules, the job look-ups and the generated initial PIN values.
// A script catches nothing: the first failing step ends it and leaves on the card what was already written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "terminal/ByteVector.h"
#include "terminal/card/Card.h"
#include "terminal/card/DeviceKeys.h"

namespace JobDocument {
class Job_Card;
class Job_Card_ContactChipData;
}  // namespace JobDocument

namespace Orv::Middleware::Terminal {

// length characters drawn uniformly from 0-9, A-Z, a-z with the platform's secure generator.
std::string GenerateRandomString(std::size_t length);

// A job list's type attribute as the scripts compare it: the leading decimal number (0 when there is none),
// kept in one byte, so "257" counts as 1 and "x" as 0.
std::uint8_t ReadTypeAttribute(const std::string& type);

// A job card's chip data; a card without it is refused (-4 "Job card holds no chip data.").
const JobDocument::Job_Card_ContactChipData& RequireChipData(const JobDocument::Job_Card& jobCard);

// An optional job text as it goes into a data file: empty when absent.
std::string JobText(const std::string* text);

// Hex text of a script (constants, access rules, templates) as bytes.
ByteVector Hex(std::string_view text);

// A generated initial PIN or PUK value: the codes of `length` random characters; the text is wiped.
ByteVector GeneratedPinValue(std::size_t length);

// A card file's size for content of that length with its four header bytes; content that does not fit the
// 16-bit size is refused (-4 "<what> too large for its card file.").
std::uint16_t SizeWithHeader(std::size_t length, const char* what);

// What the national eID and corporate cards' steps read from the job without a test of their own, checked
// before the card is touched: every PIN holds its initial value, every asymmetric key its private key, and
// the administrator key set that the environments #13 to #15 name is there (-4 each).
void CheckJobLists(const JobDocument::Job_Card_ContactChipData& chip);

// One script's run on one card: writes the progress texts and makes the card-model calls of the step kinds.
class ScriptFrame {
public:
    explicit ScriptFrame(Card& card);

    Card& GetCard() const { return card_; }

    // A progress text at information level on the "Terminal" logger; no data goes with it.
    void Progress(const std::string& text) const;

    // The step kinds, each after its own progress text.
    void DeleteFile(const std::string& progress, const std::string& path) const;
    template <typename T>
    void Create(const std::string& progress, const std::shared_ptr<T>& object) const {
        Progress(progress);
        card_.CreateObject<T>(object);
    }
    template <typename T>
    void Personalize(const std::string& progress, const std::shared_ptr<T>& object) const {
        Progress(progress);
        card_.UpdateObject<T>(object);
    }

    // "Create <name> <kind>." and "Personalize <name> <kind>." with their calls; kind is "file" or "object".
    template <typename T>
    void CreateAndPersonalize(const std::string& name, const std::shared_ptr<T>& object,
                              const char* kind = "file") const {
        Create("Create " + name + " " + kind + ".", object);
        Personalize("Personalize " + name + " " + kind + ".", object);
    }

    // A device key set (ENC and MAC keys) as the secret-key SDO of that reference, created and personalized.
    void WriteSecretKey(const std::string& name, const std::string& reference, const std::string& rules,
                        const ByteVector& encryptionKey, const ByteVector& macKey) const;
    // SDO.DevPerso (10) and SDO.DevUser (0C) from the deployment's key sets.
    void WriteDeviceKeySets(const DeviceKeyPair& perso, const DeviceKeyPair& user) const;
    // The job's administrator key sets as SDO.DevAdmin (0A) with the given rules: one write per entry, each
    // with the first entry's keys; a type other than 3 stops the script (-7).
    void WriteJobAdministratorKeys(const JobDocument::Job_Card_ContactChipData& chip,
                                   const std::string& rules) const;
    // The security environments of these numbers, in order: each created, and personalized when its row
    // has templates.
    void WriteEnvironments(std::span<const int> numbers) const;

    // "Configure..." at the start of every script.
    void Begin() const;
    // "Set applet status to CONFIGURED." and the status change to 2, at the end of every script.
    void SetConfigured() const;
    // Sets the applet status through the card's applet-status object.
    void SetAppletStatus(std::uint8_t status) const;

private:
    Card& card_;
};

}  // namespace Orv::Middleware::Terminal
