// What the card classes' configuration scripts share: the step kinds (progress text, then at most one
// card-model call), hex constants and access rules, the job look-ups and the generated initial PIN values.
// The first failing step ends a script and leaves on the card what was already written; a later run on that
// card takes over what it finds there (see Create), so running the script again completes the card.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "terminal/ByteVector.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/DeviceKeys.h"
#include "terminal/card/File.h"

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

// What a configuration script's failure says of the card it ran on.
enum class ConfigureStop {
    // Stopped before its first card command (the job, the deployment's values or the signing gateway): the
    // card is as it was.
    CardUntouched,
    // Stopped among its card commands: the card holds part of the job and is still not configured; a new
    // run with the same job takes over what this one wrote and completes the card.
    CardPartlyConfigured,
    // The card holds files of an earlier run that it refuses to delete, so no run can complete it.
    CardKeepsEarlierRun,
};
ConfigureStop ClassifyConfigureFailure(const TerminalException& failure);

// One script's run on one card: writes the progress texts and makes the card-model calls of the step kinds.
class ScriptFrame {
public:
    explicit ScriptFrame(Card& card);

    Card& GetCard() const { return card_; }

    // A progress text at information level on the "Terminal" logger; no data goes with it.
    void Progress(const std::string& text) const;

    // Runs the script's card steps; a failure among them leaves with the detail that tells the caller the
    // card holds part of the job (ClassifyConfigureFailure).
    void OnCard(const std::function<void()>& steps) const;

    // The step kinds, each after its own progress text.
    void DeleteFile(const std::string& progress, const std::string& path) const;
    // As DeleteFile; a file that is not there (an earlier run deleted it and stopped) is no failure.
    void DeleteFileIfPresent(const std::string& progress, const std::string& path) const;
    template <typename T>
    void Create(const std::string& progress, const std::shared_ptr<T>& object) const {
        Progress(progress);
        CreateQuietly(object);
    }
    // The creation without a progress text. What an earlier run of the script left on the card (the card
    // answers 6A89, the object exists) is taken over: a file is deleted and created anew, so that it gets
    // this run's size and content; a security data object keeps its header, which is the script's constant,
    // and gets this run's values from the step that follows its creation.
    template <typename T>
    void CreateQuietly(const std::shared_ptr<T>& object) const {
        try {
            card_.CreateObject<T>(object);
        } catch (const TerminalException& e) {
            if (!AlreadyOnCard(e)) throw;
            if constexpr (std::is_base_of_v<File, T>) {
                DeleteEarlierFile(object->GetIdentifier());
                card_.CreateObject<T>(object);
            }
        }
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
    static bool AlreadyOnCard(const TerminalException& failure);
    void DeleteEarlierFile(const std::string& path) const;

    Card& card_;
};

}  // namespace Orv::Middleware::Terminal
