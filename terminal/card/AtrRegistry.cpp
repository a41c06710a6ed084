// The ATR table of the card classes.
#include "terminal/card/AtrRegistry.h"

#include <algorithm>
#include <cctype>

#include "terminal/card/CardClasses.h"

namespace Orv::Middleware::Terminal {

std::string ToUpperText(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

AtrRegistry& AtrRegistry::Instance() {
    static AtrRegistry registry;
    return registry;
}

// JCOP platform cards carry the generic applet; the issuer profiles share the historical bytes
// 00 31 B9 64 04 xx EC C1 73 94 01 80 82 90 00 with xx naming the profile, registered with their contact ATR
// and, for two profiles, the contactless ATR a reader builds and the contactless ATS.
AtrRegistry::AtrRegistry() {
    Register<OrvEidBaseCard>("3BF91300008131FE454A434F503234325233A2");
    Register<OrvEidBaseCard>("3BFE9100FF918171FE400041380011F7B14A434F503234325211");
    Register<OrvEidBaseCard>("0E78F7B1024A434F503234325233");
    Register<OrvEidBaseCard>("0E7880B1024A434F503234325233");
    Register<OrvEidCard>("3BFF1300008131FE450031B9640444ECC17394018082900012");
    Register<NalCorporateCard>("3BFF1300008131FE450031B9640401ECC17394018082900057");
    Register<NalCorporateCard>("3B8F80010031B9640401ECC173940180829000BE");
    Register<NalCorporateCard>("1478F7B1020031B9640401ECC173940180829000");
    Register<OrvEidHealthCard>("3BFF1300008131FE450031B9640402ECC17394018082900054");
    Register<OrvEidHealthCard>("3B8F80010031B9640402ECC173940180829000BD");
    Register<OrvEidHealthCard>("1478F7B1020031B9640402ECC173940180829000");
    Register<PevCorporateCard>("3BFF1300008131FE450031B9640403ECC17394018082900055");
    Register<TovCorporateCard>("3BFF1300008131FE450031B9640404ECC17394018082900052");
}

std::shared_ptr<Card> AtrRegistry::CreateCard(const std::string& readerName, const std::string& atr,
                                              std::shared_ptr<ICommandHandler> connection,
                                              bool cachingEnabled) const {
    const std::string upper = ToUpperText(atr);
    if (auto found = factories_.find(upper); found != factories_.end())
        return found->second(readerName, upper, std::move(connection), cachingEnabled);
    return std::make_shared<Card>(readerName, upper, std::move(connection), cachingEnabled, std::string());
}

}  // namespace Orv::Middleware::Terminal
