// The scripts of the card classes, installed under their class names.
#include "terminal/perso/ConfigurationScripts.h"

#include "terminal/FileSystem.h"
#include "terminal/card/CardClasses.h"
#include "terminal/perso/CorporateCardScript.h"
#include "terminal/perso/HealthCardScript.h"
#include "terminal/perso/NalCardScript.h"
#include "terminal/perso/OrvEidCardScript.h"

namespace Orv::Middleware::Terminal {

void InstallConfigurationScripts() {
    SetConfigurationScript(OrvEidCard::ClassName,
                           [](Card& card, const JobDocument::Job_Card_ContactChipData& chipData) {
                               ConfigureOrvEidCard(card, chipData, [](const SodDataGroups& groups) {
                                   return RequestSod(GetModuleSettingsPath(), groups);
                               });
                           });
    SetConfigurationScript(OrvEidHealthCard::ClassName, ConfigureHealthCard);
    // Pev cards run Tov's script with Tov's keys.
    SetConfigurationScript(TovCorporateCard::ClassName, ConfigureTovCorporateCard);
    SetConfigurationScript(NalCorporateCard::ClassName, ConfigureNalCorporateCard);
}

}  // namespace Orv::Middleware::Terminal
