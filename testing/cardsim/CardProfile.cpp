// The built-in card profiles.
#include "testing/cardsim/CardProfile.h"

#include <stdexcept>

namespace Orv::CardSim::Profiles {
namespace {

// A 7-byte UID as an ISO 14443 double-size UID would look (manufacturer byte first).
const Bytes kDefaultUid{0x04, 0x5A, 0x1E, 0x33, 0x92, 0x6C, 0x80};

CardProfile Make(std::string name, std::string cardClass, std::string_view atrHex) {
    auto atr = FromHex(atrHex);
    if (!atr) throw std::logic_error("bad built-in ATR");
    return CardProfile{std::move(name), std::move(cardClass), std::move(*atr), kDefaultUid};
}

}  // namespace

CardProfile OrvEidCard() {
    return Make("OrvEidCard", "OrvEidCard", "3BFF1300008131FE450031B9640444ECC17394018082900012");
}
CardProfile OrvEidBaseCard() {
    return Make("OrvEidBaseCard", "OrvEidBaseCard", "3BF91300008131FE454A434F503234325233A2");
}
CardProfile OrvEidHealthCard() {
    return Make("OrvEidHealthCard", "OrvEidHealthCard", "3BFF1300008131FE450031B9640402ECC17394018082900054");
}
CardProfile NalCorporateCard() {
    return Make("NalCorporateCard", "NalCorporateCard", "3BFF1300008131FE450031B9640401ECC17394018082900057");
}
CardProfile PevCorporateCard() {
    return Make("PevCorporateCard", "PevCorporateCard", "3BFF1300008131FE450031B9640403ECC17394018082900055");
}
CardProfile TovCorporateCard() {
    return Make("TovCorporateCard", "TovCorporateCard", "3BFF1300008131FE450031B9640404ECC17394018082900052");
}
CardProfile PlainCard() { return Make("PlainCard", "", "3B80800101"); }

std::vector<CardProfile> All() {
    return {OrvEidCard(),       OrvEidBaseCard(),   OrvEidHealthCard(), NalCorporateCard(),
            PevCorporateCard(), TovCorporateCard(), PlainCard()};
}

std::optional<CardProfile> Find(std::string_view name) {
    for (CardProfile& profile : All()) {
        if (profile.name == name) return std::move(profile);
    }
    return std::nullopt;
}

}  // namespace Orv::CardSim::Profiles
